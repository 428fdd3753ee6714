// Sleeps on Windows go to the millisecond: through the high-resolution waitable timer where the
// system has one, else with the system timer at 1 ms. (Their accuracy is for a real PC to show;
// wine's timers are not Windows'.)
#include "platform/win32/PreciseSleep.h"
#include "platform/SystemClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace reflash {
namespace {

TEST(PreciseSleepTest, TheClockSleepsThroughTheHighResolutionTimerWhereThereIsOne) {
    SystemClock clock;
    clock.Sleep(1);
    EXPECT_EQ(LastSleepPath(), HighResolutionTimerAvailable() ? SleepPath::HighResolutionTimer
                                                              : SleepPath::OneMillisecondTicks);
}

TEST(PreciseSleepTest, WithoutTheTimerItSleepsWithOneMillisecondTicks) {
    UseOneMillisecondTicksForTest(true);
    SystemClock clock;
    clock.Sleep(1);
    UseOneMillisecondTicksForTest(false);
    EXPECT_EQ(LastSleepPath(), SleepPath::OneMillisecondTicks);
}

TEST(PreciseSleepTest, EachThreadHasItsOwnTimer) {
    SleepPath other = SleepPath::None;
    std::thread([&other] {
        SystemClock().Sleep(1);
        other = LastSleepPath();
    }).join();
    EXPECT_NE(other, SleepPath::None);
}

} // namespace
} // namespace reflash
