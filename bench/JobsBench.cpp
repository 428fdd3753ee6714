// Plates at once on the drop-in library, run as a script runs it: reset --all --jobs 8 over 8 and
// over 32 plates, and a station with 8 plates plugged at the same moment, each against one
// plate's reset --all of the same run. The children share the bus, so a batch of 8 takes about
// one plate's time. The parent's own CPU time (without its children's) is read from /proc while
// it is a zombie; the peak resident sizes of the parent and of each child from /proc while they
// run.
#include "BenchSupport.h"

#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/dropin/DropInPlates.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace reflash::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kPlates = 8;
// The station's --interval: its default.
constexpr double kStationIntervalMs = 250;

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
    double parentPeakBytes = 0;
    double childPeakBytes = 0; // the largest child's
    size_t children = 0;       // seen while it ran
    std::string out;
};

// A process's field of /proc/PID/status in bytes (VmHWM: its peak resident size), 0 once gone.
double StatusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) * 1024.0; // "   1234 kB"
    return 0;
}

// The parent of a process, from /proc/PID/stat (after the command's closing parenthesis).
pid_t ParentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    int parent = 0;
    return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// Samples the peak resident sizes of `parent` and of each of its children every few
// milliseconds until stopped: a peak only grows, so the last sample of each is its peak.
class PeakSampler {
public:
    explicit PeakSampler(pid_t parent)
        : thread_([this, parent] {
              while (!stop_.load()) {
                  parentPeak_ = std::max(parentPeak_, StatusBytes(parent, "VmHWM"));
                  for (const auto& entry : fs::directory_iterator("/proc")) {
                      const std::string name = entry.path().filename().string();
                      if (name.find_first_not_of("0123456789") != std::string::npos)
                          continue;
                      const pid_t pid = static_cast<pid_t>(std::stol(name));
                      if (ParentOf(pid) == parent)
                          childPeaks_[pid] = std::max(childPeaks_[pid], StatusBytes(pid, "VmHWM"));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    void Stop(ProgramRun& run) {
        stop_.store(true);
        thread_.join();
        run.parentPeakBytes = parentPeak_;
        run.children = childPeaks_.size();
        for (const auto& [pid, peak] : childPeaks_)
            run.childPeakBytes = std::max(run.childPeakBytes, peak);
    }

private:
    std::atomic<bool> stop_{false};
    double parentPeak_ = 0;
    std::map<pid_t, double> childPeaks_;
    std::thread thread_;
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

ProgramRun Run(const fs::path& folder, const std::vector<std::string>& arguments,
               bool samplePeaks = false) {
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
    std::optional<PeakSampler> peaks;
    if (samplePeaks)
        peaks.emplace(pid);
    // Ended but not yet reaped: its own times are still there to read.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
        run.ownCpuMs = OwnCpuMs(pid);
    if (peaks)
        peaks->Stop(run);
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

// The figures of a run with children: the parent's CPU, per child too, and the peaks.
void ChildCounters(benchmark::State& state, const ProgramRun& run, size_t plates) {
    state.counters["parent_cpu_ms"] = run.ownCpuMs;
    state.counters["parent_cpu_per_child_ms"] = run.ownCpuMs / static_cast<double>(plates);
    state.counters["parent_peak_bytes"] = run.parentPeakBytes;
    state.counters["child_peak_bytes"] = run.childPeakBytes;
    state.counters["children_seen"] = static_cast<double>(run.children);
}

// `reset --all --jobs 8` over `plates` plates against one plate's reset --all; with
// `perChild`, the parent's CPU per child and the peaks sampled too (32 plates: four rounds of
// one plate's time, and a little more).
void ResetAllJobsOver(benchmark::State& state, int plates, bool perChild) {
    PlatesFolder many(plates), one(1);
    if (many.Path().empty() || one.Path().empty()) {
        state.SkipWithError("cannot make the program's folders");
        return;
    }
    ProgramRun jobs, single;
    for (auto _ : state) {
        jobs = Run(many.Path(), {"reset", "--all", "--jobs", "8", "--verify", "--json"}, perChild);
        single = Run(one.Path(), {"reset", "--all", "--verify", "--json"});
        state.SetIterationTime(jobs.wallMs / 1e3);
    }
    const std::string last = "\"JOBS" + std::to_string(100 + plates - 1) + "\"";
    const bool all = jobs.out.find(last) != std::string::npos;
    if (!Succeeded(jobs) || !Succeeded(single) || !all) {
        state.SkipWithError(("reset --all did not reset the plates (statuses " +
                             std::to_string(jobs.status) + ", " + std::to_string(single.status) +
                             ")")
                                .c_str());
        return;
    }
    state.counters["jobs_wall_ms"] = jobs.wallMs;
    state.counters["one_plate_wall_ms"] = single.wallMs;
    if (perChild)
        ChildCounters(state, jobs, static_cast<size_t>(plates));
    else
        state.counters["parent_cpu_ms"] = jobs.ownCpuMs;
}

void ResetAllJobs(benchmark::State& state) {
    ResetAllJobsOver(state, kPlates, false);
}

void ResetAllJobs32(benchmark::State& state) {
    ResetAllJobsOver(state, 32, true);
}

// A station with 8 plates plugged at the same moment (there at its start): all eight results,
// from its start to its end at --count 8, against one plate's reset --all (the road's floor).
void StationJobs(benchmark::State& state) {
    PlatesFolder eight(kPlates), one(1);
    if (eight.Path().empty() || one.Path().empty()) {
        state.SkipWithError("cannot make the program's folders");
        return;
    }
    ProgramRun station, single;
    for (auto _ : state) {
        station = Run(eight.Path(),
                      {"station", "--jobs", "8", "--count", "8", "--no-record", "--interval",
                       std::to_string(static_cast<int>(kStationIntervalMs)), "--json"},
                      true);
        single = Run(one.Path(), {"reset", "--all", "--verify", "--json"});
        state.SetIterationTime(station.wallMs / 1e3);
    }
    const bool all = station.out.find("\"JOBS107\"") != std::string::npos;
    if (!Succeeded(station) || !Succeeded(single) || !all) {
        state.SkipWithError(("the station did not reset the plates (statuses " +
                             std::to_string(station.status) + ", " + std::to_string(single.status) +
                             ")")
                                .c_str());
        return;
    }
    state.counters["station_wall_ms"] = station.wallMs;
    state.counters["one_plate_wall_ms"] = single.wallMs;
    state.counters["target_ms"] = single.wallMs + kStationIntervalMs + 300;
    ChildCounters(state, station, kPlates);
}

} // namespace

void RegisterJobsBenchmarks() {
    benchmark::RegisterBenchmark("reset_all_jobs_8_plates", ResetAllJobs)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("reset_all_jobs_32_plates", ResetAllJobs32)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("station_jobs_8_plates", StationJobs)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
