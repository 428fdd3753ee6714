// The stops, the end-marker test and the reader's pass, on the test's own thread: the reader is
// parked, and the test runs its passes one by one on a clock that moves only when told to.
#include "Zgen15Fixture.h"

#include <algorithm>
#include <numeric>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// Checks how a measure ends, either by a stop from the caller or by the reader noticing the end of
// a frame. StopMeasure parks the reader, sends the stop frame chosen by CardType and drains the
// link until it is quiet or the passes run out. On the receiving side a reader pass appends
// incoming bytes to MeasureStream, signals FrameEvent and sets FrameComplete on an end marker or a
// long silence. Both sides meet in the globals BridgeReaderThread and ActiveZgen15, which point at
// objects of the test and must not outlive them.
class Zgen15StopTest : public test::Zgen15Fixture {
protected:
    // DrainInput on an opened connection issues one receive purge, so this count equals the number
    // of drains. Transmit purges are logged under the same call and are told apart by their
    // argument.
    int PurgesRx() const {
        int n = 0;
        for (const auto& call : CallsOf(VirtualBridgeCall::Purge))
            n += call.args == std::vector<uint32_t>({FT_PURGE_RX}) ? 1 : 0;
        return n;
    }
};

// Opened is unset in a new TZGEN15, and the stop tests it before anything else: the result is -1
// and even Measuring stays true.
TEST_F(Zgen15StopTest, AStopOnAConnectionNotOpenDoesNothing) {
    OpenScriptedDevice();
    TZGEN15 z;
    TFTDIThread reader(z.FrameEvent);
    BridgeReaderThread = &reader;
    z.Measuring = true;

    EXPECT_EQ(z.StopMeasure(), -1);

    EXPECT_TRUE(bus.Calls().empty());
    EXPECT_TRUE(shell.DebugLines().empty());
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(z.Measuring);
    // The reader is a local object, so the global pointer is cleared before it goes out of scope.
    BridgeReaderThread = nullptr;
}

// On a quiet link the short stop makes one drain without a pause and logs its count, while the
// standard stop makes two drains 100 ms apart and logs none. The result is the length of the frame
// sent, 2 or 11.
TEST_F(Zgen15StopTest, TheCardTypeChoosesTheStopFrameAndHowTheDrainIsLogged) {
    const Bytes shortFrame = {21, 255};
    const Bytes standardFrame = {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255};
    const struct {
        int32_t cardType;
        Bytes frame;
        std::vector<std::string> lines;
        int drains;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {88, shortFrame, {" ** Stop_acquisition **", "vidage de 0"}, 1, {}},
        {89, shortFrame, {" ** Stop_acquisition **", "vidage de 0"}, 1, {}},
        {99, shortFrame, {" ** Stop_acquisition **", "vidage de 0"}, 1, {}},
        {15, standardFrame, {" ** Stop_acquisition **"}, 2, {100}},
        {7, standardFrame, {" ** Stop_acquisition **"}, 2, {100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cardType);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        bus.ClearCalls();
        shell.ClearDebugLines();
        // The clock's list of sleeps grows across the cases, so each case compares only the part
        // added after this point.
        const size_t sleepsBefore = clock.Sleeps().size();
        // The short stop's answer, read by its wait as the previous exchange's length asks.
        plate->answers.clear();
        if (c.frame == shortFrame)
            plate->answers.push_back({{21, 0, 255}, 1ms, 5us});
        TZGEN15 z;
        z.Opened = true;
        z.CardType = c.cardType;
        // The short stop does not set a length of its own, so this value decides how long it
        // waits. With 3 it waits for 21, 0, 255, and the drain after it finds 0 bytes.
        z.ExpectedAnswerLength = 3;
        z.Measuring = true;
        TFTDIThread reader(z.FrameEvent);
        BridgeReaderThread = &reader;

        EXPECT_EQ(z.StopMeasure(), static_cast<int32_t>(c.frame.size()));

        EXPECT_EQ(bus.Written(device), c.frame);
        EXPECT_EQ(shell.DebugLines(), c.lines);
        EXPECT_EQ(PurgesRx(), c.drains);
        const auto sleeps = clock.Sleeps();
        EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore),
                                        sleeps.end()),
                  c.sleeps);
        EXPECT_FALSE(z.Measuring);
        EXPECT_TRUE(reader.Suspended());
        EXPECT_EQ(z.ExpectedAnswerLength, 3);
        BridgeReaderThread = nullptr;
        BridgeClose();
        bus.Unplug(device);
    }
}

// The first drain's purge triggers the plate's answer, so that drain takes in 3 bytes and the line
// with the bytes comes from the head it kept. As it was not empty, a 100 ms pause and a second
// drain follow, and the second one finds 0.
TEST_F(Zgen15StopTest, TheShortStopShowsTheThreeBytesItsDrainTookIn) {
    OpenScriptedDevice();
    // No answer length left by an earlier exchange: the wait ends at once, and the plate's
    // answer comes in during the drain.
    plate->afterPurge = {{21, 0, 255}};
    TZGEN15 z;
    z.Opened = true;
    z.CardType = 88;

    EXPECT_EQ(z.StopMeasure(), 2);

    EXPECT_EQ(shell.DebugLines(),
              std::vector<std::string>(
                  {"vidage de 3", "stop mesure (recu 3): 21-0-255-", "vidage de 0"}));
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>({100}));
}

// The limit keeps a plate that never falls silent from holding the caller forever. The standard
// stop makes one drain more than the short one, 6 against 5, with 5 pauses in both.
TEST_F(Zgen15StopTest, TheDrainGivesUpAfterFivePassesWhileThePlateKeepsSending) {
    const struct {
        int32_t cardType;
        int drains;
        size_t logLines;
    } cases[] = {{88, 5, 5}, {15, 6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cardType);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        bus.ClearCalls();
        shell.ClearDebugLines();
        const size_t sleepsBefore = clock.Sleeps().size();
        // 20 chunks are more than the 6 purges at most, so the plate does not run dry before the
        // limit is reached.
        plate->afterPurge.assign(20, Bytes{1, 2, 3, 4});
        TZGEN15 z;
        z.Opened = true;
        z.CardType = c.cardType;

        z.StopMeasure();

        EXPECT_EQ(PurgesRx(), c.drains);
        EXPECT_EQ(clock.Sleeps().size() - sleepsBefore, 5u);
        const auto lines = shell.DebugLines();
        // The size has to be checked on its own, because all_of is true for the empty list of the
        // standard stop.
        EXPECT_EQ(lines.size(), c.logLines);
        EXPECT_TRUE(std::all_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l == "vidage de 4"; }));
        BridgeClose();
        bus.Unplug(device);
    }
}

// The search tests one place only, the three bytes before the stream position, and returns that
// position or -1. With the marker at offsets 997 to 999 and the position at 1000 it returns 1000,
// although the stream goes on to 2048.
TEST_F(Zgen15StopTest, FindFrameEndLooksAtTheThreeBytesBeforeThePosition) {
    const Bytes ending255 = test::WithEndMarker(2045, 0x11);
    Bytes ending0 = ending255;
    ending0.back() = 0;
    Bytes marked1000(2048, 0x11);
    std::fill(marked1000.begin() + 997, marked1000.begin() + 1000, 255);
    const struct {
        const char* name;
        Bytes bytes;
        int64_t position;
        int32_t result;
        std::vector<std::string> lines;
    } cases[] = {
        {"marker at the end", ending255, 2048, 2048, {"3x255 ms position 2048 - size 2048"}},
        {"last byte not 255", ending0, 2048, -1, {}},
        {"marker before the position",
         marked1000,
         1000,
         1000,
         {"3x255 ms position 1000 - size 2048"}},
        {"position below 3", Bytes{255, 255, 255}, 2, -1, {}},
        {"empty", Bytes{}, 0, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.ClearDebugLines();
        TZGEN15 z;
        z.MeasureStream->Write(c.bytes.data(), c.bytes.size());
        z.MeasureStream->SetPosition(c.position);
        EXPECT_EQ(z.FindFrameEnd(), c.result);
        EXPECT_EQ(shell.DebugLines(), c.lines);
    }
    TZGEN15 z;
    // A connection without a stream also gives -1, so a caller need not check for it first.
    z.MeasureStream.reset();
    EXPECT_EQ(z.FindFrameEnd(), -1);
}

// The reader's pass, run by the test on a parked reader, with a clock that moves only by hand.
class Zgen15ReaderPassTest : public test::Zgen15Fixture {
protected:
    // With a tick step of zero, reading the tick count no longer moves the time, which the tests
    // at exactly 500 and 501 ms need. ActiveZgen15 is how a pass finds its connection.
    Zgen15ReaderPassTest() {
        clock.SetTickStep(VirtualDuration::zero());
        clock.AdvanceTo(10s);
        device = OpenScriptedDevice();
        ActiveZgen15 = &z;
    }

    int device = -1;
    TZGEN15 z;
    // Declared after z because its initialiser uses z.FrameEvent, and members are built in order
    // of declaration.
    TFTDIThread reader{z.FrameEvent};
};

// FrameComplete describes the latest chunk, not the whole measure: after 255, 255, 7 the last
// three bytes are no marker, so the flag falls back to false.
TEST_F(Zgen15ReaderPassTest, TheEndMarkerSetsFrameCompleteAndALaterChunkClearsIt) {
    z.Measuring = true;
    const Bytes data = test::WithEndMarker(2045, 0x11);
    bus.Deliver(device, data);

    reader.ExecutePass();

    EXPECT_TRUE(z.FrameComplete);
    EXPECT_EQ(shell.DebugLines(),
              std::vector<std::string>({"read 2048", "3x255 ms position 2048 - size 2048"}));
    EXPECT_EQ(z.MeasureStream->Bytes(), data);
    EXPECT_EQ(BridgeRxQueued, 0u);
    EXPECT_EQ(z.LastDataTick, clock.PeekTickCount());
    EXPECT_TRUE(z.FrameEvent->TryWait());
    // The first TryWait uses up the signal, so one chunk wakes one waiter once.
    EXPECT_FALSE(z.FrameEvent->TryWait());

    bus.Deliver(device, {255, 255, 7});
    reader.ExecutePass();
    EXPECT_FALSE(z.FrameComplete);
    EXPECT_EQ(z.MeasureStream->Position(), 2051);
    EXPECT_TRUE(z.FrameEvent->TryWait());
}

// The marker counts towards the size: 97 + 3 = 100 bytes are not yet enough, 98 + 3 = 101 are. The
// second log line appears only when the marker is found.
TEST_F(Zgen15ReaderPassTest, TheMarkerIsLookedForOnlyBeyond100Bytes) {
    const struct {
        size_t before;
        bool complete;
    } cases[] = {{97, false}, {98, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        TZGEN15 plateData;
        ActiveZgen15 = &plateData;
        plateData.Measuring = true;
        shell.ClearDebugLines();
        const Bytes data = test::WithEndMarker(c.before, 0x22);
        bus.Deliver(device, data);

        reader.ExecutePass();

        EXPECT_EQ(plateData.FrameComplete, c.complete);
        EXPECT_EQ(shell.DebugLines().size(), c.complete ? 2u : 1u);
        // plateData ends with this round of the loop, so the global goes back to the fixture's
        // object first.
        ActiveZgen15 = &z;
    }
}

// Both limits are strict: 100 bytes or 500 ms do not count, 101 bytes with 501 ms do. Silence is
// measured from the last chunk, so the 101st byte starts it afresh after the 600 ms.
TEST_F(Zgen15ReaderPassTest, SilenceCountsOnlyBeyond500MsAndOnlyBeyond100Bytes) {
    z.Measuring = true;
    bus.Deliver(device, Bytes(100, 0x33));
    reader.ExecutePass();
    clock.Advance(600ms);
    reader.ExecutePass();
    EXPECT_FALSE(z.FrameComplete); // 100 bytes: silence is not looked at

    bus.Deliver(device, Bytes(1, 0x33));
    reader.ExecutePass(); // 101 bytes, received now
    shell.ClearDebugLines();
    clock.Advance(500ms);
    reader.ExecutePass();
    EXPECT_FALSE(z.FrameComplete);
    EXPECT_TRUE(shell.DebugLines().empty());

    clock.Advance(1ms);
    reader.ExecutePass();
    // A second pass over the same silence logs the line again; the flag being set does not stop
    // the check.
    reader.ExecutePass();
    EXPECT_TRUE(z.FrameComplete);
    EXPECT_EQ(reader.SilenceMs, 501u);
    EXPECT_EQ(shell.DebugLines(), std::vector<std::string>(2, "    SILENCE 500 ms 501"));

    bus.Deliver(device, {1});
    reader.ExecutePass();
    EXPECT_FALSE(z.FrameComplete);
}

// The pass still empties the link and refreshes LastDataTick, but stores nothing and signals
// nobody. Old bytes therefore cannot end up in the next measure.
TEST_F(Zgen15ReaderPassTest, BytesReadWhileNotMeasuringAreDropped) {
    bus.Deliver(device, {1, 2, 3, 4, 5});
    clock.Advance(3s);

    reader.ExecutePass();

    EXPECT_EQ(shell.DebugLines(), std::vector<std::string>({"read 5"}));
    EXPECT_EQ(z.MeasureStream->Size(), 0);
    EXPECT_EQ(BridgeRxQueued, 5u); // left as the query set it
    EXPECT_FALSE(z.FrameEvent->TryWait());
    EXPECT_EQ(z.LastDataTick, clock.PeekTickCount());
    EXPECT_EQ(bus.Arrived(device), 0u);

    // No connection in use: the pass touches nothing.
    ActiveZgen15 = nullptr;
    bus.ClearCalls();
    bus.Deliver(device, {6});
    reader.ExecutePass();
    EXPECT_TRUE(bus.Calls().empty());
}

TEST_F(Zgen15ReaderPassTest, AFloodIsTakenInSeveralPassesWithNothingLost) {
    z.Measuring = true;
    Bytes flood(BridgeBufferSize + 4464);
    // The pattern wraps after 255, so a lost or repeated byte would shift all that follows. The
    // first 65536 bytes end in 253, 254, 255, which is no marker, hence no marker line in the log.
    std::iota(flood.begin(), flood.end(), uint8_t{0});
    bus.Deliver(device, flood);

    reader.ExecutePass();
    reader.ExecutePass();
    // The third pass finds an empty queue: it issues no read and logs nothing.
    reader.ExecutePass();

    EXPECT_EQ(z.MeasureStream->Bytes(), flood);
    EXPECT_EQ(shell.DebugLines(), std::vector<std::string>({"read 65536", "read 4464"}));
    const auto reads = CallsOf(VirtualBridgeCall::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].args, std::vector<uint32_t>({BridgeBufferSize}));
    EXPECT_EQ(reads[1].args, std::vector<uint32_t>({4464}));
}

} // namespace
} // namespace reflash
