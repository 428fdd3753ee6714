/*
 * Runs the acquisition loop on its own thread. The worker starts at once but parks in
 * WaitWhilePaused until Resume; each pass then has the ActiveQuill connection fill ImageStream,
 * appends that to the connection's recording stream and updates the counters. Pause and terminate
 * are flags tested between passes, so a running pass completes first.
 */
#include "driverplate/QuillThread.h"

#include "driverplate/HPCounter64.h"
#include "driverplate/Quill.h"

#include <new>
#include <system_error>

namespace reflash {

std::unique_ptr<TQUILLThread> TQUILLThread::Create(int32_t frameSize) {
    std::unique_ptr<TQUILLThread> created(new (std::nothrow) TQUILLThread());
    if (!created || !created->ImageStream.SetSize(frameSize > 0 ? frameSize : 0))
        return nullptr;
    try {
        // Started last, because Execute uses the object from the new thread while this one is
        // still returning.
        created->thread_ = std::thread(&TQUILLThread::Execute, created.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return created;
}

TQUILLThread::~TQUILLThread() {
    Terminate();
    WaitFor();
}

void TQUILLThread::Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseRequested_ = false;
    // Cleared here, not by the worker, so Suspended is false even before the worker wakes.
    waiting_ = false;
    wake_.notify_all();
}

void TQUILLThread::Suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauseRequested_ = true;
}

void TQUILLThread::Terminate() {
    std::lock_guard<std::mutex> lock(mutex_);
    terminated_ = true;
    wake_.notify_all();
}

bool TQUILLThread::Suspended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
}

void TQUILLThread::WaitFor() {
    // A thread joining itself would deadlock; after the first join, joinable is false.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

bool TQUILLThread::WaitWhilePaused() {
    if (terminated_)
        return false;
    if (!pauseRequested_)
        return true;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_ = true;
    // The condition is tested under the lock before sleeping, so a Resume just before is not
    // missed.
    wake_.wait(lock, [this] { return terminated_ || !pauseRequested_; });
    return !terminated_;
}

void TQUILLThread::Execute() {
    // ElapsedMs divides by the frequency that only Start reads: the first period
    // begins when the thread first runs.
    if (!WaitWhilePaused())
        return;
    if (HPCounter != nullptr)
        HPCounter->Start();
    while (WaitWhilePaused())
        Pass();
}

void TQUILLThread::Pass() {
    // With PeriodMs 0, a reading of 0 returns and 1 goes on; without a counter, t is 1 and every
    // pass acquires.
    const uint32_t t = HPCounter != nullptr ? HPCounter->ElapsedMs() : PeriodMs + 1;
    if (t <= PeriodMs)
        return; // polls: the next pass starts at once
    // Restarted before the image is taken, so the next period includes that call's duration.
    if (HPCounter != nullptr)
        HPCounter->Start();

    int32_t result = -1;
    if (TQuill* quill = ActiveQuill.load()) {
        try {
            result = quill->kvGetImage(0, 1, ImageStream.Memory());
        } catch (...) {
            result = -1; // nothing may end the loop but its terminate mark
        }
        // The image goes in whatever the result; the strict comparison leaves the
        // last slot free.
        MemoryStream* record = quill->RecordStream.get();
        if (record != nullptr && record->Position() < record->Size() - quill->FrameSize)
            record->Write(ImageStream.Memory(), ImageStream.Size());
    }
    LastResult = result;

    if (result < 0) {
        ++ErrorCount;
        return;
    }
    ++GoodCount;
    const int32_t entry = TableCount.load();
    if (entry < kTableEntries) {
        TimeTable[static_cast<std::size_t>(entry)] = static_cast<int32_t>(t);
        ResultTable[static_cast<std::size_t>(entry)] = result;
        // Raised after both entries are stored, so a reader of the count finds them filled.
        TableCount = entry + 1;
    }
}

} // namespace reflash
