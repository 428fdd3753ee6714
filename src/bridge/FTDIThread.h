#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace reflash {

// An auto-reset event: a signal releases one waiter (or the next wait) and the event is clear
// again. Any thread.
class AutoResetEvent {
public:
    explicit AutoResetEvent(std::string name) : name_(std::move(name)) {}
    AutoResetEvent(const AutoResetEvent&) = delete;
    AutoResetEvent& operator=(const AutoResetEvent&) = delete;

    // The name it was created under ("frame_event" for a connection's event).
    const std::string& Name() const { return name_; }
    // Sets the event; a signal that nobody has taken yet is not counted twice.
    void Signal();
    // Blocks until the event is set, then clears it.
    void Wait();
    // Clears the event and returns true when it was set; false at once otherwise.
    bool TryWait();

private:
    const std::string name_;
    std::mutex mutex_;
    std::condition_variable set_;
    bool signalled_ = false;
};

// The measurement stream reader of a bridge plate. It works on the connection in use
// (ActiveZgen15) and on the bridge access layer's receive buffer and queue counter.
//
// Its life:
// - created paused: the constructor returns once the reader's thread is parked;
// - running only after Resume(), which no command calls (tests do);
// - paused again by Stop_acquisition(). Pausing is a request that the loop honours between two
//   passes, so the reader never stops halfway through a read;
// - ended by Terminate(), which also wakes a parked reader so that it sees the mark and leaves
//   its loop, and joined by WaitFor(). The connection that created the reader owns it and joins
//   it before it lets go of it (TZGEN15::ClosePlate, a later StartPlate, or its destructor), so
//   the reader never works on a freed connection. The destructor terminates and joins too.
//
// Taking turns: the window thread and the reader share BridgeRxBuffer, BridgeRxQueued and the
// connection's MeasureStream without a lock of their own. The window thread touches them only
// while the reader is parked; parking and waking go through this object's mutex, which orders
// the reader's last pass before whatever the window thread does next, and the window thread's
// work before the reader's next pass.
class TFTDIThread {
public:
    // Creates the reader paused, with the connection's frame event (shared, so that whoever
    // still holds the event after the connection is gone holds a live one).
    explicit TFTDIThread(std::shared_ptr<AutoResetEvent> frameEvent);
    ~TFTDIThread();
    TFTDIThread(const TFTDIThread&) = delete;
    TFTDIThread& operator=(const TFTDIThread&) = delete;

    // Window thread. Logs " ** Stop_acquisition **", asks the reader to pause, then keeps
    // processing window messages until the tick count has moved on by 10 ms. Within that wait
    // it lets the reader end the pass it is in (a pass waits on nothing, so this is short), so
    // the window thread's drain that follows never races the reader. Returns whether the reader
    // is parked; logs " ** thread not suspended **" when it is not (a reader whose thread has
    // ended).
    bool Stop_acquisition();
    // Lets a paused reader run its loop again. For tests; no command calls it.
    void Resume();
    // Sets the terminate mark and wakes a parked reader; the loop ends at the end of its pass.
    void Terminate();
    // Waits until the reader's thread has ended (call Terminate first). Not from the reader.
    void WaitFor();

    // Whether the reader is parked on a pause request.
    bool Suspended() const;
    // Whether the reader has been told to run (Resume) and has neither been asked to pause
    // since nor ended, whether or not its thread has woken up yet. The window thread decides
    // from this, not from Suspended(), whether the reader may touch the bridge: a reader just
    // resumed may still be parked, but it is about to poll.
    bool Resumed() const;
    bool Terminated() const { return terminated_.load(); }

    // One pass of the reader loop, on the calling thread. The loop runs it between its pause
    // checks; a test may run it directly on a reader that is parked. What a pass raises is the
    // caller's: the loop catches it, logs it and goes on until its terminate mark.
    void ExecutePass();

    // Sleep at the end of each pass; 0 (a yield), and nothing changes it.
    std::atomic<uint32_t> PollIntervalMs{0};
    // Milliseconds since the connection last received bytes, as of the start of the last pass.
    std::atomic<uint32_t> SilenceMs{0};
    // The connection's frame event, signalled after each chunk stored.
    const std::shared_ptr<AutoResetEvent> FrameEvent;

private:
    // The reader loop: until the terminate mark is set, honour a pause request, then a pass.
    // A pass that raises ends early and is logged ("TFTDIThread::Execute exception: " and what
    // it raised); nothing but the terminate mark ends the loop.
    void Execute();
    // Parks while a pause is requested; false once the terminate mark is set.
    bool HonourPause();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool pauseRequested_ = true;
    bool paused_ = false;
    bool finished_ = false;
    std::atomic<bool> terminated_{false};
    std::thread thread_; // last: started once every other member is ready
};

} // namespace reflash
