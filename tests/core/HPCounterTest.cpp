/*
 * Checks how performance counter ticks become whole 32-bit milliseconds. The counter tests install
 * a virtual clock through ScopedPorts, so the time between Start and ElapsedMs is just what the
 * test advances. TicksToMs is also called directly, with tick counts too large or too odd to reach
 * that way.
 */
#include "driverplate/HPCounter64.h"
#include "platform/Ports.h"
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace reflash {
namespace {

using std::chrono::microseconds;

TEST(HPCounterTest, ElapsedMsRoundsHalvesToEven) {
    VirtualClock clock(microseconds(0), std::chrono::milliseconds(1), microseconds(0));
    ScopedPorts ports(Ports{&clock, nullptr, nullptr, nullptr});
    THPCounter counter;
    struct Case {
        int64_t elapsedUs;
        uint32_t ms;
    };
    // A tie goes to the even neighbour: 500 us gives 0, 1500 and 2500 both give 2, 3500 gives 4.
    // 501 and 1499 lie just beside a tie and round to the nearest, 1.
    const Case cases[] = {{0, 0}, {500, 0}, {501, 1}, {1500, 2}, {2500, 2}, {3500, 4}, {1499, 1}};
    for (const Case& c : cases) {
        counter.Start();
        EXPECT_EQ(counter.Frequency, VirtualClock::kCounterFrequency);
        clock.Advance(microseconds(c.elapsedUs));
        EXPECT_EQ(counter.ElapsedMs(), c.ms) << c.elapsedUs << " us";
        EXPECT_EQ(counter.StopCount - counter.StartCount, c.elapsedUs * 10);
    }
}

TEST(HPCounterTest, EachReadingMeasuresFromTheLastStart) {
    VirtualClock clock(microseconds(0), std::chrono::milliseconds(1), microseconds(0));
    ScopedPorts ports(Ports{&clock, nullptr, nullptr, nullptr});
    THPCounter counter;
    counter.Start();
    clock.Advance(microseconds(1200));
    EXPECT_EQ(counter.ElapsedMs(), 1u);
    clock.Advance(microseconds(1200));
    EXPECT_EQ(counter.ElapsedMs(), 2u); // 2.4 ms since the start, not since the last reading
}

TEST(HPCounterTest, TicksToMsKeepsTheLowBitsOfLongTimesWithoutOverflow) {
    constexpr int64_t kHz = 10'000'000;
    EXPECT_EQ(TicksToMs((int64_t{1} << 32) * 10'000 + 50'000, kHz), 5u); // wraps at 2^32 ms
    // 2^62 ticks, 461,168,601,842,738.79 ms: ticks x 1000 would not fit 64 bits.
    EXPECT_EQ(TicksToMs(int64_t{1} << 62, kHz), 783402035u);
    // At 2000 ticks per second a tick is half a millisecond, so odd counts are ties.
    EXPECT_EQ(TicksToMs(3, 2000), 2u);                             // 1.5 ms
    EXPECT_EQ(TicksToMs(5, 2000), 2u);                             // 2.5 ms
    EXPECT_EQ(TicksToMs(1000, 0), 0u);                             // no Start: no frequency
    EXPECT_EQ(TicksToMs(-15'000, kHz), static_cast<uint32_t>(-2)); // -1.5 ms
}

TEST(HPCounterTest, TheModuleCreatesAndFreesTheOneCounter) {
    HPCounter64::Start();
    ASSERT_NE(HPCounter, nullptr);
    // HPCounter is global: Stop also keeps it from outliving this test.
    HPCounter64::Stop();
    EXPECT_EQ(HPCounter, nullptr);
}

} // namespace
} // namespace reflash
