#pragma once
// Plates in parallel: one reflash-cli child per plate (`reset --serial S --json`), up to N at a
// time. The bridge module keeps one device's state per process, so parallel roads are parallel
// programs; the parent reads each child's result document from its standard output and keeps
// the log, the record and the printing to itself.
#include "cli/CommandLine.h"
#include "cli/commands/PlateReset.h"
#include "platform/ChildProgram.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

// A child's command line after the program's path, for the plate of `plateSerial` (as the plate
// spells it): `reset --serial S --json`, the value and --verify of `reset`, and of the parent's
// `common` options --retries, --timeout, --hardware-only, --backend maker and a --trace with
// "{serial}" in it (each child then traces its own plate into the file the parent's own
// per-plate trace would have; a trace without it is the parent's alone).
std::vector<std::string> ChildArguments(const ResetOptions& reset, const CommonOptions& common,
                                        const std::string& plateSerial);

// The ending a child is passed for the parent's own, told by the parent's exit code for it (129
// SIGHUP, 143 SIGTERM, otherwise Ctrl+C).
ChildEnding ChildEndingFor(int interruptExitCode);

// A child's end as the parent reports it: its `reset` document with the parent's duration_ms and
// without the bridge library (the parent's documents name their own). A child that did not end
// by itself with a whole `reset` document of its exit code (a signal, no or bad JSON) failed with
// reason child_died and exit 1; one killed for hanging past its deadline (`timedOut`) failed
// with reason timeout and exit 9. `failure` says what went wrong when the caller knows better
// (the child could not be started). `reset` gives the value and verify of a result the child
// did not write.
struct ChildEnd {
    std::string output;            // its standard output, whole
    std::string errors;            // its standard error, for a child_died's error text
    std::optional<ChildExit> exit; // none: it never started
    bool timedOut = false;         // killed for hanging past its deadline
    std::string failure;           // why it could not be started
    std::chrono::milliseconds took{0};
};
PlateResult ChildResult(const std::string& plateSerial, const ChildEnd& end,
                        const ResetOptions& reset);

struct PlateJobsOptions {
    // reflash-cli: the parent's own executable.
    std::filesystem::path program;
    // Children at once, at least 1.
    size_t jobs = 1;
    // A child's arguments for the plate of this serial (as the plate spells it); ChildArguments.
    std::function<std::vector<std::string>(const std::string& plateSerial)> arguments;
    // What the children are asked; for the results of those that write none.
    ResetOptions reset;
    // The children's own deadline: each run of --timeout SECONDS, 1 + --retries runs. A child
    // still running past all of them and `grace` is killed (reason timeout). 0: none.
    int timeoutSeconds = 0;
    int retries = 0;
    // How long past its deadline, or past an ending passed on, a child has to end by itself.
    std::chrono::milliseconds grace{std::chrono::seconds(10)};
    // The parent's ending (CommandContext::interruptRequested): once set, every child running
    // is passed it (closes its plate and writes its result) and no further child starts.
    const std::atomic<bool>* ending = nullptr;
    // Asked before each child starts: once it says so no further child starts, and those at
    // work end as they would (a run whose record failed takes no more plates). May be empty.
    std::function<bool()> halted;
    // The parent's exit code for the ending, asked once it came (ChildEndingFor).
    std::function<int()> endingExitCode;
    // Told each child's process id as it starts, with its plate's index; may be empty.
    std::function<void(size_t index, uint32_t processId)> started;
};

struct PlateJobsEnd {
    // The plates whose child was started (or could not be): the first `started` of the list.
    size_t started = 0;
    // The parent's ending came; the plates after `started` were not taken.
    bool ended = false;
};

// The children at work: each started for a plate, watched until it ends, passed an ending, killed
// when it hangs past its deadline. RunPlateJobs takes a known list through it; the station starts
// a child for each plate as it appears. Keep it on the thread that runs the command (see
// RunPlateJobs); a pool that goes kills the children still running.
class PlateJobsPool {
public:
    using Finished = std::function<void(size_t index, PlateResult plate)>;
    // How often the children are looked at while one is waited for.
    static constexpr std::chrono::milliseconds kPollStep{5};

    // `options`: program, arguments, reset, timeoutSeconds, retries, grace and started (jobs,
    // ending, halted and endingExitCode are the caller's). `finished` is told each plate's result
    // with the caller's index for it, from Start (a child that could not be started), Reap and
    // WaitForOne.
    PlateJobsPool(const PlateJobsOptions& options, Finished finished);
    ~PlateJobsPool();
    PlateJobsPool(const PlateJobsPool&) = delete;
    PlateJobsPool& operator=(const PlateJobsPool&) = delete;

    // Starts a child for the plate of `plateSerial` (as the plate spells it).
    void Start(size_t index, const std::string& plateSerial);
    size_t Running() const { return running_.size(); }
    // Passes `ending` to every child at work, which then has options.grace to end by itself; a
    // child killed after it is reported child_died, not timeout.
    void PassOn(ChildEnding ending);
    // Reports the children that have ended and kills those past their deadline, without
    // waiting; true when one ended.
    bool Reap();
    // Reaps until a child has ended (true), none runs or `until` has passed.
    bool WaitForOne(std::chrono::steady_clock::time_point until);

private:
    struct Job {
        size_t index = 0;
        std::string serial;
        std::unique_ptr<ChildProgram> child;
        std::chrono::steady_clock::time_point start;
        std::chrono::system_clock::time_point started;
        std::optional<std::chrono::steady_clock::time_point> deadline; // past it, killed
        bool timedOut = false;
    };
    void Report(size_t index, const std::string& serial, const ChildEnd& childEnd,
                std::chrono::system_clock::time_point started);

    const PlateJobsOptions& options_;
    Finished finished_;
    std::chrono::milliseconds allowed_{0}; // 0: no deadline
    bool passedOn_ = false;
    std::vector<Job> running_;
};

// Runs a child for each plate of `plateSerials` (as the plates spell them) in list order, up to
// options.jobs at a time, and tells `finished` each plate's result with its index in the list
// as it ends (in the order they end). Returns when every child started has ended. Run it on the
// thread that runs the command (the main thread): on Linux a child ends with the thread that
// started it. A child that an ending cannot reach (Windows: no console shared with it) is killed
// once the grace has passed, and its plate reported as child_died.
PlateJobsEnd RunPlateJobs(const std::vector<std::string>& plateSerials,
                          const PlateJobsOptions& options,
                          const std::function<void(size_t index, PlateResult plate)>& finished);

// The results of RunPlateJobs in list order: each one passed on as soon as those before it in
// the list have been.
class InListOrder {
public:
    explicit InListOrder(std::function<void(size_t index, PlateResult plate)> next)
        : next_(std::move(next)) {}
    void operator()(size_t index, PlateResult plate);

private:
    std::function<void(size_t, PlateResult)> next_;
    size_t due_ = 0;
    std::map<size_t, PlateResult> waiting_;
};

} // namespace reflash::cli
