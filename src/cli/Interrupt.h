#pragma once
#include <atomic>

namespace reflash::cli {

// Set once Ctrl+C has been pressed (SIGINT on Linux, the console's Ctrl+C or Ctrl+Break event on
// Windows). Lock-free, so a signal handler may set it.
std::atomic<bool>& InterruptRequested();

// Installs the Ctrl+C handler that sets InterruptRequested. The command in progress then ends
// at its next exchange with the plate and closes it; a second Ctrl+C ends the program at once.
void InstallInterruptHandler();

} // namespace reflash::cli
