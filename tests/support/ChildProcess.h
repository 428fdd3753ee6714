#pragma once
// A program under test started as a process of its own, on Linux and on Windows alike, that never
// outlives the test: the destructor ends it when it still runs. On Windows it runs in a job that
// the system ends with this process, so that a test that dies leaves no program behind either.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reflash::test {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline In(std::chrono::milliseconds span) {
    return std::chrono::steady_clock::now() + span;
}

inline bool Passed(Deadline deadline) {
    return std::chrono::steady_clock::now() > deadline;
}

struct ChildOptions {
    // After the program's own path, which comes first.
    std::vector<std::string> arguments;
    // Where it starts; empty: this process's working folder.
    std::filesystem::path folder;
    // Its standard output and error go to these files, both to one when they are the same path;
    // empty: this process's own. It reads nothing: on Linux its input is /dev/null.
    std::filesystem::path output;
    std::filesystem::path errors;
    // Its whole environment, as NAME=value entries; empty: this process's.
    std::vector<std::string> environment;
    // Windows: a console of its own, so that a Ctrl+C it gets reaches it alone.
    bool ownConsole = false;
};

class ChildProcess {
public:
    // On Linux a program named without a folder (Xvfb) is looked for on this process's PATH.
    explicit ChildProcess(const std::filesystem::path& program, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return started_; }
    // Why it did not start.
    const std::string& Failure() const { return failure_; }
    // The process id, by which its windows are found.
    uint32_t Id() const { return id_; }
    bool Running();

    // The exit code once the process has ended (128 + the signal when a signal ended it), nothing
    // when it still runs at the deadline.
    std::optional<int> WaitForExit(Deadline deadline);
    // The signal that ended it, 0 when it exited (always on Windows) or still runs: tells a
    // death by SIGINT from an exit with code 130.
    int Signal() const { return signal_; }
    // Ends it at once, when it still runs.
    void Kill();

private:
    bool started_ = false;
    std::string failure_;
    uint32_t id_ = 0;
    std::optional<int> exitCode_;
    int signal_ = 0;
#if defined(_WIN32)
    void* process_ = nullptr;
    void* job_ = nullptr;
#endif
};

// This process's environment, as NAME=value entries.
std::vector<std::string> ThisEnvironment();

// The folder of the running test program, beside which the build puts the programs under test.
std::filesystem::path TestProgramFolder();

} // namespace reflash::test
