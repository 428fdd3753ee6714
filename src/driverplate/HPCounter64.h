#pragma once
#include <cstdint>

namespace reflash {

// A millisecond stopwatch over the high-resolution counter of the clock port.
class THPCounter {
public:
    THPCounter() = default;

    // Reads the counter's frequency into Frequency and its current value into StartCount.
    void Start();

    // Reads the current value into StopCount and returns (StopCount - StartCount) x 1000 /
    // Frequency, rounded to the nearest integer (halves to even), as its low 32 bits. Needs an
    // earlier Start on the same counter; without one (Frequency 0) it returns 0.
    uint32_t ElapsedMs();

    int64_t Frequency = 0;
    int64_t StartCount = 0;
    int64_t StopCount = 0;
};

// The elapsed time of `ticks` counter ticks at `frequency` ticks per second, in milliseconds,
// rounded to the nearest integer (halves to even), low 32 bits. 0 when frequency is not above 0.
uint32_t TicksToMs(int64_t ticks, int64_t frequency);

// The one process-wide counter; only the acquisition thread uses it. Exists from the module's
// start step to its stop step.
extern THPCounter* HPCounter;

namespace HPCounter64 {
// Module start step: creates HPCounter.
void Start();
// Module stop step: frees HPCounter.
void Stop();
} // namespace HPCounter64

} // namespace reflash
