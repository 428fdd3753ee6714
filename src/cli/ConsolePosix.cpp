// The console on Linux: signals.
#include "cli/Console.h"

#include <csignal>

namespace reflash::cli {

namespace {

std::atomic<int> endingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnEnding(int signal) {
    if (InterruptRequested().exchange(true)) {
        // The second ending takes the default course: the program ends at once, by the signal.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    endingSignal.store(signal);
}

} // namespace

std::vector<std::string> ConsoleArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void PrepareConsole() {
    // A reader that went away (`| head -n1`) must not end the program with the plate open.
    std::signal(SIGPIPE, SIG_IGN);
}

std::atomic<bool>& InterruptRequested() {
    static std::atomic<bool> requested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    return requested;
}

int InterruptExitCode() {
    const int signal = endingSignal.load();
    return 128 + (signal != 0 ? signal : SIGINT);
}

void InstallInterruptHandler() {
    InterruptRequested();
    struct sigaction action {};
    action.sa_handler = OnEnding;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void CommandEnded() {}

} // namespace reflash::cli
