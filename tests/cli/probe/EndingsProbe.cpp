// A small program for the tests of the endings and of the station lock, which need a process of
// their own: an ending ends a process, and a lock is held per process.
//   endings <first> <second> [deferred]  (Linux) raises the first signal, then the second
//                                        ("none": no second), with an EndingsDeferred held
//                                        around it when asked; prints a line at each step
//   lock <identity>                      takes the station lock and prints "held" and its pid,
//                                        then waits to be killed; or prints "busy <pid>"
#include "cli/Console.h"
#include "platform/StationLock.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

uint32_t ThisProcess() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<uint32_t>(getpid());
#endif
}

#if !defined(_WIN32)
// Delivered to this thread before raise returns: the handler has run when it does.
int SignalNamed(const std::string& name) {
    return name == "term" ? SIGTERM : name == "hup" ? SIGHUP : SIGINT;
}

int Endings(const std::string& first, const std::string& second, bool deferred) {
    using namespace reflash::cli;
    InstallInterruptHandler();
    std::raise(SignalNamed(first));
    Say(std::string("interrupt requested ") + (InterruptRequested().load() ? "yes" : "no"));
    if (deferred) {
        const EndingsDeferred closing;
        if (!second.empty())
            std::raise(SignalNamed(second));
        Say("closed while deferred");
    } else if (!second.empty()) {
        std::raise(SignalNamed(second));
    }
    Say("past the second ending");
    return InterruptExitCode();
}
#endif

int Lock(const std::string& identity) {
    auto taken = reflash::StationLock::Take(identity);
    if (const auto* held = std::get_if<reflash::StationLock::HeldBy>(&taken)) {
        Say("busy " + std::to_string(held->pid));
        return 1;
    }
    if (const auto* failed = std::get_if<reflash::StationLock::Unavailable>(&taken)) {
        Say("unavailable " + failed->reason);
        return 2;
    }
    Say("held " + std::to_string(ThisProcess()));
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
#if !defined(_WIN32)
    if (mode == "endings" && argc >= 3) {
        const std::string second = argc > 3 && std::string(argv[3]) != "none" ? argv[3] : "";
        return Endings(argv[2], second, argc > 4);
    }
#endif
    if (mode == "lock" && argc == 3)
        return Lock(argv[2]);
    std::fputs("usage: endings_probe endings <first> [<second> [deferred]] | lock <identity>\n",
               stderr);
    return 64;
}
