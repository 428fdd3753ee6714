// The console on Linux: signals.
#include "cli/Console.h"

#include <csignal>
#include <signal.h>

namespace reflash::cli {

namespace {

constexpr int kEndings[] = {SIGINT, SIGTERM, SIGHUP};

// The first ending's signal; 0 until one came (ClaimFirstEnding).
std::atomic<int> endingSignal{0};
// How many EndingsDeferred are held, and a further ending noted meanwhile.
std::atomic<int> deferring{0};
std::atomic<int> deferredSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The default course of `signal`: the program ends by it, so that its parent sees a death by
// that signal. Async-signal-safe; the handler has it blocked, hence the unblock.
[[noreturn]] void EndBy(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    // Only when the signal is not delivered to this thread at once.
    std::_Exit(128 + signal);
}

// Ends the program by the noted ending, when one was noted and no guard holds it back any more.
// Either the handler that notes it or the guard's release gets it, never neither.
void EndByDeferred() {
    if (deferring.load() != 0)
        return;
    if (const int signal = deferredSignal.exchange(0); signal != 0)
        EndBy(signal);
}

void OnEnding(int signal) {
    if (ClaimFirstEnding(endingSignal, InterruptRequested(), signal))
        return;
    // A further ending: at once, unless the program is closing a plate and writing its result.
    if (deferring.load() == 0)
        EndBy(signal);
    int none = 0;
    deferredSignal.compare_exchange_strong(none, signal);
    EndByDeferred();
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
    // One ending's handler at a time on a thread: another waits until it has returned.
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndings)
        sigaddset(&action.sa_mask, signal);
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndings) {
        sigaction(signal, &action, nullptr);
        sigaddset(&set, signal);
    }
    // An ending that came while the parent had it blocked is taken now, by the handler.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void CommandEnded() {}

EndingsDeferred::EndingsDeferred() {
    deferring.fetch_add(1);
}

EndingsDeferred::~EndingsDeferred() {
    deferring.fetch_sub(1);
    EndByDeferred();
}

} // namespace reflash::cli
