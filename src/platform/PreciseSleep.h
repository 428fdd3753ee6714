#pragma once
#include <cstdint>

namespace reflash {

// Sleeps `ms` milliseconds (0: gives the processor up once) as closely as the system allows.
// One implementation file per system: on Linux a plain sleep, which is already that close; on
// Windows a high-resolution waitable timer where the system has one, else the plain sleep with
// the system's timer at 1 ms for its length (platform/win32/PreciseSleep.cpp). The default
// Windows tick is 15.6 ms, and a plain Sleep ends on a tick: up to a tick late.
void PreciseSleep(uint32_t ms);

} // namespace reflash
