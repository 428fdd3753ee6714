// The wire trace and the interrupter in process, over a virtual bus on the virtual clock; and
// the trace of reflash-cli's reset held against the window's own command on the same plate.
#include "CliProcess.h"
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/BridgeBackend.h"
#include "platform/InterruptibleD2xx.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/SystemClock.h"
#include "platform/TracingD2xx.h"
#include "support/FakeView.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each line without its time field.
std::vector<std::string> Calls(const std::string& text) {
    // The time field ends at the first space. A line without a space is kept whole: find gives
    // npos, and npos + 1 wraps round to 0.
    std::vector<std::string> calls;
    for (const std::string& line : Lines(text))
        calls.push_back(line.substr(line.find(' ') + 1));
    return calls;
}

// Each library call without its time, a folded run given back as its calls: the header and
// the exit line left out.

class TraceTest : public ::testing::Test {
protected:
    // The quote inside the serial is there on purpose: it shows how the trace escapes a character
    // that would otherwise end the quoted field early.
    TraceTest() : bus(clock) {
        VirtualBridgePlateDescription plate;
        plate.serial = "SER\"1";
        device = AttachVirtualBridgePlate(bus, plate).device;
    }
    // Declared before the bus, which is built on it: members are constructed in the order of their
    // declaration, so the clock must stay first.
    VirtualClock clock;
    VirtualBridgeBus bus;
    int device = 0;
    TempFolder folder;
};

// Drives the tracing port through a short session by hand, with calls that succeed and calls the
// bus refuses, then compares the whole file. A call must give its caller the same status with the
// trace in between.
TEST_F(TraceTest, EachCallIsOneLineWithItsArgumentsStatusAndBytes) {
    const auto path = (folder / "trace.txt").string();
    std::string error;
    auto trace = TracingD2xx::Create(bus, path, error);
    ASSERT_TRUE(trace) << error;
    uint32_t count = 0;
    EXPECT_EQ(trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    FtHandle handle = nullptr;
    EXPECT_EQ(trace->Open(0, &handle), FT_OK);
    uint32_t type = 0, id = 0;
    char serial[16] = {}, description[64] = {};
    uint32_t scratch = 0;
    trace->GetDeviceInfo(handle, &type, &id, serial, description, &scratch);
    trace->SetBaudRate(handle, 2'000'000);
    trace->SetDataCharacteristics(handle, 8, 0, 0);
    const uint8_t frame[] = {10, 8, 8, 255};
    uint32_t written = 0;
    trace->Write(handle, frame, sizeof frame, &written);
    // No real time passes. The step on the virtual clock lets the plate's answer arrive, so that
    // the queue holds all ten bytes at the next call.
    clock.Advance(std::chrono::milliseconds(50));
    uint32_t queued = 0;
    trace->GetQueueStatus(handle, &queued);
    uint8_t answer[16] = {};
    uint32_t got = 0;
    trace->Read(handle, answer, 10, &got);
    trace->Close(handle);
    // The handle is no longer valid after the first close. The refused call still gets its line,
    // with status 1.
    EXPECT_EQ(trace->Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(trace->Open(7, &handle), FT_DEVICE_NOT_FOUND);
    trace.reset(); // writes the last line, held for a run

    // Values that a call hands back are written only when it succeeds: the open of index 7 shows
    // status 2 and no handle. The serial's quote appears as \x22, so SER\x221 reads SER, quote, 1.
    // In the answer's bytes 58 is 88, the card type.
    EXPECT_THAT(Calls(ReadBytes(path)),
                ElementsAre("FT_ListDevices flags=0x80000000 -> 0 count=1",
                            "FT_Open index=0 -> 0 handle=0x1000",
                            "FT_GetDeviceInfo handle=0x1000 -> 0 type=9 id=0x4036015 "
                            "serial=\"SER\\x221\" description=\"Virtual bridge plate\"",
                            "FT_SetBaudRate handle=0x1000 baud=2000000 -> 0",
                            "FT_SetDataCharacteristics handle=0x1000 word_length=8 stop_bits=0 "
                            "parity=0 -> 0",
                            "FT_Write handle=0x1000 count=4 bytes=0a 08 08 ff -> 0 written=4",
                            "FT_GetQueueStatus handle=0x1000 -> 0 rx_bytes=10",
                            "FT_Read handle=0x1000 count=10 -> 0 returned=10 bytes=0a 00 01 58 "
                            "00 00 01 00 01 ff",
                            "FT_Close handle=0x1000 -> 0", "FT_Close handle=0x1000 -> 1",
                            "FT_Open index=7 -> 2"));
}

// The exception must reach the caller unchanged and still leave its line. The trace is not
// destroyed before the file is read, so this line must have been written at once and not held
// back.
TEST_F(TraceTest, ACallThatRaisesIsTracedAsRaised) {
    const auto path = (folder / "trace.txt").string();
    std::string error;
    auto trace = TracingD2xx::Create(bus, path, error);
    bus.RaiseNext(device, VirtualBridgeCall::Open);
    FtHandle handle = nullptr;
    EXPECT_ANY_THROW(trace->Open(0, &handle));
    EXPECT_THAT(Calls(ReadBytes(path)), ElementsAre("FT_Open index=0 -> raised"));
}

TEST_F(TraceTest, TheFileStopsAtItsLimitWithALastLineSayingSo) {
    const auto path = (folder / "trace.txt").string();
    // Small enough to be reached quickly: each line has at least 20 characters even without its
    // time, so a thousand of them would need more than 20,000 bytes.
    constexpr uint64_t kLimit = 4096;
    std::string error;
    auto trace = TracingD2xx::Create(bus, path, error, kLimit);
    ASSERT_TRUE(trace) << error;
    FtHandle handle = nullptr;
    // Starts at 1 because the single plate sits at index 0: every open fails with status 2, and
    // the lines differ only in their index and time.
    for (int i = 1; i <= 1000; ++i)
        trace->Open(i, &handle); // lines of their own: none folds into the one before
    EXPECT_TRUE(trace->Stopped());
    const std::string text = ReadBytes(path);
    // The closing line has to fit within the limit too, so the trace must stop while there is
    // still room for it. The second check keeps it from stopping much too early.
    EXPECT_LE(text.size(), kLimit);
    EXPECT_GT(text.size(), kLimit - 200);
    const auto lines = Calls(text);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "trace stopped: 4096 bytes reached");
    // The last call before the closing line must be complete, from its name to its status: the
    // limit never cuts a line in two.
    EXPECT_THAT(lines[lines.size() - 2], ::testing::AllOf(::testing::StartsWith("FT_Open index="),
                                                          ::testing::EndsWith(" -> 2")));
    // The count of bytes includes the closing line, so it equals the size of the file.
    EXPECT_EQ(trace->Written(), text.size());
    EXPECT_EQ(TracingD2xx::kDefaultLimit, uint64_t{64} * 1024 * 1024);
}

// The parent folder does not exist and is not created on the way. The caller gets a null pointer
// and a message that names the path.
TEST_F(TraceTest, AFileThatCannotBeCreatedIsAnError) {
    std::string error;
    const auto path = (folder / "missing" / "trace.txt").string();
    EXPECT_FALSE(TracingD2xx::Create(bus, path, error));
    EXPECT_THAT(error, HasSubstr("cannot create the trace file"));
    EXPECT_THAT(error, HasSubstr(path));
}

// Follows one request through its life: it waits while the port is held, strikes the first frame
// after the release, and is then used up.
TEST_F(TraceTest, AnInterruptCutsTheNextFrameShortOnceAndNotWhileHeld) {
    std::atomic<bool> requested{false};
    InterruptibleD2xx port(bus, requested);
    FtHandle handle = nullptr;
    ASSERT_EQ(port.Open(0, &handle), FT_OK);
    const uint8_t frame[] = {21, 255};
    uint32_t written = 0;
    EXPECT_EQ(port.Write(handle, frame, 2, &written), FT_OK);
    // The request arrives while the port is about to be held: the frame in between passes, but the
    // request is not lost.
    requested = true;
    port.Hold(true);
    EXPECT_EQ(port.Write(handle, frame, 2, &written), FT_OK);
    port.Hold(false);
    uint32_t queued = 0;
    EXPECT_EQ(port.GetQueueStatus(handle, &queued), FT_OK) << "only frames are cut short";
    EXPECT_THROW(port.Write(handle, frame, 2, &written), BridgeCallInterrupted);
    EXPECT_TRUE(port.Interrupted());
    // Afterwards the command closes the plate through the same port.
    EXPECT_EQ(port.Write(handle, frame, 2, &written), FT_OK);
    EXPECT_EQ(port.Close(handle), FT_OK);
    // Four writes were tried and three reached the bus: the one before the request, the one while
    // held and the one after the interrupt. The frame cut short never got to the plate.
    size_t writes = 0;
    for (const auto& call : bus.Calls())
        writes += call.call == VirtualBridgeCall::Write;
    EXPECT_EQ(writes, 3u);
}

// The exception runs through the whole road, from a frame write up to the caller. On its way the
// plate must still be closed, or the next user would find it open.
TEST_F(TraceTest, TheRoadInterruptedClosesThePlateThroughClosePlate) {
    std::atomic<bool> requested{false};
    InterruptibleD2xx port(bus, requested);
    RecordingShell shell;
    // The road reaches the bus through the installed ports, so each frame it writes passes the
    // interruptible port first. The ports must be in place before the units are started.
    const ScopedPorts installed({&clock, &shell, &port, nullptr});
    D2XXUnit::Start();
    zgen15::Start();
    // Asked for as the identity block is read in the search: the next frame is StartPlate's.
    class Observer final : public ResetRoadObserver {
    public:
        Observer(std::atomic<bool>& requested, InterruptibleD2xx& port)
            : requested_(requested), port_(port) {}
        // Runs inside the road once the search has its result, so the moment of the request is
        // fixed and does not depend on timing.
        void Searched(const PlateSearch&) override { requested_ = true; }
        void Closing() override {
            ++closings;
            // While the port is held, a request cannot cut the closing frames short and leave the
            // plate open.
            port_.Hold(true);
        }
        int closings = 0;

    private:
        std::atomic<bool>& requested_;
        InterruptibleD2xx& port_;
    } observer(requested, port);
    ResetRequest request;
    request.value = 7;
    EXPECT_THROW(RunResetRoad(request, observer), BridgeCallInterrupted);
    // Closing is reported exactly once, even though the road ends by an exception.
    EXPECT_EQ(observer.closings, 1);
    EXPECT_EQ(ActiveZgen15, nullptr);
    EXPECT_FALSE(bus.IsOpen(device));
    zgen15::Start();
    D2XXUnit::Start();
}

// The window's command and reflash-cli's reset on the same prompt plate (every answer complete
// at the first look at the queue), each through the drop-in library: the same calls with the
// same arguments, statuses and bytes, in the same order; only the times differ.
TEST(CliTraceVersusWindow, ResetSendsExactlyTheWindowsRoad) {
    // Cell 0x10, which is 16, starts at 55 and not at 0, so a 3 found there afterwards can only
    // come from the write.
    const std::string plates = "[plate]\n"
                               "eeprom.0x10 = 55\n"
                               "answer_delay = 0ms\n"
                               "byte_time = 0ns\n";
    // The window's command, in this process, as the window program composes it.
    CliFolder window(plates);
    const auto windowTrace = window.Path("window.trace").string();
    {
        SystemClock clock;
        RecordingShell shell;
        BridgeBackendOptions options;
        // The search for a library is confined to the test's folder: without the system path and
        // libftdi, a library installed on the machine cannot be picked instead. The check of the
        // kind below confirms it.
        options.folder = window.Path("").string();
        options.searchSystemPath = false;
        options.useLibFtdi = false;
        const BridgeBackend bridge = SelectBridgeBackend(options);
        ASSERT_EQ(bridge.kind, BridgeBackendKind::MakerLibrary) << bridge.reasons;
        std::string error;
        // Lives inside the block on purpose: the trace holds back its last line for a run of equal
        // calls and writes it when destroyed, so the file is complete only after the block ends.
        auto trace = TracingD2xx::Create(*bridge.d2xx, windowTrace, error);
        ASSERT_TRUE(trace) << error;
        const ScopedPorts installed({&clock, &shell, trace.get(), nullptr});
        D2XXUnit::Start();
        zgen15::Start();
        FakeView view;
        TfmReflash form(view);
        EXPECT_EQ(form.ResetPlateCell(3), reset_code::kWritten);
        zgen15::Start();
        D2XXUnit::Start();
    }
    EXPECT_THAT(window.Cells16(), ElementsAre(3));

    // A second folder from the same text, so that this run also starts with 55 in the cell and not
    // with the 3 written by the first.
    CliFolder cli(plates);
    const auto cliTrace = cli.Path("cli.trace").string();
    const CliRun run = cli.Run({"reset", "--value", "3", "--trace", cliTrace});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(cli.Cells16(), ElementsAre(3));

    const auto expected = TraceCalls(ReadBytes(windowTrace));
    const auto actual = TraceCalls(ReadBytes(cliTrace));
    // Two empty traces would be equal as well: the comparison means something only when a real
    // road was recorded.
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(actual, expected);
}

// Three searches on one object: a serial that exists, one that does not, and no serial at all. The
// list of bus calls then shows which plates were opened and which were sent frames.
TEST_F(TraceTest, TheSearchBySerialPassesOverTheOtherPlatesAtTheirSerial) {
    VirtualBridgePlateDescription second;
    second.serial = "SECOND";
    const int secondDevice = AttachVirtualBridgePlate(bus, second).device;
    RecordingShell shell;
    const ScopedPorts installed({&clock, &shell, &bus, nullptr});
    D2XXUnit::Start();
    zgen15::Start();
    {
        // In a block of its own, so that the object is gone before the checks below ask whether a
        // plate is still open.
        TZGEN15 plate;
        // The result is the plate's index on the bus: 1 for SECOND, -1 when no serial matches, and
        // 0 for the first plate when any of card type 88 will do.
        EXPECT_EQ(plate.OpenPlateWithSerial(88, "SECOND"), 1);
        EXPECT_EQ(plate.OpenPlateWithSerial(88, "THIRD"), -1);
        EXPECT_EQ(plate.OpenPlate(88), 0);
    }
    // The first plate is only asked who it is, and closed at once.
    std::vector<VirtualBridgeCall> first;
    int secondFrames = 0;
    for (const auto& call : bus.Calls()) {
        // Just the first three calls: the last search does take this plate, and its later calls
        // would not fit the short pattern of a plate passed over.
        if (call.device == device && first.size() < 3)
            first.push_back(call.call);
        if (call.device == secondDevice && call.call == VirtualBridgeCall::Write)
            ++secondFrames;
    }
    EXPECT_THAT(first, ElementsAre(VirtualBridgeCall::Open, VirtualBridgeCall::GetDeviceInfo,
                                   VirtualBridgeCall::Close));
    // One frame over all three searches: the first reads SECOND's identity, the one for THIRD
    // leaves it at its serial, and the last stops at the first plate.
    EXPECT_EQ(secondFrames, 1) << "one identity read of the plate taken";
    EXPECT_FALSE(bus.IsOpen(device));
    EXPECT_FALSE(bus.IsOpen(secondDevice));
    zgen15::Start();
    D2XXUnit::Start();
}

TEST(CliVirtualPlates, TheNewKeysReadAndWriteBack) {
    const auto plates = ParseVirtualBridgePlates("[plate]\n"
                                                 "serial = A1\n"
                                                 "fault = forget cmd=11 at=16\n"
                                                 "interrupt_at_frame = 4\n"
                                                 "[plate]\n"
                                                 "serial = B2\n");
    ASSERT_EQ(plates.size(), 2u);
    EXPECT_EQ(plates[0].serial, "A1");
    EXPECT_EQ(plates[1].serial, "B2");
    // The one line "forget cmd=11 at=16" must give one fault with both its command and its cell.
    ASSERT_EQ(plates[0].faults.size(), 1u);
    EXPECT_EQ(plates[0].faults[0],
              VirtualPlateAnswerFault::Of(VirtualPlateFaultKind::Forget, 11).At(16));
    EXPECT_EQ(plates[0].interruptAtFrame, 4u);
    // A key that is left out stays unset and does not become 0: B2 is never interrupted.
    EXPECT_FALSE(plates[1].interruptAtFrame);
    // Writing and parsing again must give equal descriptions, so a new key has to be handled on
    // both sides.
    EXPECT_EQ(ParseVirtualBridgePlates(WriteVirtualBridgePlates(plates)), plates);
    EXPECT_THROW(ParseVirtualBridgePlates("interrupt_at_frame = -1\n"),
                 VirtualBridgePlateFormatError);
}

// The fault is invisible in the answer, which is what makes a read-back worthwhile. The test
// speaks to the bus directly, without the road.
TEST_F(TraceTest, AForgetfulPlateConfirmsTheWriteAndKeepsNothing) {
    VirtualBridgePlateDescription d;
    d.serial = "FORGET";
    d.linkBaud = 0; // understands the link as it is
    d.faults = {VirtualPlateAnswerFault::Of(VirtualPlateFaultKind::Forget, 11).At(16)};
    const auto attached = AttachVirtualBridgePlate(bus, d);
    FtHandle handle = nullptr;
    ASSERT_EQ(bus.Open(attached.device, &handle), FT_OK);
    // Sends one frame, lets 50 ms pass on the virtual clock and returns just the bytes that
    // arrived. The answer has room for 16 bytes, enough for the three expected here.
    auto exchange = [&](std::vector<uint8_t> frame) {
        uint32_t n = 0;
        bus.Write(handle, frame.data(), static_cast<uint32_t>(frame.size()), &n);
        clock.Advance(std::chrono::milliseconds(50));
        uint8_t answer[16] = {};
        uint32_t queued = 0;
        bus.GetQueueStatus(handle, &queued);
        // Reads as many bytes as are queued; n, which held the number written, now holds the
        // number read.
        bus.Read(handle, answer, queued, &n);
        return std::vector<uint8_t>(answer, answer + n);
    };
    // Command 11 for cell 16 with value 7. The answer 11, 0, 255 is the same one that a write
    // which is kept gets below.
    EXPECT_THAT(exchange({11, 16, 1, 7, 255}), ElementsAre(11, 0, 255));
    EXPECT_EQ(attached.plate->EepromByte(16), 0);
    // Other cells keep what is written.
    EXPECT_THAT(exchange({11, 17, 1, 7, 255}), ElementsAre(11, 0, 255));
    // The fault is bound to cell 16: the same frame for cell 17 stores its 7.
    EXPECT_EQ(attached.plate->EepromByte(17), 7);
}

} // namespace
} // namespace reflash::test
