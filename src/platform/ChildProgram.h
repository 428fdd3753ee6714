#pragma once
// A program this one starts and watches: its standard output read whole through a pipe, its
// standard input null, and no way for it to outlive this process. One implementation file per
// system (platform/linux/ChildProgram.cpp, platform/win32/ChildProgram.cpp); this header
// includes no system header.
//
// Linux: started with fork and execve (no shell: the arguments reach it as they are), in a
// process group of its own, so that a terminal's Ctrl+C reaches this process alone, which passes
// it on; PR_SET_PDEATHSIG ends it with SIGKILL when the thread that started it ends. Start and
// keep children from one thread that outlives them (the program's main thread).
// Windows: CreateProcessW with a command line that CommandLineToArgvW splits back into the
// arguments as given, in a job object that kills it when this process ends
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), and in a process group of its own
// (CREATE_NEW_PROCESS_GROUP), which Ctrl-Break reaches through GenerateConsoleCtrlEvent.
//
// Not thread-safe: one thread starts, watches and ends a child.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reflash {

// How a child is asked to end; the child takes each as its own ending (closes what it holds).
// Linux: SIGINT, SIGTERM, SIGHUP. Windows: Ctrl-Break for each.
enum class ChildEnding { Interrupt, Terminate, HangUp };

// How a child ended.
struct ChildExit {
    // The exit code; on Linux 128 + the signal when a signal ended it.
    int code = 0;
    // The signal that ended it (Linux), 0 when it exited.
    int signal = 0;
};

struct ChildProgramOptions {
    // The arguments after the program's own path, which comes first: UTF-8.
    std::vector<std::string> arguments;
    // Its standard error collected (Errors()) or this process's own.
    bool collectErrors = false;
    // Linux: it starts with SIGINT, SIGTERM and SIGHUP blocked, for a program that unblocks them
    // once its handlers are in place (reflash-cli does): an ending passed on right after the
    // start is then taken by the program, not fatal to it. Windows has no such thing.
    bool endingsHeld = false;
};

class ChildProgram {
public:
    // Starts `program` (a path; not looked for on PATH). Null, with `failure` saying why, when it
    // could not be started (on Linux also when the program could not be executed).
    static std::unique_ptr<ChildProgram> Start(const std::filesystem::path& program,
                                               const ChildProgramOptions& options,
                                               std::string& failure);

    // Kills it when it still runs and waits for it: no child is left behind.
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The process id.
    uint32_t Id() const;

    // Takes what has arrived on its pipes without blocking. True once it has ended and its
    // output is whole.
    bool Poll();
    // Waits until it has ended and its output is whole, or the deadline has passed; true when it
    // has ended.
    bool Wait(std::chrono::steady_clock::time_point deadline);
    // How it ended; none while it runs.
    std::optional<ChildExit> Exit() const;

    // Its standard output so far, whole once Poll or Wait said it ended.
    std::string Output() const;
    // Its standard error so far, with collectErrors.
    std::string Errors() const;

    // Asks it to end; false when it has ended already or the system refused (on Windows also when
    // this process has no console, which the child would share).
    bool Signal(ChildEnding ending);
    // Ends it at once (SIGKILL; TerminateProcess). It is still waited for by Poll or Wait.
    void Kill();

    struct State; // the system's handles (the implementation file's)

private:
    explicit ChildProgram(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace reflash
