#include "bridge/FTDIThread.h"

#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "diagnostics/DebugMsg.h"
#include "platform/Ports.h"

#include <algorithm>
#include <exception>
#include <string>

namespace reflash {

namespace {

// The end marker and the silence are looked at only once the stream holds more than this.
constexpr int64_t kMarkerSearchFrom = 100;
// Silence of the plate, in ms, after which the data counts as complete.
constexpr uint32_t kSilenceMs = 500;
// How long Stop_acquisition gives the reader, by the tick count.
constexpr uint32_t kPauseWaitMs = 10;

void PumpMessages() {
    if (Shell* shell = CurrentPorts().shell)
        shell->ProcessMessages();
}

// The line of a reader pass that raised. A log that raises in turn is given up: nothing may end
// the reader's thread but its terminate mark.
void LogRaised(const char* what) noexcept {
    try {
        DebugMsg(std::string("TFTDIThread::Execute exception: ") + what);
    } catch (...) {
    }
}

} // namespace

void AutoResetEvent::Signal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    set_.notify_one();
}

void AutoResetEvent::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    set_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool AutoResetEvent::TryWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = signalled_;
    signalled_ = false;
    return was;
}

TFTDIThread::TFTDIThread(std::shared_ptr<AutoResetEvent> frameEvent)
    : FrameEvent(std::move(frameEvent)) {
    thread_ = std::thread([this] {
        Execute();
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        paused_ = false;
        changed_.notify_all();
    });
    // Created paused: the reader parks before its first pass.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return paused_ || finished_; });
}

TFTDIThread::~TFTDIThread() {
    Terminate();
    WaitFor();
}

void TFTDIThread::Execute() {
    while (!terminated_.load()) {
        if (!HonourPause())
            break;
        try {
            ExecutePass();
        } catch (const std::exception& e) {
            LogRaised(e.what());
        } catch (...) {
            LogRaised("unknown");
        }
    }
}

bool TFTDIThread::HonourPause() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pauseRequested_ && !terminated_.load()) {
        paused_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pauseRequested_ || terminated_.load(); });
        paused_ = false;
    }
    return !terminated_.load();
}

void TFTDIThread::ExecutePass() {
    Clock& clock = *CurrentPorts().clock;
    TZGEN15* plate = ActiveZgen15;
    if (plate == nullptr) {
        // No connection in use: nothing to read into.
        clock.Sleep(PollIntervalMs.load());
        return;
    }
    SilenceMs.store(clock.TickCount() - plate->LastDataTick.load());
    BridgeGetQueueStatus(); // the status is not looked at: a failed query reads what it left
    if (BridgeRxQueued > 0) {
        // Never more than the buffer holds; a bigger queue is taken in further passes.
        const int32_t n =
            BridgeRead(static_cast<int32_t>(std::min<uint32_t>(BridgeRxQueued, BridgeBufferSize)));
        DebugMsg("read " + std::to_string(n));
        if (plate->Measuring.load()) {
            if (n > 0 && plate->MeasureStream) {
                plate->MeasureStream->Write(BridgeRxBuffer, static_cast<size_t>(n));
                BridgeRxQueued = 0;
                if (FrameEvent)
                    FrameEvent->Signal();
            }
            if (plate->MeasureStream && plate->MeasureStream->Position() > kMarkerSearchFrom)
                plate->FrameComplete.store(plate->FindFrameEnd() > 0);
        }
        plate->LastDataTick.store(clock.TickCount());
    } else if (plate->MeasureStream && plate->MeasureStream->Position() > kMarkerSearchFrom &&
               SilenceMs.load() > kSilenceMs) {
        plate->FrameComplete.store(true);
        DebugMsg("    SILENCE 500 ms " + std::to_string(SilenceMs.load()));
    }
    clock.Sleep(PollIntervalMs.load());
}

bool TFTDIThread::Stop_acquisition() {
    DebugMsg(" ** Stop_acquisition **");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pauseRequested_ = true;
    }
    Clock& clock = *CurrentPorts().clock;
    const uint32_t start = clock.TickCount();
    {
        // The reader parks at the end of the pass it is in; that pass waits on nothing.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return paused_ || finished_; });
    }
    while (clock.TickCount() - start < kPauseWaitMs)
        PumpMessages();
    const bool paused = Suspended();
    if (!paused)
        DebugMsg(" ** thread not suspended **");
    return paused;
}

void TFTDIThread::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseRequested_ = false;
    changed_.notify_all();
}

void TFTDIThread::Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_.store(true);
    changed_.notify_all();
}

void TFTDIThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool TFTDIThread::Suspended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}

bool TFTDIThread::Resumed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pauseRequested_ && !finished_;
}

} // namespace reflash
