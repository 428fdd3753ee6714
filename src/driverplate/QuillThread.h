#pragma once
#include "driverplate/MemoryStream.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace reflash {

// The acquisition thread of a driver-plate connection: at every period it takes one image from
// the connection in use (ActiveQuill) with kvGetImage, appends it to the connection's recording
// stream and keeps a table of the measured periods and results.
//
// The thread is created paused. Pausing and terminating are requests that the loop honours
// between passes; the owner terminates and joins the thread before the connection it serves is
// freed (the destructor does both).
class TQUILLThread {
public:
    static constexpr int32_t kTableEntries = 33600;

    // A new thread, paused, whose ImageStream holds one image of `frameSize` bytes; null when the
    // memory or the thread cannot be had. Never raises.
    static std::unique_ptr<TQUILLThread> Create(int32_t frameSize);

    // Terminates the loop (at the end of a running pass) and joins the thread.
    ~TQUILLThread();
    TQUILLThread(const TQUILLThread&) = delete;
    TQUILLThread& operator=(const TQUILLThread&) = delete;

    // Lets a paused loop run. Nothing in the program calls it; the tests do.
    void Resume();
    // Asks the loop to pause at the end of its pass.
    void Suspend();
    // Sets the terminate mark: the loop ends at the end of its pass; a paused loop ends at once.
    // Does not wait.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // Whether the loop is waiting paused (it has honoured a pause, or never ran). Once true, the
    // fields below may be read until the next Resume.
    bool Suspended() const;
    // Waits until the thread has ended; call after Terminate. Further calls return at once.
    void WaitFor();

    // Result of the last kvGetImage call.
    std::atomic<int32_t> LastResult{0};
    // One image of the connection's FrameSize, filled by kvGetImage at every pass.
    MemoryStream ImageStream;
    // Calls with a result of 0 or more, and with a negative result.
    std::atomic<int32_t> GoodCount{0};
    std::atomic<int32_t> ErrorCount{0};
    // Acquisition period in milliseconds; 0, and nothing changes it.
    uint32_t PeriodMs = 0;
    // For each successful call, the milliseconds since the previous call began, and its result.
    std::array<int32_t, kTableEntries> TimeTable{};
    std::array<int32_t, kTableEntries> ResultTable{};
    // Entries filled in both tables, 0 to kTableEntries.
    std::atomic<int32_t> TableCount{0};

private:
    TQUILLThread() = default;

    // The acquisition loop, on the thread's own thread.
    void Execute();
    // One pass of the loop.
    void Pass();
    // Returns at once unless a pause was asked for; then waits until resumed or terminated.
    // False once the terminate mark is set.
    bool WaitWhilePaused();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> pauseRequested_{true};
    std::atomic<bool> terminated_{false};
    bool waiting_ = true; // parked, or not run since it was created or paused; guarded by mutex_
    std::thread thread_;
};

} // namespace reflash
