// The reader on its own thread: created paused, paused again by a stop, ended and joined before
// its connection is freed, and never sharing the bridge with the window thread. Run under
// ThreadSanitizer too.
#include "Zgen15Fixture.h"

#include "virtual/VirtualBridgePlate.h"

#include <algorithm>
#include <numeric>
#include <thread>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Lines = std::vector<std::string>;

class FTDIThreadTest : public test::Zgen15Fixture {
protected:
    FTDIThreadTest() {
        // A running reader polls without pause: keep the call log small.
        bus.SetLogCapacity(256);
    }

    // Waits (without sleeping) until the bus holds no byte that has arrived: the reader has
    // taken everything in.
    void WaitUntilTakenIn(int device) const {
        while (bus.Arrived(device) > 0)
            std::this_thread::yield();
    }

    bool Logged(const std::string& line) const {
        const auto lines = shell.DebugLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Waits (in real time, as long as a slow machine needs) until `done` holds; false if it
    // never does. Only for what the reader's thread brings about, never for a timing.
    template <typename Done> static bool WaitUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(FTDIThreadTest, AReaderIsCreatedPausedAndAStopOnItTakesTenMs) {
    OpenScriptedDevice();
    TZGEN15 z;
    ActiveZgen15 = &z;
    TFTDIThread reader(z.FrameEvent);
    EXPECT_TRUE(reader.Suspended());
    const VirtualDuration start = clock.Now();
    const int pumpsBefore = shell.ProcessMessagesCalls();

    EXPECT_TRUE(reader.Stop_acquisition());

    EXPECT_EQ(shell.DebugLines(), Lines({" ** Stop_acquisition **"}));
    EXPECT_GE(MsSince(start), 10.0);
    EXPECT_LE(MsSince(start), 12.0);
    EXPECT_GE(shell.ProcessMessagesCalls() - pumpsBefore, 9);
    EXPECT_TRUE(bus.Calls().empty()); // a paused reader never polled
}

TEST_F(FTDIThreadTest, ARunningReaderTakesAFloodInSeveralPassesAndStopsBetweenPasses) {
    const int device = OpenScriptedDevice();
    TZGEN15 z;
    ActiveZgen15 = &z;
    z.Measuring = true;
    TFTDIThread reader(z.FrameEvent);
    Bytes flood(BridgeBufferSize + 4464);
    std::iota(flood.begin(), flood.end(), uint8_t{3});

    reader.Resume();
    bus.Deliver(device, flood);
    z.FrameEvent->Wait(); // signalled by the reader's thread
    WaitUntilTakenIn(device);
    EXPECT_TRUE(reader.Stop_acquisition());

    // Parked: what it stored is the window thread's to read.
    EXPECT_TRUE(reader.Suspended());
    EXPECT_EQ(z.MeasureStream->Bytes(), flood);
    EXPECT_TRUE(Logged("read 65536"));
    EXPECT_TRUE(Logged("read 4464"));
    EXPECT_FALSE(Logged(" ** thread not suspended **"));

    // Once paused, it takes nothing more in.
    bus.Deliver(device, {1, 2, 3});
    EXPECT_TRUE(reader.Stop_acquisition());
    EXPECT_EQ(bus.Arrived(device), 3u);
    EXPECT_EQ(z.MeasureStream->Size(), static_cast<int64_t>(flood.size()));
}

TEST_F(FTDIThreadTest, ClosingAStreamingPlateEndsTheRunningReaderBeforeTheDeviceCloses) {
    auto description = MakeVirtualBridgePlate(88);
    const auto attached = AttachVirtualBridgePlate(bus, description);
    auto z = std::make_unique<TZGEN15>();
    ActiveZgen15 = z.get();
    ASSERT_EQ(z->StartPlate(z->OpenPlate(88)), 88);
    Bytes frame(200);
    std::iota(frame.begin(), frame.end(), uint8_t{0});
    Bytes expected(frame.size() + 3, 255); // the frame and its end marker
    std::copy(frame.begin(), frame.end(), expected.begin());
    z->Measuring = true;
    attached.plate->StartStreaming({frame, true, 1, VirtualDuration::zero()});
    BridgeReaderThread->Resume();
    z->FrameEvent->Wait();
    WaitUntilTakenIn(attached.device);
    shell.ClearDebugLines();

    EXPECT_EQ(z->ClosePlate(), 1);

    EXPECT_EQ(BridgeReaderThread, nullptr);
    EXPECT_FALSE(z->Measuring);
    EXPECT_FALSE(bus.IsOpen(attached.device));
    const auto lines = shell.DebugLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " ** Stop_acquisition **"), 1);
    EXPECT_FALSE(Logged(" ** thread not suspended **"));
    // The frame and its end marker came in whole, ahead of anything the stop brought.
    const Bytes& stored = z->MeasureStream->Bytes();
    ASSERT_GE(stored.size(), expected.size());
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    // The reader has ended: nothing polls the bus any more.
    bus.ClearCalls();
    z.reset();
    ActiveZgen15 = nullptr;
    EXPECT_TRUE(bus.Calls().empty());
}

TEST_F(FTDIThreadTest, ARunningReaderLeftByAFailedCloseEndsWithItsConnection) {
    const auto attached = AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    auto z = std::make_unique<TZGEN15>();
    ActiveZgen15 = z.get();
    ASSERT_EQ(z->StartPlate(z->OpenPlate(88)), 88);
    BridgeReaderThread->Resume();
    bus.Unplug(attached.device);

    EXPECT_EQ(z->ClosePlate(), -3);
    ASSERT_NE(BridgeReaderThread, nullptr); // still running, on the dead handle

    // The reader works on ActiveZgen15, which still names the connection while it is freed:
    // the free must end the reader first.
    z.reset();
    EXPECT_EQ(BridgeReaderThread, nullptr);
    ActiveZgen15 = nullptr;
}

TEST_F(FTDIThreadTest, ASecondStartReplacesTheReaderAndEndsTheFirst) {
    AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    TZGEN15 z;
    ActiveZgen15 = &z;
    ASSERT_EQ(z.StartPlate(z.OpenPlate(88)), 88);
    BridgeReaderThread->Resume(); // the first reader runs...

    ASSERT_EQ(z.StartPlate(0), 88); // ...and must have ended before the second takes its place

    ASSERT_NE(BridgeReaderThread, nullptr);
    EXPECT_TRUE(BridgeReaderThread->Suspended());
    EXPECT_EQ(z.ClosePlate(), 1);
    EXPECT_EQ(BridgeReaderThread, nullptr);
}

// A plate that answers the short stop frame 50 ms later, and whose write lets the test resume the
// reader at the last moment before the stop looks at it.
class ResumingPlate final : public BridgePlateModel {
public:
    void OnWrite(const uint8_t*, size_t, BridgeLink& link) override {
        if (reader != nullptr)
            reader->Resume();
        link.Send({21, 0, 255}, 50ms, 5us);
    }
    TFTDIThread* reader = nullptr;
};

TEST_F(FTDIThreadTest, AShortStopRightAfterAResumePausesTheReaderBeforeItsAnswerWait) {
    auto resuming = std::make_shared<ResumingPlate>();
    const int device = bus.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, "S1", "resuming"}, resuming);
    ASSERT_EQ(BridgeOpen(0), 0);
    // Time moves only with the window thread's message pumps and sleeps, so the reader's passes
    // never bring the stop's answer closer: it is due well after the 10 ms that the stop gives
    // the reader to pause.
    clock.SetTickStep(VirtualDuration::zero());
    shell.onProcessMessages = [this] { clock.Advance(1ms); };
    // The stop frame's write resumes the reader, which has then not necessarily woken up when
    // the stop looks at it: in every round the stop must treat it as running. Several rounds,
    // as the wake-up is the scheduler's.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        shell.ClearDebugLines();
        TZGEN15 z;
        ActiveZgen15 = &z;
        z.Opened = true;
        z.CardType = 88;
        z.ExpectedAnswerLength = 3;
        TFTDIThread reader(z.FrameEvent);
        BridgeReaderThread = &reader;
        resuming->reader = &reader;

        EXPECT_EQ(z.StopMeasure(), 2);

        resuming->reader = nullptr;
        EXPECT_TRUE(reader.Suspended());
        // The stop's own wait took its answer: the reader read nothing, the drain found nothing.
        EXPECT_EQ(shell.DebugLines(), Lines({" ** Stop_acquisition **", "vidage de 0"}));
        EXPECT_EQ(bus.Arrived(device), 0u);
        BridgeReaderThread = nullptr;
        ActiveZgen15 = nullptr;
    }
}

TEST_F(FTDIThreadTest, AStartOnAnotherPlateEndsTheRunningReaderBeforeItOpens) {
    const struct {
        const char* name;
        bool unplugFirst; // the first plate is gone: the running reader's calls fail
    } cases[] = {{"two plates", false}, {"the first plate unplugged", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBridgeBus plates{clock};
        plates.SetLogCapacity(256);
        ScopedPorts own{Ports{&clock, &shell, &plates, nullptr}};
        D2XXUnit::Start();
        const auto first = AttachVirtualBridgePlate(plates, MakeVirtualBridgePlate(88));
        const auto second = AttachVirtualBridgePlate(plates, MakeVirtualBridgePlate(88, 32, 40));
        TZGEN15 z;
        ActiveZgen15 = &z;
        ASSERT_EQ(z.StartPlate(z.OpenPlate(88)), 88);
        ASSERT_TRUE(plates.IsOpen(first.device));
        BridgeReaderThread->Resume();
        if (c.unplugFirst)
            plates.Unplug(first.device);
        shell.ClearDebugLines();

        // The second plate is the last attached one: its index is the count minus one.
        const int32_t index = c.unplugFirst ? 0 : 1;
        ASSERT_EQ(z.StartPlate(index), 88);

        // Identified undisturbed: no reader took in any of its answers (a reader on the
        // unplugged plate logs "read 0" while it runs: its failed reads take nothing in).
        EXPECT_TRUE(plates.IsOpen(second.device));
        EXPECT_EQ(z.RowCount, 32);
        EXPECT_EQ(z.ColumnCount, 40);
        const auto lines = shell.DebugLines();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("read ", 0) == 0 && l != "read 0";
        }));
        ASSERT_NE(BridgeReaderThread, nullptr);
        EXPECT_TRUE(BridgeReaderThread->Suspended());
        EXPECT_EQ(z.ClosePlate(), 1);
        ActiveZgen15 = nullptr;
    }
}

TEST_F(FTDIThreadTest, AReaderPassThatRaisesIsLoggedAndTheReaderRunsOnUntilItsTerminateMark) {
    const int device = OpenScriptedDevice();
    TZGEN15 z;
    ActiveZgen15 = &z;
    TFTDIThread reader(z.FrameEvent);
    bus.RaiseNext(device, VirtualBridgeCall::GetQueueStatus);

    reader.Resume();
    ASSERT_TRUE(WaitUntil(
        [&] { return Logged("TFTDIThread::Execute exception: FT_GetQueueStatus raised"); }));

    // The next passes read as before.
    bus.Deliver(device, {1, 2, 3});
    ASSERT_TRUE(WaitUntil([&] { return Logged("read 3"); }));
    EXPECT_TRUE(reader.Stop_acquisition());
    EXPECT_FALSE(reader.Terminated());
    reader.Terminate();
    reader.WaitFor();
    ActiveZgen15 = nullptr;
}

} // namespace
} // namespace reflash
