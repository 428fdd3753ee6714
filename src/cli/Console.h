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

// Installs the handlers that set InterruptRequested. The command in progress then ends at its
// next exchange with the plate and closes it; a second ending ends the program at once.
void InstallInterruptHandler();

// The result has been written. On Windows the console's close, log-off and shut-down events
// end the process as soon as their handler returns, so the handler waits for this (a few
// seconds at most) to let the command close the plate and write its result.
void CommandEnded();

} // namespace reflash::cli
