#include "virtual/VirtualClock.h"

#include <thread>

namespace reflash {

namespace {
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerCount = 1'000'000'000 / VirtualClock::kCounterFrequency;
} // namespace

VirtualClock::VirtualClock(VirtualDuration start, VirtualDuration tickStep,
                           VirtualDuration counterStep)
    : now_(start.count()), tickStep_(tickStep.count()), counterStep_(counterStep.count()) {}

uint32_t VirtualClock::TickOf(int64_t ns) {
    // The system tick count wraps at 2^32 ms; so does this one.
    return static_cast<uint32_t>(static_cast<uint64_t>(ns / kNsPerMs));
}

int64_t VirtualClock::Move(int64_t d) {
    if (d <= 0)
        return now_.load();
    const int64_t before = now_.fetch_add(d);
    if (onAdvance_)
        onAdvance_(VirtualDuration(before + d));
    return before;
}

uint32_t VirtualClock::TickCount() {
    return TickOf(Move(tickStep_.load()));
}

void VirtualClock::Sleep(uint32_t ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sleepsMutex_);
        sleeps_.push_back(ms);
    }
    Move(static_cast<int64_t>(ms) * kNsPerMs);
}

int64_t VirtualClock::CounterValue() {
    return Move(counterStep_.load()) / kNsPerCount;
}

void VirtualClock::Advance(VirtualDuration d) {
    Move(d.count());
}

void VirtualClock::AdvanceTo(VirtualDuration t) {
    int64_t current = now_.load();
    // Only the thread whose exchange succeeds moves time, so a target already passed by another
    // thread's move is not overshot.
    while (t.count() > current) {
        if (now_.compare_exchange_weak(current, t.count())) {
            if (onAdvance_)
                onAdvance_(t);
            return;
        }
    }
}

std::vector<uint32_t> VirtualClock::Sleeps() const {
    std::lock_guard<std::mutex> lock(sleepsMutex_);
    return sleeps_;
}

} // namespace reflash
