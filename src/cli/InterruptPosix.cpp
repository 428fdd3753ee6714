// Ctrl+C on Linux: SIGINT.
#include "cli/Interrupt.h"

#include <csignal>

namespace reflash::cli {

std::atomic<bool>& InterruptRequested() {
    static std::atomic<bool> requested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    return requested;
}

namespace {

void OnInterrupt(int) {
    InterruptRequested().store(true);
}

} // namespace

void InstallInterruptHandler() {
    InterruptRequested();
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // The second Ctrl+C takes the default course: the program ends at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

} // namespace reflash::cli
