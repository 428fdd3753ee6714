#pragma once
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace reflash {

// Time on the virtual clock, counted from its origin.
using VirtualDuration = std::chrono::nanoseconds;

// A clock for tests, where time moves only when the code under test looks at it or waits:
//
// - Sleep(ms) advances time at once by ms (Sleep(0) only yields the processor);
// - every TickCount() reading returns the current time and then advances it by the tick step
//   (1 ms by default), so a busy wait on the tick count always ends;
// - every CounterValue() reading does the same with the counter step (1 us by default); the
//   counter runs at kCounterFrequency, derived from virtual time;
// - Now() and PeekTickCount() read the time without moving it; Advance() and AdvanceTo() move
//   it by hand.
//
// Every operation is safe from any thread; time is one atomic value, so concurrent readings
// each advance it by their full step.
class VirtualClock final : public Clock {
public:
    static constexpr int64_t kCounterFrequency = 10'000'000;

    explicit VirtualClock(VirtualDuration start = VirtualDuration::zero(),
                          VirtualDuration tickStep = std::chrono::milliseconds(1),
                          VirtualDuration counterStep = std::chrono::microseconds(1));

    uint32_t TickCount() override;
    void Sleep(uint32_t ms) override;
    int64_t CounterFrequency() override { return kCounterFrequency; }
    int64_t CounterValue() override;

    // The current time, without advancing it.
    VirtualDuration Now() const { return VirtualDuration(now_.load()); }
    // The tick count that TickCount() would return now, without advancing time.
    uint32_t PeekTickCount() const { return TickOf(now_.load()); }

    // Moves time forward by `d` (a negative `d` does nothing).
    void Advance(VirtualDuration d);
    // Moves time forward to `t`; does nothing when `t` has already passed.
    void AdvanceTo(VirtualDuration t);

    void SetTickStep(VirtualDuration step) { tickStep_.store(step.count()); }
    void SetCounterStep(VirtualDuration step) { counterStep_.store(step.count()); }

    // Called with the new time after every move of time, on the thread that moved it; two
    // threads may call it at once. Set it before the clock is shared between threads.
    void SetOnAdvance(std::function<void(VirtualDuration now)> hook) {
        onAdvance_ = std::move(hook);
    }

    // Lengths in ms of the non-zero sleeps so far, in the order they were asked for.
    std::vector<uint32_t> Sleeps() const;

private:
    static uint32_t TickOf(int64_t ns);
    // Adds `d` (>= 0) to the time and returns the time before.
    int64_t Move(int64_t d);

    std::atomic<int64_t> now_;
    std::atomic<int64_t> tickStep_;
    std::atomic<int64_t> counterStep_;
    std::function<void(VirtualDuration)> onAdvance_;
    mutable std::mutex sleepsMutex_;
    std::vector<uint32_t> sleeps_;
};

} // namespace reflash
