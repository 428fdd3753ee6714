// reflash-cli list, as a script runs it: the program in a folder of its own with the drop-in
// library and 32 virtual plates beside it, on the system clock. Per plate, its time against the
// pauses the road to a plate must make, and its CPU time; for the whole run, its peak resident
// size against that of a list of one plate.
#include "BenchSupport.h"

#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "cli/commands/ListCommand.h"
#include "platform/InterruptibleD2xx.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/dropin/DropInPlates.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace reflash::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kPlates = 32;
// The stop's wait at each close, by the tick count rather than as a sleep.
constexpr uint32_t kStopWaitMs = 10;

std::vector<VirtualBridgePlateDescription> Plates() {
    std::vector<VirtualBridgePlateDescription> plates;
    for (int i = 0; i < kPlates; ++i) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
        plate.serial = "LIST" + std::to_string(100 + i);
        plates.push_back(plate);
    }
    return plates;
}

// The pauses a list of these plates makes, counted on the virtual clock in this process.
double PausesMs(const std::vector<VirtualBridgePlateDescription>& plates) {
    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    for (const auto& plate : plates)
        AttachVirtualBridgePlate(bus, plate);
    std::atomic<bool> never{false};
    InterruptibleD2xx port(bus, never);
    const ScopedPorts ports(Ports{&clock, &shell, &port, nullptr});
    D2XXUnit::Start();
    zgen15::Start();
    cli::CommandContext context{{}, port, never};
    cli::RunList(context);
    zgen15::Start();
    D2XXUnit::Start();
    const std::vector<uint32_t> sleeps = clock.Sleeps();
    return std::accumulate(sleeps.begin(), sleeps.end(), 0.0) +
           kStopWaitMs * static_cast<double>(plates.size());
}

// A folder with the program, the drop-in library and a plates file.
class ProgramFolder {
public:
    explicit ProgramFolder(const std::vector<VirtualBridgePlateDescription>& plates) {
        char name[] = "/tmp/reflash-list-bench.XXXXXX";
        if (mkdtemp(name) == nullptr)
            return;
        path_ = name;
        fs::copy_file(REFLASH_BENCH_CLI, path_ / "reflash-cli");
        fs::copy_file(REFLASH_BENCH_DROPIN, path_ / "libftd2xx.so");
        std::ofstream(path_ / DropInPlates::kFileName) << WriteVirtualBridgePlates(plates);
    }
    ~ProgramFolder() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct ChildRun {
    int status = -1;
    double wallMs = 0, cpuMs = 0, peakBytes = 0;
    std::string out;
};

// Runs the program with `arguments`, its standard output to a file; times it and takes its
// resource use from wait4.
ChildRun Run(const fs::path& folder, const std::vector<std::string>& arguments) {
    ChildRun run;
    const fs::path outFile = folder / "out.json";
    std::vector<std::string> argv = {(folder / "reflash-cli").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(null, 2);
        // The benchmarks run under umockdev's preload; the program is run as a script runs it.
        unsetenv("LD_PRELOAD");
        execv(args[0], args.data());
        _exit(127);
    }
    rusage usage{};
    if (pid < 0 || wait4(pid, &run.status, 0, &usage) != pid)
        return run;
    run.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0; // KiB on Linux
    std::ifstream in(outFile);
    run.out.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

bool Succeeded(const ChildRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

void List(benchmark::State& state) {
    const std::vector<VirtualBridgePlateDescription> plates = Plates();
    const double pausesPerPlate = PausesMs(plates) / kPlates;
    ProgramFolder full(plates), one({plates.front()});
    if (full.Path().empty() || one.Path().empty()) {
        state.SkipWithError("cannot make the program's folders");
        return;
    }
    ChildRun run, single;
    for (auto _ : state) {
        run = Run(full.Path(), {"list", "--json"});
        single = Run(one.Path(), {"list", "--json"});
        state.SetIterationTime(run.wallMs / 1e3);
    }
    const bool listed = run.out.find("\"LIST131\"") != std::string::npos;
    if (!Succeeded(run) || !Succeeded(single) || !listed) {
        state.SkipWithError(("list did not list the plates (statuses " +
                             std::to_string(run.status) + ", " + std::to_string(single.status) +
                             ")")
                                .c_str());
        return;
    }
    state.counters["wall_per_plate_ms"] = run.wallMs / kPlates;
    state.counters["pauses_per_plate_ms"] = pausesPerPlate;
    state.counters["cpu_per_plate_ms"] = run.cpuMs / kPlates;
    state.counters["peak_bytes"] = run.peakBytes;
    state.counters["peak_one_plate_bytes"] = single.peakBytes;
}

} // namespace

void RegisterListBenchmarks() {
    benchmark::RegisterBenchmark("list_32_plates", List)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
