// Sleeps on Windows to the millisecond: a high-resolution waitable timer where the system has
// one, else Sleep with the system timer set to 1 ms for the sleep's length.
#include "platform/PreciseSleep.h"
#include "platform/win32/PreciseSleep.h"

#include <windows.h>

#include <timeapi.h> // timeBeginPeriod, left out by WIN32_LEAN_AND_MEAN

#include <atomic>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace reflash {

namespace {

thread_local SleepPath lastPath = SleepPath::None;
std::atomic<bool> ticksForTest{false};

// This thread's timer, made once; null where the system has none (older Windows, wine).
HANDLE ThreadTimer() {
    struct Timer {
        HANDLE handle = CreateWaitableTimerExW(
            nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        ~Timer() {
            if (handle)
                CloseHandle(handle);
        }
    };
    thread_local Timer timer;
    return timer.handle;
}

} // namespace

void PreciseSleep(uint32_t ms) {
    if (ms == 0) {
        Sleep(0);
        return;
    }
    HANDLE timer = ticksForTest.load() ? nullptr : ThreadTimer();
    if (timer) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns
        if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
            WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
            lastPath = SleepPath::HighResolutionTimer;
            return;
        }
    }
    timeBeginPeriod(1);
    Sleep(ms);
    timeEndPeriod(1);
    lastPath = SleepPath::OneMillisecondTicks;
}

SleepPath LastSleepPath() {
    return lastPath;
}

bool HighResolutionTimerAvailable() {
    return ThreadTimer() != nullptr;
}

void UseOneMillisecondTicksForTest(bool use) {
    ticksForTest = use;
}

} // namespace reflash
