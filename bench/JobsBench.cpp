// reset --all --jobs 8 over 8 drop-in plates, run as a script runs it, against one plate's
// reset --all: the children share the bus, so the run should take about one plate's time. The
// parent's own CPU time (without its children's) is read from /proc while it is a zombie.
#include "BenchSupport.h"

#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/dropin/DropInPlates.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace reflash::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kPlates = 8;

// A folder with the program, the drop-in library and a plates file of `count` plates.
class PlatesFolder {
public:
    explicit PlatesFolder(int count) {
        char name[] = "/tmp/reflash-jobs-bench.XXXXXX";
        if (mkdtemp(name) == nullptr)
            return;
        path_ = name;
        fs::copy_file(REFLASH_BENCH_CLI, path_ / "reflash-cli");
        fs::copy_file(REFLASH_BENCH_DROPIN, path_ / "libftd2xx.so");
        std::vector<VirtualBridgePlateDescription> plates;
        for (int i = 0; i < count; ++i) {
            VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
            plate.serial = "JOBS" + std::to_string(100 + i);
            plates.push_back(plate);
        }
        std::ofstream(path_ / DropInPlates::kFileName) << WriteVirtualBridgePlates(plates);
    }
    ~PlatesFolder() {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct ProgramRun {
    int status = -1;
    double wallMs = 0;
    double ownCpuMs = 0; // the program's own, without its children's
    std::string out;
};

// The process's own time on the processor in milliseconds, without its children's: the first
// field of /proc/PID/schedstat, in nanoseconds (stat's user and system times count in 10 ms
// ticks, too coarse here). The parent has no thread but its main one while it waits for its
// children, and none at all as a zombie, so its main thread's time is its own.
double OwnCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    in >> nanoseconds;
    return nanoseconds / 1e6;
}

ProgramRun Run(const fs::path& folder, const std::vector<std::string>& arguments) {
    ProgramRun run;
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
    if (pid < 0)
        return run;
    // Ended but not yet reaped: its own times are still there to read.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
        run.ownCpuMs = OwnCpuMs(pid);
    if (waitpid(pid, &run.status, 0) != pid)
        return run;
    run.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ifstream in(outFile);
    run.out.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

bool Succeeded(const ProgramRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

void ResetAllJobs(benchmark::State& state) {
    PlatesFolder eight(kPlates), one(1);
    if (eight.Path().empty() || one.Path().empty()) {
        state.SkipWithError("cannot make the program's folders");
        return;
    }
    ProgramRun jobs, single;
    for (auto _ : state) {
        jobs = Run(eight.Path(), {"reset", "--all", "--jobs", "8", "--verify", "--json"});
        single = Run(one.Path(), {"reset", "--all", "--verify", "--json"});
        state.SetIterationTime(jobs.wallMs / 1e3);
    }
    const bool all = jobs.out.find("\"JOBS107\"") != std::string::npos;
    if (!Succeeded(jobs) || !Succeeded(single) || !all) {
        state.SkipWithError(("reset --all did not reset the plates (statuses " +
                             std::to_string(jobs.status) + ", " + std::to_string(single.status) +
                             ")")
                                .c_str());
        return;
    }
    state.counters["jobs_wall_ms"] = jobs.wallMs;
    state.counters["one_plate_wall_ms"] = single.wallMs;
    state.counters["parent_cpu_ms"] = jobs.ownCpuMs;
}

} // namespace

void RegisterJobsBenchmarks() {
    benchmark::RegisterBenchmark("reset_all_jobs_8_plates", ResetAllJobs)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
