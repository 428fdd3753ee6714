#include "platform/SystemClock.h"

#include <chrono>
#include <thread>

namespace reflash {

namespace {
using Steady = std::chrono::steady_clock;
const Steady::time_point origin = Steady::now();
} // namespace

uint32_t SystemClock::TickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - origin);
    return static_cast<uint32_t>(ms.count());
}

void SystemClock::Sleep(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t SystemClock::CounterFrequency() {
    using Period = Steady::period;
    return Period::den / Period::num;
}

int64_t SystemClock::CounterValue() {
    return Steady::now().time_since_epoch().count();
}

} // namespace reflash
