#pragma once
// How PreciseSleep (platform/PreciseSleep.h) sleeps on Windows, for the tests.

namespace reflash {

enum class SleepPath {
    None,                // nothing slept yet on this thread
    HighResolutionTimer, // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION (Windows 10 1803 and later)
    OneMillisecondTicks, // Sleep between timeBeginPeriod(1) and timeEndPeriod(1)
};

// The way this thread's last sleep went.
SleepPath LastSleepPath();
// Whether the system gives a high-resolution waitable timer.
bool HighResolutionTimerAvailable();
// Tests: sleep with 1 ms ticks even where the timer exists.
void UseOneMillisecondTicksForTest(bool use);

} // namespace reflash
