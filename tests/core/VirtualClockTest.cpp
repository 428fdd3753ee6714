/*
 * Pins down how the virtual clock moves: sleeps and manual advances shift its time at once, while
 * a tick or counter reading returns the time first and then adds a configurable step, so polling
 * loops end without real waiting. Each test builds its own clock and compares it with numbers that
 * follow from those steps.
 */
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClockTest, SleepAdvancesAtOnceByItsLengthAndZeroOnlyYields) {
    VirtualClock clock;
    clock.Sleep(200);
    EXPECT_EQ(clock.Now(), 200ms);
    clock.Sleep(0);
    EXPECT_EQ(clock.Now(), 200ms);
    clock.Sleep(100);
    EXPECT_EQ(clock.Now(), 300ms);
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{200, 100}));
}

TEST(VirtualClockTest, EachTickReadingReturnsTheTimeThenStepsItSoBusyWaitsEnd) {
    VirtualClock clock(5ms);
    EXPECT_EQ(clock.PeekTickCount(), 5u);
    EXPECT_EQ(clock.PeekTickCount(), 5u); // peeking does not move time
    EXPECT_EQ(clock.TickCount(), 5u);
    EXPECT_EQ(clock.TickCount(), 6u);

    // A wait "until the tick count has reached t + 10" ends after ten more readings.
    const uint32_t t = clock.TickCount();
    int readings = 1;
    while (clock.TickCount() - t < 10)
        ++readings;
    EXPECT_EQ(readings, 10);

    clock.SetTickStep(250us);
    const VirtualDuration before = clock.Now();
    for (int i = 0; i < 4; ++i)
        clock.TickCount();
    EXPECT_EQ(clock.Now() - before, 1ms);
}

TEST(VirtualClockTest, TickCountWrapsAt32Bits) {
    // Starts 2 ms short of the wrap. The shift needs the 64-bit operand, since 1 << 32 does not
    // fit a 32-bit int.
    VirtualClock clock(std::chrono::milliseconds(int64_t{1} << 32) - 2ms);
    EXPECT_EQ(clock.TickCount(), 0xFFFFFFFEu);
    EXPECT_EQ(clock.TickCount(), 0xFFFFFFFFu);
    EXPECT_EQ(clock.TickCount(), 0u);
    // Differences taken in unsigned 32-bit arithmetic stay right across the wrap.
    EXPECT_EQ(clock.TickCount() - 0xFFFFFFFEu, 3u);
}

TEST(VirtualClockTest, CounterRunsAtTenMegahertzOfVirtualTime) {
    // The arguments are the start time, the step per tick reading and the step per counter
    // reading. With a counter step of 0, 15 ms add exactly 150,000 counts.
    VirtualClock clock(1s, 1ms, 0ns);
    EXPECT_EQ(clock.CounterFrequency(), 10'000'000);
    EXPECT_EQ(clock.CounterValue(), 10'000'000);
    clock.Sleep(15);
    EXPECT_EQ(clock.CounterValue(), 10'150'000);

    clock.SetCounterStep(2us);
    const int64_t first = clock.CounterValue();
    EXPECT_EQ(clock.CounterValue() - first, 20);
    EXPECT_EQ(clock.PeekTickCount(), 1015u); // counter readings moved time by only 4 us
}

TEST(VirtualClockTest, MovesByHandReachTheHookAndNeverGoBack) {
    VirtualClock clock;
    std::vector<VirtualDuration> seen;
    clock.SetOnAdvance([&](VirtualDuration now) { seen.push_back(now); });

    clock.Advance(3ms);
    clock.AdvanceTo(10ms);
    clock.AdvanceTo(4ms); // already passed: nothing moves
    clock.Advance(-1ms);  // nothing moves
    clock.Sleep(0);       // nothing moves
    clock.TickCount();
    clock.Sleep(2);

    EXPECT_EQ(clock.Now(), 13ms);
    // The hook gets the new time, once per real move; 11 ms comes from the tick reading's 1 ms
    // step.
    EXPECT_EQ(seen, (std::vector<VirtualDuration>{3ms, 10ms, 11ms, 13ms}));
}

TEST(VirtualClockTest, ConcurrentReadingsEachAdvanceTimeByTheirFullStep) {
    VirtualClock clock;
    constexpr int kReadings = 20000;
    auto reader = [&] {
        for (int i = 0; i < kReadings; ++i) {
            clock.TickCount();
            clock.CounterValue();
        }
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    // 40,000 rounds of 1.001 ms make 40.04 s; a step lost between the two threads would leave the
    // sum short.
    EXPECT_EQ(clock.Now(), 2 * kReadings * (1ms + 1us));
}

} // namespace
} // namespace reflash
