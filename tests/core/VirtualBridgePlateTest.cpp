/*
 * Drives a simulated bridge plate with command frames over a virtual USB bus and checks the answer
 * bytes, the stored EEPROM and register values and the recorded frames. The fixture's Attach adds
 * a plate, opens it and by default sets the link; Write, Queued and Read then use the open handle,
 * and Exchange chains them around a step of the clock. Bus and tests share that one clock, so an
 * answer shows up only once a test has moved time past its delay. Faults, silence, streaming and
 * unplugging are set in the description or on the plate object.
 */
#include "virtual/VirtualBridgePlate.h"
#include "support/Bytes.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Outcome = VirtualBridgePlateFrame::Outcome;
using Fault = VirtualPlateAnswerFault;
using K = VirtualPlateFaultKind;

// A plate on the bus, opened, at the link the host sets before it talks to an FT-X plate.
// Every exchange goes through the D2XX calls of the bus.
class VirtualBridgePlateTest : public ::testing::Test {
protected:
    // Each call adds a new plate and moves the test over to it.
    void Attach(VirtualBridgePlateDescription description = {}, bool setLink = true) {
        // The previous plate is only closed, not removed, so a test that attaches one plate per
        // case leaves the earlier ones on the bus.
        if (handle_ != nullptr) {
            ASSERT_EQ(bus_.Close(handle_), FT_OK);
        }
        auto attached = AttachVirtualBridgePlate(bus_, description);
        device_ = attached.device;
        plate_ = attached.plate;
        ASSERT_EQ(bus_.Open(device_, &handle_), FT_OK);
        if (setLink)
            SetLink(2'000'000);
    }

    // In D2XX terms this is word length 8, stop bits 0 for one stop bit, and parity 0 for none or
    // 2 for even.
    void SetLink(uint32_t baud, uint8_t parity = 0) {
        ASSERT_EQ(bus_.SetBaudRate(handle_, baud), FT_OK);
        ASSERT_EQ(bus_.SetDataCharacteristics(handle_, 8, 0, parity), FT_OK);
    }

    void Write(const Bytes& bytes) {
        uint32_t written = 0;
        ASSERT_EQ(bus_.Write(handle_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
                  FT_OK);
        ASSERT_EQ(written, bytes.size());
    }

    uint32_t Queued() {
        uint32_t queued = 0;
        EXPECT_EQ(bus_.GetQueueStatus(handle_, &queued), FT_OK);
        return queued;
    }

    // The buffer shrinks to the count the bus reports, so asking for more than is queued gives a
    // shorter result instead of padding.
    Bytes Read(uint32_t toRead) {
        Bytes buffer(toRead);
        uint32_t got = 0;
        EXPECT_EQ(bus_.Read(handle_, buffer.data(), toRead, &got), FT_OK);
        buffer.resize(got);
        return buffer;
    }

    // Writes the frame, lets `wait` of virtual time pass and reads whatever arrived.
    Bytes Exchange(const Bytes& frame, VirtualDuration wait = 20ms) {
        // With the default timing, 1 ms of delay and then 5 us a byte, a ten-byte answer is
        // complete after 1.045 ms, well inside the 20 ms. A missing answer comes back as an empty
        // vector.
        Write(frame);
        clock_.Advance(wait);
        return Read(Queued());
    }

    // The clock has to be declared before the bus, which is built from it; on destruction the bus
    // then goes first.
    VirtualClock clock_;
    VirtualBridgeBus bus_{clock_};
    int device_ = -1;
    std::shared_ptr<VirtualBridgePlate> plate_;
    FtHandle handle_ = nullptr;
};

// This eleven-byte stop gets no answer, unlike the two-byte stop 21, 255.
const Bytes kStandardStop = {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255};

// One plate serves the whole table, so the order of the cases counts: register 1 is read as 0x0020
// before a later case overwrites it with 0x1234. Frames carry the register number plus one, so 13,
// 5, 255 reads register 4.
TEST_F(VirtualBridgePlateTest, AnswersEveryFrameOfTheTableByteForByte) {
    Attach();
    struct Case {
        const char* what;
        Bytes frame;
        Bytes answer;
    };
    // A read is 10, start address, count, 255, and its answer puts the data between 10 and 255.
    // From 254 with a count of 3 it fetches addresses 254, 255 and 0, hence two 0xFF bytes and
    // then the 48 that starts the matrix record.
    const Case cases[] = {
        {"identity block", {10, 8, 8, 255}, {10, 0, 1, 88, 0, 0, 1, 0, 1, 255}},
        {"matrix record", {10, 0, 2, 255}, {10, 48, 48, 255}},
        {"addresses wrap at 256", {10, 254, 3, 255}, {10, 0xFF, 0xFF, 48, 255}},
        {"no bytes", {10, 5, 0, 255}, {10, 255}},
        {"FPGA version (register 4)", {13, 5, 255}, {13, 2, 3, 255}},
        {"firmware version (register 3)", {13, 4, 255}, {13, 1, 20, 255}},
        {"register 0", {13, 1, 255}, {13, 0, 0x10, 255}},
        {"register 1", {13, 2, 255}, {13, 0, 0x20, 255}},
        {"write one EEPROM byte", {11, 16, 1, 7, 255}, {11, 0, 255}},
        {"write a register", {12, 2, 0x12, 0x34, 255}, {12, 0, 255}},
        {"short stop", {21, 255}, {21, 0, 255}},
        {"standard stop", kStandardStop, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Exchange(c.frame), c.answer);
    }
}

TEST_F(VirtualBridgePlateTest, StoresWhatIsWrittenAndReadsItBack) {
    Attach();
    Exchange({11, 16, 1, 7, 255});
    // Code 11 is followed by the start address, the count and that many data bytes, so this fills
    // addresses 30 to 32.
    Exchange({11, 30, 3, 0xA1, 0xA2, 0xA3, 255});
    Exchange({12, 2, 0x12, 0x34, 255}); // register 1

    EXPECT_EQ(plate_->EepromByte(16), 7);
    EXPECT_THAT(Exchange({10, 16, 1, 255}), ElementsAre(10, 7, 255));
    EXPECT_THAT(Exchange({10, 30, 3, 255}), ElementsAre(10, 0xA1, 0xA2, 0xA3, 255));
    EXPECT_THAT(Exchange({13, 2, 255}), ElementsAre(13, 0x12, 0x34, 255));
    // Register values travel high byte first: 0x12, 0x34 becomes 0x1234.
    EXPECT_EQ(plate_->Register(1), 0x1234);
    EXPECT_EQ(plate_->Description().eeprom[16], 7) << "what a write stored is in the description";
}

TEST_F(VirtualBridgePlateTest, ParsesFramesSplitOverWritesAndSeveralInOneWrite) {
    Attach();
    Write({10, 8});
    clock_.Advance(20ms);
    EXPECT_EQ(Queued(), 0u) << "half a frame is no command";
    Write({8, 255, 13});
    Write({5, 255, 21, 255});
    // Put together, the three writes hold a read, a register read and a short stop; their answers
    // of 10, 4 and 3 bytes come in the order of the commands.
    clock_.Advance(20ms);
    EXPECT_THAT(Read(Queued()),
                ElementsAre(10, 0, 1, 88, 0, 0, 1, 0, 1, 255, 13, 2, 3, 255, 21, 0, 255));
}

TEST_F(VirtualBridgePlateTest, SkipsUnknownBytesAndBrokenFramesUpToThe255) {
    Attach();
    // An unknown code, a lone 255, a register read whose closing byte is wrong (skipped with
    // what follows up to the next 255), then a good frame.
    EXPECT_THAT(Exchange({0x42, 1, 2, 255, 255, 13, 5, 0, 7, 255, 13, 5, 255}),
                ElementsAre(13, 2, 3, 255));
    // Skipped input is recorded too, one entry up to and including each 255, so the four closing
    // bytes give four entries although only the last was answered.
    const auto frames = plate_->Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_THAT(frames[0].bytes, ElementsAre(0x42, 1, 2, 255));
    EXPECT_EQ(frames[0].outcome, Outcome::Ignored);
    EXPECT_THAT(frames[1].bytes, ElementsAre(255));
    EXPECT_EQ(frames[1].outcome, Outcome::Ignored);
    EXPECT_THAT(frames[2].bytes, ElementsAre(13, 5, 0, 7, 255));
    EXPECT_EQ(frames[2].outcome, Outcome::Ignored);
    EXPECT_THAT(frames[3].bytes, ElementsAre(13, 5, 255));
    EXPECT_EQ(frames[3].outcome, Outcome::Answered);
    EXPECT_THAT(frames[3].answer, ElementsAre(13, 2, 3, 255));

    // A write frame that is cut short by the next frame is no write.
    Exchange({11, 16, 1, 13, 5, 255});
    // Read as a one-byte write, the frame has 13 as its data and 5 where the closing 255 belongs,
    // so address 16 keeps its initial 0.
    EXPECT_EQ(plate_->EepromByte(16), 0);
}

TEST_F(VirtualBridgePlateTest, AnFtxPlateListensOnlyAt2MbaudEightNOne) {
    Attach({}, /*setLink=*/false);
    EXPECT_TRUE(Exchange({10, 8, 8, 255}).empty()) << "a new chip runs at 9600 baud";
    EXPECT_EQ(plate_->Frames().back().outcome, Outcome::Garbled);

    SetLink(2'000'000, /*parity=*/2);
    EXPECT_TRUE(Exchange({13, 5, 255}).empty()) << "even parity";

    SetLink(2'000'000);
    EXPECT_THAT(Exchange({13, 5, 255}), ElementsAre(13, 2, 3, 255));

    // A link change drops the frame half received.
    Write({13});
    // Setting the link clears the partial frame even when the values stay the same. If the 13
    // stayed, the plate would see 13, 13, 4, 255, with 4 in the place of the closing byte, and
    // would not answer.
    SetLink(2'000'000);
    EXPECT_THAT(Exchange({13, 4, 255}), ElementsAre(13, 1, 20, 255));
}

TEST_F(VirtualBridgePlateTest, AnFt232hPlateAnswersAtTheLinkItFinds) {
    auto description = MakeVirtualBridgePlate(88);
    // The link is not set in this test: a 232H plate answers at the chip's starting link, where an
    // FT-X plate records the frame as garbled.
    description.chipType = FT_DEVICE_232H;
    Attach(description, /*setLink=*/false);
    EXPECT_THAT(Exchange({13, 5, 255}), ElementsAre(13, 2, 3, 255));
}

TEST_F(VirtualBridgePlateTest, AnswerBytesArriveByVirtualTime) {
    VirtualBridgePlateDescription d;
    // Byte k of the answers, counted from 0, is due at t0 + 2 ms + k * 5 us, and it counts as
    // arrived at exactly that time.
    d.answerDelay = 2ms;
    d.byteTime = 5us;
    Attach(d);
    const VirtualDuration t0 = clock_.Now();
    Write({10, 8, 8, 255, 13, 5, 255});

    clock_.AdvanceTo(t0 + 2ms - 1ns);
    EXPECT_EQ(Queued(), 0u);
    clock_.AdvanceTo(t0 + 2ms);
    EXPECT_EQ(Queued(), 1u);
    // Bytes 0 to 4 are due by now, so four byte times give five bytes.
    clock_.AdvanceTo(t0 + 2ms + 4 * 5us);
    EXPECT_EQ(Queued(), 5u);
    clock_.AdvanceTo(t0 + 2ms + 9 * 5us);
    EXPECT_EQ(Queued(), 10u) << "the read's 10 bytes";
    // The register answer waits for the line: it follows one byte time after the read's last.
    clock_.AdvanceTo(t0 + 2ms + 10 * 5us - 1ns);
    EXPECT_EQ(Queued(), 10u);
    // The register answer takes places 10 to 13, so the last of the 14 bytes is due 2.065 ms after
    // t0.
    clock_.AdvanceTo(t0 + 2ms + 13 * 5us);
    EXPECT_EQ(Queued(), 14u);
}

TEST_F(VirtualBridgePlateTest, OneByteEveryHundredMilliseconds) {
    VirtualBridgePlateDescription d;
    d.byteTime = 100ms;
    Attach(d);
    const VirtualDuration t0 = clock_.Now();
    Write({13, 5, 255});
    for (uint32_t k = 0; k < 4; ++k) {
        // The 1 ms in the due time is the default answer delay. For k = 0 this target is t0
        // itself, so time does not move and the queue is still empty.
        clock_.AdvanceTo(t0 + 1ms + k * 100ms - 1ms);
        EXPECT_EQ(Queued(), k);
        clock_.AdvanceTo(t0 + 1ms + k * 100ms);
        EXPECT_EQ(Queued(), k + 1);
    }
    EXPECT_THAT(Read(4), ElementsAre(13, 2, 3, 255));
}

TEST_F(VirtualBridgePlateTest, ASilentPlateDoesNothing) {
    Attach();
    // Falling silent mid-answer and mid-stream: what has arrived stays, nothing more comes.
    plate_->StartStreaming({Bytes(100, 1), true, 0, 10us});
    Write({10, 8, 8, 255}); // the stream's first byte arrives; the answer is on its way
    plate_->SetSilent(true);
    clock_.Advance(20ms);
    EXPECT_THAT(Read(Queued()), ElementsAre(1));

    EXPECT_TRUE(Exchange({11, 16, 1, 7, 255}).empty());
    EXPECT_TRUE(Exchange({10, 8, 8, 255}).empty());
    EXPECT_EQ(plate_->EepromByte(16), 0) << "a dead plate stores nothing";
    // Frames sent to a silent plate are still recorded, under an outcome of their own.
    EXPECT_EQ(plate_->Frames().back().outcome, Outcome::Silenced);

    plate_->SetSilent(false);
    // The exact match also shows that neither the stream nor the unanswered commands resume when
    // the plate speaks again.
    EXPECT_THAT(Exchange({13, 5, 255}), ElementsAre(13, 2, 3, 255));
}

TEST_F(VirtualBridgePlateTest, FallsSilentAtAGivenTimeEvenMidAnswer) {
    Attach();
    const VirtualDuration t0 = clock_.Now();
    // The answer's bytes are due at t0 + 1 ms, + 5 us, + 10 us, ...: three come before.
    plate_->SetSilentFrom(t0 + 1ms + 12us);
    // Exchange crosses the silent time in a single 20 ms step, so the cut depends on when each
    // byte is due and not on when the queue is looked at: the byte at 10 us is before the limit of
    // 12 us, the one at 15 us after it.
    EXPECT_THAT(Exchange({10, 8, 8, 255}), ElementsAre(10, 0, 1));
    EXPECT_TRUE(Exchange({13, 5, 255}).empty());
}

TEST_F(VirtualBridgePlateTest, AnswerFaults) {
    struct Case {
        const char* what;
        VirtualPlateAnswerFault fault;
        Bytes frame;
        Bytes answer;
    };
    const Bytes identity = {10, 8, 8, 255};
    // A fault is chosen by kind and command code, and At narrows it to one start address. Count
    // means copies for Trailing, where one 0xAA becomes two, but the length that is kept for
    // Truncate, where 4 leaves 10, 0, 1, 88.
    const Case cases[] = {
        {"wrong first byte", Fault::Of(K::FirstByte, 13).Bytes({0}), {13, 5, 255}, {0, 2, 3, 255}},
        {"wrong last byte", Fault::Of(K::LastByte, 13).Bytes({0}), {13, 5, 255}, {13, 2, 3, 0}},
        {"three leading bytes: 13 for an 8-byte read",
         Fault::Of(K::Leading, 10).Bytes({1, 2, 3}),
         identity,
         {1, 2, 3, 10, 0, 1, 88, 0, 0, 1, 0, 1, 255}},
        {"trailing bytes",
         Fault::Of(K::Trailing, 21).Bytes({0xAA}).Count(2),
         {21, 255},
         {21, 0, 255, 0xAA, 0xAA}},
        {"short answer", Fault::Of(K::Truncate, 10).Count(4), identity, {10, 0, 1, 88}},
        {"silent for one address only", Fault::Of(K::Silent, 10).At(8), identity, {}},
        {"other addresses still answer",
         Fault::Of(K::Silent, 10).At(8),
         {10, 0, 2, 255},
         {10, 48, 48, 255}},
        {"only the frames of its command",
         Fault::Of(K::Silent, 13),
         identity,
         {10, 0, 1, 88, 0, 0, 1, 0, 1, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new description and plate, so no fault or stored byte carries over from
        // the case before.
        VirtualBridgePlateDescription d;
        d.faults = {c.fault};
        Attach(d);
        EXPECT_EQ(Exchange(c.frame), c.answer);
    }
}

TEST_F(VirtualBridgePlateTest, ARefusedWriteAnswersItsStatusAndStoresNothing) {
    VirtualBridgePlateDescription d;
    // The 5 takes the place of the status 0 in the answer, and the write itself must not happen
    // either.
    d.faults = {Fault::Of(K::Status, 11).Times(1).Bytes({5})};
    Attach(d);
    EXPECT_THAT(Exchange({11, 16, 1, 7, 255}), ElementsAre(11, 5, 255));
    EXPECT_EQ(plate_->EepromByte(16), 0);
    // times = 1: the next write goes through.
    EXPECT_THAT(Exchange({11, 16, 1, 7, 255}), ElementsAre(11, 0, 255));
    EXPECT_EQ(plate_->EepromByte(16), 7);
}

TEST_F(VirtualBridgePlateTest, AFaultSkipsAndCountsOnlyTheFramesItMatches) {
    // The matrix record stays unreadable for two reads after the first, while other reads
    // answer in between: what a retrying host meets.
    VirtualBridgePlateDescription d;
    // Skip and Times count matching frames only. Matrix read 1 is let through, reads 2 and 3 are
    // swallowed and read 4 answers again; the identity read in between starts at address 8, so it
    // uses up neither count. A full answer is 10 bytes: the code, eight data bytes and 255.
    d.faults = {Fault::Of(K::Silent, 10).At(0).Skip(1).Times(2)};
    Attach(d);
    const Bytes matrix = {10, 0, 8, 255};
    EXPECT_EQ(Exchange(matrix).size(), 10u);
    EXPECT_TRUE(Exchange(matrix).empty());
    EXPECT_EQ(Exchange({10, 8, 8, 255}).size(), 10u);
    EXPECT_TRUE(Exchange(matrix).empty());
    EXPECT_EQ(Exchange(matrix).size(), 10u);
}

TEST_F(VirtualBridgePlateTest, MoreThan65536BytesQueued) {
    VirtualBridgePlateDescription d;
    // With no time per byte the whole answer is due together after the 1 ms delay, so 2 ms are
    // enough for 4 + 70,000 bytes.
    d.byteTime = 0ns;
    d.faults = {Fault::Of(K::Trailing, 13).Bytes({0x55}).Count(70'000)};
    Attach(d);
    Write({13, 5, 255});
    clock_.Advance(2ms);
    EXPECT_EQ(Queued(), 70'004u);
    const Bytes first = Read(65'536);
    EXPECT_THAT(Bytes(first.begin(), first.begin() + 5), ElementsAre(13, 2, 3, 255, 0x55));
    EXPECT_EQ(Queued(), 70'004u - 65'536u);
}

TEST_F(VirtualBridgePlateTest, UnplugAfterCallsGoesToTheBusAndAReplugPowersUpAfresh) {
    VirtualBridgePlateDescription d;
    // The link costs two calls (baud rate, data characteristics) and an exchange three (write,
    // queue status, read), so the seventh call is the write of the register read. That write still
    // succeeds; the plug is pulled after it.
    d.unplugAfterCalls = 1 + 2 + 3 + 1; // the open, the link, an exchange, one more write
    Attach(d);
    Exchange({11, 16, 1, 9, 255});
    Write({13, 5, 255}); // its answer is on its way when the plug is pulled
    EXPECT_FALSE(bus_.IsAttached(device_));
    // Differs from the description's 0x0010, so the last check can tell a fresh power-up from
    // registers that were kept.
    plate_->SetRegister(0, 0xBEEF);

    bus_.Replug(device_);
    ASSERT_EQ(bus_.Open(device_, &handle_), FT_OK);
    SetLink(2'000'000);
    EXPECT_EQ(plate_->EepromByte(16), 9) << "the EEPROM keeps what was written";
    // The match is exact, so the answer that was under way at the unplugging must not show up
    // after the replug.
    EXPECT_THAT(Exchange({13, 1, 255}), ElementsAre(13, 0, 0x10, 255))
        << "registers start from the description";
}

TEST_F(VirtualBridgePlateTest, StreamsItsMeasurementWithTheEndMarkerByVirtualTime) {
    Attach();
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    // The fields are the data, whether three 255 bytes follow as end marker, the number of repeats
    // with 0 for endless, and the time per byte. The data runs from 0 to 250 and so holds no 255
    // of its own.
    plate_->StartStreaming({data, true, 1, 10us});
    EXPECT_EQ(Queued(), 1u) << "the first byte comes at the first look";
    // Stream time counts from the first look, so 1 ms at 10 us a byte adds 100 bytes to the first
    // one.
    clock_.Advance(1ms);
    EXPECT_EQ(Queued(), 101u);
    clock_.Advance(10ms);
    Bytes got = Read(Queued());
    ASSERT_EQ(got.size(), 303u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_THAT(Bytes(got.end() - 3, got.end()), ElementsAre(255, 255, 255));
    EXPECT_FALSE(plate_->Streaming());
    clock_.Advance(1s);
    EXPECT_EQ(Queued(), 0u) << "silence after the frame";
}

TEST_F(VirtualBridgePlateTest, StopFramesEndTheStream) {
    Attach();
    const Bytes frame(1000, 0x11);
    for (const Bytes& stop : {Bytes{21, 255}, kStandardStop}) {
        SCOPED_TRACE(stop.size());
        plate_->StartStreaming({frame, true, 0, 10us}); // endless
        // This look brings the first byte, so 101 bytes are due 1 ms later, well short of the
        // 1,000 after which the end marker comes.
        Queued();
        clock_.Advance(1ms);
        Write(stop);
        EXPECT_FALSE(plate_->Streaming());
        clock_.Advance(1s);
        Bytes got = Read(Queued());
        ASSERT_GE(got.size(), 101u);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 101), Bytes(101, 0x11));
        // Whatever follows the 101 stream bytes must be the stop's own answer, so a stream byte
        // sent after the stop fails here as well.
        const Bytes answer(got.begin() + 101, got.end());
        const Bytes wanted = stop[0] == 21 ? Bytes{21, 0, 255} : Bytes{};
        EXPECT_EQ(answer, wanted);
    }
}

TEST_F(VirtualBridgePlateTest, AFloodIsReadInSeveralPassesWithNothingLost) {
    Attach();
    Bytes data(100'000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 % 253);
    plate_->StartStreaming({data, true, 1, 0ns});
    EXPECT_EQ(Queued(), 100'003u);
    Bytes got = Read(65'536);
    EXPECT_EQ(Queued(), 100'003u - 65'536u);
    // Asks for more than the 34,467 bytes left and gets just those.
    const Bytes rest = Read(65'536);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 100'003u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

TEST_F(VirtualBridgePlateTest, StreamBytesThrownAwayAreLostAndTheQueueIsBounded) {
    Attach();
    plate_->StartStreaming({Bytes(50, 1), false, 0, 10us});
    Queued();
    // A hundred bytes fall due here without a look at the queue; the purge has to count them as
    // arrived and drop them, or the next query would deliver them late.
    clock_.Advance(1ms);
    ASSERT_EQ(bus_.Purge(handle_, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(Queued(), 0u) << "produced before the purge, purged with the queue";
    clock_.Advance(100us);
    EXPECT_EQ(Queued(), 10u);
    ASSERT_EQ(bus_.Close(handle_), FT_OK);
    // The stream runs on while the device is closed. The bytes of this 1 ms are dropped, and after
    // the reopening 100 us bring 10 bytes as before.
    clock_.Advance(1ms);
    ASSERT_EQ(bus_.Open(device_, &handle_), FT_OK);
    EXPECT_EQ(Queued(), 0u) << "sent while the device was closed: gone";
    clock_.Advance(100us);
    EXPECT_EQ(Queued(), 10u);

    // An endless flood fills the queue up to its bound and no further.
    plate_->StartStreaming({Bytes(50, 2), false, 0, 0ns});
    // With no time per byte an endless stream has no last byte to stop at, so only the limit ends
    // the filling.
    EXPECT_EQ(Queued(), VirtualBridgePlate::kQueueLimit);
    clock_.Advance(1s);
    EXPECT_EQ(Queued(), VirtualBridgePlate::kQueueLimit);
}

TEST_F(VirtualBridgePlateTest, ObserverSeesEachFrameAndAFilterMayRewriteTheAnswer) {
    Attach();
    std::vector<std::pair<Bytes, uint8_t>> seen;
    // The observer runs after the frame has taken effect: during the write of 4 to address 16 it
    // already reads 4 there.
    plate_->SetFrameObserver([&](const VirtualBridgePlateFrame& frame) {
        seen.emplace_back(frame.bytes, plate_->EepromByte(16)); // may call the plate
    });
    // The filter changes the answer in place; a frame it leaves alone keeps its own, so the write
    // still answers 11, 0, 255. The frame record holds the answer after filtering.
    plate_->SetAnswerFilter([](const VirtualBridgePlateFrame& frame, Bytes& answer) {
        if (frame.bytes[0] == 13)
            answer = {1, 2};
    });
    Write({11, 16, 1, 4, 255, 13, 5, 255});
    clock_.Advance(20ms);
    EXPECT_THAT(Read(Queued()), ElementsAre(11, 0, 255, 1, 2));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_THAT(seen[0].first, ElementsAre(11, 16, 1, 4, 255));
    EXPECT_EQ(seen[0].second, 4);
    EXPECT_THAT(plate_->Frames()[1].answer, ElementsAre(1, 2));
}

TEST(VirtualBridgePlateDescriptionTest, MakesPlatesWithTheMatrixWhereTheirCardTypeReadsIt) {
    // The arguments are card type, rows and columns. Type 89 has rows and columns at addresses 0
    // and 1, type 15 at 28 and 29, where 0 and 1 stay 0xFF.
    const auto y = MakeVirtualBridgePlate(89, 40, 75);
    EXPECT_EQ(y.CardType(), 89);
    EXPECT_THAT(Bytes(y.eeprom.begin(), y.eeprom.begin() + 2), ElementsAre(40, 75));
    const auto old = MakeVirtualBridgePlate(15, 32, 64);
    EXPECT_THAT(Bytes(old.eeprom.begin(), old.eeprom.begin() + 2), ElementsAre(0xFF, 0xFF));
    EXPECT_THAT(Bytes(old.eeprom.begin() + 28, old.eeprom.begin() + 30), ElementsAre(32, 64));
}

} // namespace
} // namespace reflash
