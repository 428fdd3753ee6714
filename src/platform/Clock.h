#pragma once
#include <cstdint>

namespace reflash {

// Time as the plates' code sees it: a 32-bit millisecond tick count, plain sleeps and a
// high-resolution counter. Every pause and time-out of the core goes through this port so that
// tests can run on a virtual clock.
class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since an arbitrary origin, wrapping at 2^32 like the system tick count.
    // Never blocks; callable from any thread.
    virtual uint32_t TickCount() = 0;

    // Blocks the calling thread for `ms` milliseconds; 0 yields the rest of the time slice.
    virtual void Sleep(uint32_t ms) = 0;

    // Ticks per second of the high-resolution counter; never 0, constant for the run.
    virtual int64_t CounterFrequency() = 0;

    // Current value of the high-resolution counter; never decreases.
    virtual int64_t CounterValue() = 0;
};

} // namespace reflash
