/*
 * Derives the tick count and the counter from one steady clock, so changes of the wall clock move
 * neither.
 */
#include "platform/SystemClock.h"

#include "platform/PreciseSleep.h"

#include <chrono>

namespace reflash {

namespace {
using Steady = std::chrono::steady_clock;
const Steady::time_point origin = Steady::now();
} // namespace

uint32_t SystemClock::TickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - origin);
    // The cast keeps the low 32 bits, which gives the wrap after about 49.7 days.
    return static_cast<uint32_t>(ms.count());
}

void SystemClock::Sleep(uint32_t ms) {
    PreciseSleep(ms);
}

int64_t SystemClock::CounterFrequency() {
    using Period = Steady::period;
    return Period::den / Period::num;
}

int64_t SystemClock::CounterValue() {
    return Steady::now().time_since_epoch().count();
}

} // namespace reflash
