#include "driverplate/QuillThread.h"

#include "QuillFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace reflash {
namespace {

using test::Bytes;
using test::QuillFixture;

// The acquisition loop on a connection of 2 x 2 images whose recording stream holds 5 of them,
// on a plate that holds images; the counter moves 2.5 ms at every reading, so that every
// measured period is 2 (halves to even).
class QuillThreadTest : public QuillFixture {
protected:
    static constexpr int32_t kFrame = 4;

    QuillThreadTest() {
        clock.SetCounterStep(std::chrono::microseconds(2500));
        VirtualDriverPlate plate = Plate('T');
        plate.state = 2;
        plate.imagesWaiting = 1;
        host.AddPlate(plate);
        OpenPipes(quill);
        quill.Rows = 2;
        quill.Columns = 2;
        quill.FrameSize = kFrame;
        quill.RecordStream = std::make_unique<MemoryStream>();
        quill.RecordStream->SetSize(5 * kFrame);
        quill.ImageLock = std::make_unique<std::mutex>();
        globales::NormaliseImages = false;
        ActiveQuill = &quill;
        host.ClearCalls();
    }
    ~QuillThreadTest() override {
        if (thread)
            thread->Terminate();
        thread.reset();
        ActiveQuill = nullptr;
    }

    // Image `number` with the one cell (1, 1) = `cell`.
    void QueueImage(uint16_t number, uint8_t cell) {
        host.QueueTransfer(0, VirtualPlateTransfer::Of({Image(number, 1, 1, 1, 1, {cell})}));
    }
    // Runs the loop until `done` holds, then pauses it and waits until it has paused.
    template <typename Done> void RunUntil(Done done) {
        thread->Resume();
        ASSERT_TRUE(WaitUntil(done));
        thread->Suspend();
        ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));
    }
    Bytes Recorded(int slot) const {
        const uint8_t* at = quill.RecordStream->Memory() + slot * kFrame;
        return Bytes(at, at + kFrame);
    }

    TQuill quill;
    std::unique_ptr<TQUILLThread> thread = TQUILLThread::Create(kFrame);
};

TEST_F(QuillThreadTest, APausedThreadTakesNoImageAndEndsAtItsTerminateMark) {
    QueueImage(1, 9);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(thread->ImageStream.Size(), kFrame);
    thread->Terminate();
    thread->WaitFor();
    EXPECT_TRUE(thread->Terminated());
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(thread->GoodCount.load() + thread->ErrorCount.load(), 0);
    EXPECT_EQ(quill.RecordStream->Position(), 0);
}

TEST_F(QuillThreadTest, EachPassTakesOneImageCountsItAndAppendsIt) {
    QueueImage(1, 11);
    QueueImage(2, 22);
    QueueImage(3, 33);
    RunUntil([&] { return thread->GoodCount.load() == 3; });

    EXPECT_EQ(thread->TableCount.load(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(thread->TimeTable[static_cast<std::size_t>(i)], 2);
        EXPECT_EQ(thread->ResultTable[static_cast<std::size_t>(i)], i + 1);
    }
    EXPECT_EQ(thread->PeriodMs, 0u);
    EXPECT_EQ(Recorded(0), (Bytes{0, 1, 0, 11})); // the number in bytes 0 and 1, the cell
    EXPECT_EQ(Recorded(1), (Bytes{0, 2, 0, 22}));
    EXPECT_EQ(Recorded(2), (Bytes{0, 3, 0, 33}));

    // With no image left each pass fails; the failed passes still append what the buffer holds,
    // until the stream has one image fewer than its size.
    const int32_t errors = thread->ErrorCount.load();
    RunUntil([&] { return thread->ErrorCount.load() >= errors + 3; });
    EXPECT_EQ(thread->LastResult.load(), -1);
    EXPECT_EQ(thread->GoodCount.load(), 3);
    EXPECT_EQ(thread->TableCount.load(), 3);
    EXPECT_EQ(quill.RecordStream->Position(), 4 * kFrame);
    EXPECT_EQ(Recorded(3), (Bytes{0, 3, 0, 33}));
}

TEST_F(QuillThreadTest, TheTablesStopAt33600WhileTheCountersGoOn) {
    host.SetLogCapacity(0);
    constexpr int kImages = TQUILLThread::kTableEntries + 2;
    for (int i = 1; i <= kImages; ++i)
        QueueImage(static_cast<uint16_t>(i), 1);
    RunUntil([&] { return thread->GoodCount.load() == kImages; });
    EXPECT_EQ(thread->TableCount.load(), TQUILLThread::kTableEntries);
    EXPECT_EQ(thread->ResultTable[TQUILLThread::kTableEntries - 1], TQUILLThread::kTableEntries);
    EXPECT_EQ(thread->TimeTable[TQUILLThread::kTableEntries - 1], 2);
}

TEST_F(QuillThreadTest, WithoutAConnectionInUseEveryPassFails) {
    ActiveQuill = nullptr;
    QueueImage(1, 9);
    RunUntil([&] { return thread->ErrorCount.load() >= 3; });
    EXPECT_EQ(thread->GoodCount.load(), 0);
    EXPECT_TRUE(host.Calls().empty());
}

} // namespace
} // namespace reflash
