#include "driverplate/HPCounter64.h"

#include "platform/Ports.h"

namespace reflash {

THPCounter* HPCounter = nullptr;

namespace {

// Magnitude of ticks x 1000 / frequency, rounded half to even, without overflowing 64 bits.
uint64_t RoundedMs(uint64_t ticks, uint64_t frequency) {
    const uint64_t seconds = ticks / frequency;
    const uint64_t rest = ticks % frequency;
    const uint64_t scaled = rest * 1000; // rest is below frequency, so this fits
    uint64_t ms = seconds * 1000 + scaled / frequency;
    const uint64_t remainder = scaled % frequency;
    const uint64_t other = frequency - remainder; // distance to the next whole millisecond
    if (remainder > other || (remainder == other && (ms & 1) != 0))
        ++ms;
    return ms;
}

} // namespace

uint32_t TicksToMs(int64_t ticks, int64_t frequency) {
    if (frequency <= 0)
        return 0;
    // Counters run far below the 1.8 x 10^16 Hz at which rest x 1000 would overflow.
    const uint64_t f = static_cast<uint64_t>(frequency);
    const uint64_t magnitude =
        ticks < 0 ? 0 - static_cast<uint64_t>(ticks) : static_cast<uint64_t>(ticks);
    const uint64_t ms = RoundedMs(magnitude, f);
    return static_cast<uint32_t>(ticks < 0 ? 0 - ms : ms);
}

void THPCounter::Start() {
    Clock* clock = CurrentPorts().clock;
    if (clock == nullptr)
        return;
    Frequency = clock->CounterFrequency();
    StartCount = clock->CounterValue();
}

uint32_t THPCounter::ElapsedMs() {
    Clock* clock = CurrentPorts().clock;
    if (clock == nullptr)
        return 0;
    StopCount = clock->CounterValue();
    return TicksToMs(StopCount - StartCount, Frequency);
}

namespace HPCounter64 {

void Start() {
    delete HPCounter;
    HPCounter = new THPCounter();
}

void Stop() {
    delete HPCounter;
    HPCounter = nullptr;
}

} // namespace HPCounter64

} // namespace reflash
