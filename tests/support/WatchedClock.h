#pragma once
// A clock that lets a test look at the world as each pause begins: every Sleep first runs
// onSleep, then sleeps on the clock underneath. Everything else is the underlying clock's.
#include "platform/Clock.h"

#include <functional>

namespace reflash::test {

class WatchedClock final : public Clock {
public:
    explicit WatchedClock(Clock& inner) : inner_(inner) {}

    uint32_t TickCount() override { return inner_.TickCount(); }
    void Sleep(uint32_t ms) override {
        if (onSleep)
            onSleep(ms);
        inner_.Sleep(ms);
    }
    int64_t CounterFrequency() override { return inner_.CounterFrequency(); }
    int64_t CounterValue() override { return inner_.CounterValue(); }

    // Called with the pause's length before each sleep, on the sleeping thread.
    std::function<void(uint32_t ms)> onSleep;

private:
    Clock& inner_;
};

} // namespace reflash::test
