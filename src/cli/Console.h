#pragma once
#include <atomic>
#include <string>
#include <vector>

namespace reflash::cli {

// What the program asks of its console, once per system (ConsolePosix.cpp, ConsoleWin32.cpp).

// The arguments as UTF-8: on Linux argv as it is, on Windows the command line's wide text (argv
// there is in the ANSI code page, which cannot hold every character typed).
std::vector<std::string> ConsoleArguments(int argc, char** argv);

// Output as it must be before anything is written: a closed pipe is an error of the write, not
// a signal that ends the program (Linux); the console's code page is UTF-8 (Windows).
void PrepareConsole();

// Set once the program has been asked to end: Ctrl+C, and on Linux SIGTERM and SIGHUP, on
// Windows Ctrl+Break and the console's close, log-off and shut-down events. Lock-free, so a
// signal handler may set it.
std::atomic<bool>& InterruptRequested();

// The exit code of the ending that came: 128 + the signal's number on Linux (130 SIGINT, 143
// SIGTERM, 129 SIGHUP); 130 on Windows.
int InterruptExitCode();

// Installs the handlers that set InterruptRequested: first thing in main, so that an ending
// that comes while the command line is read is taken like any other. The command in progress
// then ends at its next exchange with the plate and closes it; a second ending ends the program
// at once, by its signal (Linux) or by the system's default handler (Windows), unless an
// EndingsDeferred is held.
void InstallInterruptHandler();

// Held around what must not be cut in two once a plate is being closed: the close, the plate's
// record and its printed result. While one is held (they nest), a further ending is only noted;
// when the last one is released, a noted ending ends the program then, as it would have at once:
// on Linux by that signal (its parent sees the death by the signal), on Windows with exit code
// 130. Safe against a handler running in a signal handler or on another thread: atomics only.
class EndingsDeferred {
public:
    EndingsDeferred();
    ~EndingsDeferred();
    EndingsDeferred(const EndingsDeferred&) = delete;
    EndingsDeferred& operator=(const EndingsDeferred&) = delete;
};

// The result has been written. On Windows the console's close, log-off and shut-down events
// end the process as soon as their handler returns, so the handler waits for this (a few
// seconds at most) to let the command close the plate and write its result.
void CommandEnded();

// How a handler takes the first ending (Linux: `slot` is the signal, 0 until one came): the
// signal is claimed before the flag is set, so that a thread that sees the flag reads the
// signal that set it, never the 0 before it. False for a further ending. Generic over the
// atomics so that the order can be watched.
template <class Slot, class Flag> bool ClaimFirstEnding(Slot& slot, Flag& flag, int signal) {
    int none = 0;
    if (!slot.compare_exchange_strong(none, signal))
        return false;
    flag.store(true);
    return true;
}

} // namespace reflash::cli
