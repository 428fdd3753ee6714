#pragma once
#include <string>

namespace reflash {

// What a program asks of the machine it runs on. One implementation file per system
// (platform/linux/Host.cpp, platform/win32/Host.cpp); this header includes no system header.

// The machine's name as UTF-8 (gethostname; Windows: the computer's NetBIOS name, as
// %COMPUTERNAME% says it); "unknown" when the system does not tell.
std::string HostName();

// Rings the bell of the terminal the person at the machine sees: standard output when it is a
// terminal, else the controlling terminal (/dev/tty) or the console (CONOUT$). Nothing when there
// is none. Not on standard error, which a line often sends to a file.
void RingTerminalBell();

} // namespace reflash
