// The command frames of a bridge plate: bytes sent, answers checked, the answer wait and the
// drain, against a plate that answers from a script.
#include "Zgen15Fixture.h"

#include "bridge/PlateProtocol.h"

#include <algorithm>
#include <cstring>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using protocol::kAnswerMisaligned;
using test::Bytes;
using test::ScriptedPlate;

// Checks TZGEN15's command exchanges one at a time against a scripted plate on a virtual bus and
// clock. Each exchange writes a frame closed by 255, then waits until ExpectedAnswerLength bytes
// are queued or the silence allowance runs out, and judges the outcome: -1 stands for a frame not
// fully written, -2 for too few bytes, -3 for an answer with wrong contents. The cases in a table
// share the fixture's bus, shell, clock and plate, so each one restarts the D2XX module, adds and
// opens its own device, and closes and unplugs it at the end.
class Zgen15FrameTest : public test::Zgen15Fixture {};

// The answer to an 8-byte read is 10 bytes long: the command code 10, the data, then 255. The
// caller gets the 8 data bytes without the two around them.
TEST_F(Zgen15FrameTest, ReadEepromSendsItsFramePausesAndCopiesTheDataOnly) {
    OpenScriptedDevice();
    plate->answers.push_back({{10, 1, 2, 3, 4, 5, 6, 7, 8, 255}, 1ms, 5us});
    TZGEN15 z;
    uint8_t buffer[16];
    // The 0xAA fill makes a write past the 8 requested bytes visible in the second half of the
    // buffer.
    std::memset(buffer, 0xAA, sizeof(buffer));

    EXPECT_EQ(z.ReadEeprom(8, 8, buffer), 8);

    EXPECT_EQ(bus.Written(0), Bytes({10, 8, 8, 255}));
    EXPECT_EQ(z.ExpectedAnswerLength, 10);
    EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(buffer + 8, buffer + 16), Bytes(8, 0xAA));
    // This is the pause between the frame and the wait for its answer. The wait itself adds no
    // sleep to the log.
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>({200}));
    // The link is drained first (a queue query before the write), and exactly the 10 bytes of
    // the answer are read.
    const auto calls = bus.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].call, VirtualBridgeCall::GetQueueStatus);
    EXPECT_EQ(calls[1].call, VirtualBridgeCall::Write);
    const auto reads = CallsOf(VirtualBridgeCall::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args, std::vector<uint32_t>({10}));
    EXPECT_EQ(z.AnswerTimeoutMs, 150u);
    EXPECT_TRUE(shell.DebugLines().empty());
}

// ReadEeprom uses its own 450 ms allowance and then puts the member back. With 50 left in force
// the 440 ms case would fail, and with more than 460 the other would pass.
TEST_F(Zgen15FrameTest, ReadEepromWaitsWith450MsOfSilenceWhateverTheMemberHolds) {
    // The wait starts after the 200 ms pause; the first byte comes `delay` after the frame.
    const struct {
        std::chrono::milliseconds delay;
        int32_t result;
    } cases[] = {{200ms + 440ms, 8}, {200ms + 460ms, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay.count());
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        plate->answers = {{{10, 1, 2, 3, 4, 5, 6, 7, 8, 255}, c.delay}};
        TZGEN15 z;
        z.AnswerTimeoutMs = 50;
        uint8_t buffer[16] = {};
        EXPECT_EQ(z.ReadEeprom(8, 8, buffer), c.result);
        EXPECT_EQ(z.AnswerTimeoutMs, 50u);
        BridgeClose();
        bus.Unplug(device);
    }
}

// The three failure results share two duties: the caller's buffer stays untouched and
// AnswerTimeoutMs gets its value back, whichever exit is taken. A refused frame returns -1 without
// a log line, while a short or wrong answer logs what arrived.
TEST_F(Zgen15FrameTest, ReadEepromFailuresLogAndKeepTheAllowance) {
    enum class Fault { None, Unplug, RefuseWrite };
    const struct {
        const char* name;
        Bytes answer;
        std::chrono::milliseconds delay;
        Fault fault;
        int32_t result;
        // Expected log, byte for byte. The \xE7 in the texts is one Latin-1 byte, a c with
        // cedilla, and the escape ends there because u is not a hex digit.
        std::vector<std::string> lines;
    } cases[] = {
        {"wrong first byte",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 255},
         1ms,
         Fault::None,
         -3,
         {"Read_Eeprom: err trame reponse.  0-1-2-3-4-5-6-7-8-255-"}},
        {"short answer",
         {10, 1, 2},
         1ms,
         Fault::None,
         -2,
         {"Read_Eeprom: err nb octet re\xE7u 3/10"}},
        {"no answer", {}, 1ms, Fault::None, -2, {"Read_Eeprom: err nb octet re\xE7u 0/10"}},
        {"unplugged after the frame",
         {10, 1, 2, 3, 4, 5, 6, 7, 8, 255},
         1ms,
         Fault::Unplug,
         -2,
         {"usb dev no present", "Read_Eeprom: err nb octet re\xE7u -1/10"}},
        {"frame refused", {10, 1, 2, 3, 4, 5, 6, 7, 8, 255}, 1ms, Fault::RefuseWrite, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D2XXUnit::Start();
        BridgeErrorDialogs = false;
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        // The script outlives a case, so it is emptied first; otherwise the case with no answer
        // could get one left from the case before.
        plate->answers.clear();
        if (!c.answer.empty())
            plate->answers.push_back({c.answer, c.delay});
        // With these two calls spent, the frame has gone out and the device is missing when the
        // answer is awaited. The wait then reports -1 bytes, which is below 10 and so gives -2.
        if (c.fault == Fault::Unplug)
            bus.UnplugAfterCalls(device, 2); // the drain's queue query, then the write
        // Three of the frame's four bytes get through, which counts as a failed write.
        if (c.fault == Fault::RefuseWrite)
            bus.LimitWrite(device, 3);
        shell.ClearDebugLines();
        TZGEN15 z;
        // 321 differs from both the 150 of a new object and the 450 used during the read, so
        // finding it afterwards proves that the value was put back.
        z.AnswerTimeoutMs = 321;
        uint8_t buffer[16] = {};

        EXPECT_EQ(z.ReadEeprom(8, 8, buffer), c.result);

        EXPECT_EQ(shell.DebugLines(), c.lines);
        EXPECT_EQ(z.AnswerTimeoutMs, 321u);
        EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0)); // nothing copied
        BridgeClose();
        bus.Unplug(device);
    }
}

// A 10-byte answer with exactly 13 bytes queued is taken as three stray bytes in front. Ten bytes
// are read, then offsets 3 to 11 move down to 0 to 8 and offset 9 keeps its byte. In the second
// case 10,10,10,0,1,2,3,4,5,6 followed by zeros becomes 0,1,2,3,4,5,6,0,0,6, as the dump shows.
TEST_F(Zgen15FrameTest, ThirteenQueuedBytesDropThreeLeadingBytesAfterReadingTen) {
    const struct {
        const char* name;
        Bytes answer;
        int32_t result;
        Bytes data;
        std::vector<std::string> lines;
    } cases[] = {
        // What stood at offsets 10 and 11 (cleared by the drain) moves into the data.
        {"good answer behind three bytes",
         {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255},
         8,
         {11, 12, 13, 14, 15, 16, 0, 0},
         {}},
        // The first byte is tested after the move, not as it was read.
        {"bad answer behind three bytes of 10",
         {10, 10, 10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 255},
         -3,
         Bytes(8, 0),
         {"Read_Eeprom: err trame reponse.  0-1-2-3-4-5-6-0-0-6-0-0-0-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        bus.ClearCalls();
        shell.ClearDebugLines();
        // Without delay or pace the wait sees 13 bytes at its first look. Bytes trickling in would
        // let it end at 10, and the move would not be tried.
        plate->answers = {{c.answer}}; // all 13 bytes at once
        TZGEN15 z;
        uint8_t buffer[16] = {};

        EXPECT_EQ(z.ReadEeprom(8, 8, buffer), c.result);

        EXPECT_EQ(Bytes(buffer, buffer + 8), c.data);
        EXPECT_EQ(shell.DebugLines(), c.lines);
        const auto reads = CallsOf(VirtualBridgeCall::Read);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].args, std::vector<uint32_t>({10}));
        EXPECT_EQ(bus.Arrived(device), 3u); // the rest stays queued
        BridgeClose();
        bus.Unplug(device);
    }
}

// The move is keyed on exactly 13 queued bytes: with 14 or more (a good answer followed by
// stray bytes, or three leading bytes and more behind) nothing moves, whatever the bytes.
TEST_F(Zgen15FrameTest, FourteenOrMoreQueuedBytesMoveNothing) {
    const Bytes good = {10, 1, 2, 3, 4, 5, 6, 7, 8, 255};
    // Stray bytes count up from 0x60, so the longest run, 22 bytes, ends at 0x75 and holds neither
    // the command code 10 nor the marker 255.
    auto followedBy = [](Bytes bytes, std::size_t extra) {
        for (std::size_t i = 0; i < extra; ++i)
            bytes.push_back(static_cast<uint8_t>(0x60 + i));
        return bytes;
    };
    const struct {
        const char* name;
        Bytes answer;
        int32_t result;
        Bytes data;
        std::vector<std::string> lines;
    } cases[] = {
        {"good answer and 4 stray bytes", followedBy(good, 4), 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
        {"good answer and 5 stray bytes", followedBy(good, 5), 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
        {"good answer and 22 stray bytes", followedBy(good, 22), 8, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
        // Three leading bytes as in the 13-byte case, and one more byte at the end: not moved,
        // so the first byte read is tested and the dump shows the 14 bytes counted.
        {"good answer behind three bytes, and one more",
         {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255, 0},
         -3,
         Bytes(8, 0),
         {"Read_Eeprom: err trame reponse.  1-2-3-10-11-12-13-14-15-16-0-0-0-0-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        bus.ClearCalls();
        shell.ClearDebugLines();
        plate->answers = {{c.answer}}; // all at once
        TZGEN15 z;
        uint8_t buffer[16] = {};

        // The read still takes 10 bytes, whatever the queue holds. In the last case the first of
        // them is 1 instead of 10, hence -3, and the dump runs to the 14 queued bytes, its last
        // four being zeros from the cleared buffer.
        EXPECT_EQ(z.ReadEeprom(8, 8, buffer), c.result);

        EXPECT_EQ(Bytes(buffer, buffer + 8), c.data);
        EXPECT_EQ(shell.DebugLines(), c.lines);
        const auto reads = CallsOf(VirtualBridgeCall::Read);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].args, std::vector<uint32_t>({10}));
        EXPECT_EQ(bus.Arrived(device), c.answer.size() - 10); // the rest stays queued
        BridgeClose();
        bus.Unplug(device);
    }
}

// 13 bytes are also exactly the answer to an 11-byte read: that answer is taken as it stands
// (moving it would put a data byte where the command code is looked for).
TEST_F(Zgen15FrameTest, AnElevenByteReadTakesItsThirteenByteAnswerUnmoved) {
    const int device = bus.AddDevice({}, plate);
    ASSERT_EQ(BridgeOpen(0), 0);
    plate->answers = {{{10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255}}};
    TZGEN15 z;
    uint8_t buffer[16] = {};

    // The expected length here is 11 + 2 = 13, so the count alone does not mean three bytes too
    // many. Moved by three, the buffer would start with 3 instead of 10 and the read would fail.
    EXPECT_EQ(z.ReadEeprom(0, 11, buffer), 11);

    EXPECT_EQ(Bytes(buffer, buffer + 11), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(shell.DebugLines().empty());
    BridgeClose();
    bus.Unplug(device);
}

// The whole-answer read takes only exactly 10, the bytes and 255 with nothing more queued, as
// the wait saw it; the exchange and its log lines are ReadEeprom's.
TEST_F(Zgen15FrameTest, ReadEepromWholeRefusesWhatReadEepromWouldTakeForData) {
    const Bytes good = {10, 1, 2, 3, 4, 5, 6, 7, 8, 255};
    auto followedBy = [](Bytes bytes, uint8_t extra) {
        bytes.push_back(extra);
        return bytes;
    };
    const struct {
        const char* name;
        Bytes answer;
        int32_t read;  // ReadEeprom's result for the same answer
        int32_t whole; // ReadEepromWhole's
    } cases[] = {
        {"whole", good, 8, 8},
        {"a stray byte after it", followedBy(good, 9), 8, kAnswerMisaligned},
        {"not closed by 255", {10, 1, 2, 3, 4, 5, 6, 7, 8, 0}, 8, kAnswerMisaligned},
        {"three bytes late", {1, 2, 3, 10, 1, 2, 3, 4, 5, 6, 7, 8, 255}, 8, kAnswerMisaligned},
        {"short", {10, 1, 2}, -2, -2},
        {"misframed", {0, 1, 2, 3, 4, 5, 6, 7, 8, 255}, -3, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<VirtualBridgeCallRecord>> calls;
        std::vector<std::vector<std::string>> lines;
        for (const bool whole : {false, true}) {
            D2XXUnit::Start();
            const int device = bus.AddDevice({}, plate);
            ASSERT_EQ(BridgeOpen(0), 0);
            bus.ClearCalls();
            shell.ClearDebugLines();
            plate->answers = {{c.answer}};
            TZGEN15 z;
            uint8_t buffer[8] = {};

            EXPECT_EQ(whole ? z.ReadEepromWhole(8, 8, buffer) : z.ReadEeprom(8, 8, buffer),
                      whole ? c.whole : c.read);

            calls.push_back(bus.Calls());
            lines.push_back(shell.DebugLines());
            BridgeClose();
            bus.Unplug(device);
        }
        ASSERT_EQ(calls[0].size(), calls[1].size());
        for (size_t i = 0; i < calls[0].size(); ++i) {
            EXPECT_EQ(calls[0][i].call, calls[1][i].call);
            EXPECT_EQ(calls[0][i].args, calls[1][i].args);
            EXPECT_EQ(calls[0][i].data, calls[1][i].data);
        }
        EXPECT_EQ(lines[0], lines[1]);
    }
}

// The allowance limits the gap between bytes, not the whole answer: at 149 ms per byte the
// exchange lasts 4 x 149 = 596 ms and still succeeds. At 160 ms the first gap already exceeds 150.
// The value 519 is 2 x 256 + 7, high byte first.
TEST_F(Zgen15FrameTest, TheSilenceAllowanceStartsAgainWithEveryByte) {
    // An answer of 4 bytes, one byte per `pace`, against the 150 ms allowance.
    const struct {
        std::chrono::milliseconds pace;
        int32_t result;
    } cases[] = {{100ms, 519}, {149ms, 519}, {160ms, -2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pace.count());
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        plate->answers = {{{13, 2, 7, 255}, c.pace, c.pace}};
        TZGEN15 z;
        const VirtualDuration start = clock.Now();

        EXPECT_EQ(z.ReadRegister(4), c.result);

        // A successful read cannot end before its fourth byte has arrived; a failed one stops
        // earlier, so it has no such lower bound.
        if (c.result > 0) {
            EXPECT_GE(MsSince(start), 4.0 * static_cast<double>(c.pace.count()));
        }
        BridgeClose();
        bus.Unplug(device);
    }
}

TEST_F(Zgen15FrameTest, NoAnswerEndsTheWaitALittleAfterTheAllowance) {
    // A 32-bit millisecond tick count starts again at 0 here. The 64-bit literal is needed because
    // shifting a 32-bit 1 by 32 places is undefined.
    const VirtualDuration wrap = std::chrono::milliseconds(int64_t{1} << 32);
    const struct {
        const char* name;
        VirtualDuration start;
        uint32_t allowance;
    } cases[] = {
        {"150 ms", 0ms, 150},
        {"450 ms", 0ms, 450},
        // The deadline passes 2^32 ms while the tick count has not yet wrapped.
        {"across the tick count's wrap", wrap - 50ms, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.AdvanceTo(c.start);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        TZGEN15 z;
        z.AnswerTimeoutMs = c.allowance;
        // WaitAnswer takes its target from this member, which the exchange methods set for
        // themselves. Called directly with 0 it would have nothing to wait for and end at once.
        z.ExpectedAnswerLength = 4;
        const int pumpsBefore = shell.ProcessMessagesCalls();
        // Taken after opening the device, so that only the wait is measured. In the wrap case the
        // deadline lies about 100 ms beyond the wrap; a plain comparison of wrapped ticks could
        // end the wait far too early or far too late.
        const VirtualDuration start = clock.Now();

        EXPECT_EQ(z.WaitAnswer(), 0);

        // Each round reads the tick count once, moving the virtual clock by 1 ms.
        EXPECT_GT(MsSince(start), c.allowance);
        EXPECT_LE(MsSince(start), c.allowance + 3.0);
        // Window messages are processed in every round of the wait.
        EXPECT_GE(shell.ProcessMessagesCalls() - pumpsBefore, static_cast<int>(c.allowance));
        // With nothing queued the wait must not issue a read. The bus log runs on across cases,
        // which is why it is cleared at the end of each.
        EXPECT_TRUE(CallsOf(VirtualBridgeCall::Read).empty());
        BridgeClose();
        bus.Unplug(device);
        bus.ClearCalls();
    }
}

// The answer's first byte is not tested: 77 passes as well as 11. The second must be 0 and the
// third 255. The log shows the second byte in both kinds of refusal, so a wrong closing byte is
// reported with code 0.
TEST_F(Zgen15FrameTest, WriteEepromByteSendsItsFrameAndChecksStatusAndEnd) {
    const struct {
        const char* name;
        Bytes answer;
        uint32_t writeLimit;
        int32_t result;
        std::vector<std::string> lines;
    } cases[] = {
        {"accepted", {77, 0, 255}, UINT32_MAX, 1, {}},
        {"refused with status 5", {77, 5, 255}, UINT32_MAX, -3, {"err write eeprom K55 code 5"}},
        {"wrong closing byte", {11, 0, 0}, UINT32_MAX, -3, {"err write eeprom K55 code 0"}},
        {"short answer", {11, 0}, UINT32_MAX, -2, {}},
        {"frame cut short", {11, 0, 255}, 4, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        // UINT32_MAX leaves the 5-byte frame whole; a limit of 4 drops its closing 255.
        bus.LimitWrite(device, c.writeLimit);
        bus.ClearCalls();
        shell.ClearDebugLines();
        plate->answers = {{c.answer, 1ms, 5us}};
        TZGEN15 z;

        EXPECT_EQ(z.WriteEepromByte(16, 3), c.result);

        // Holds for the cut frame too, so the length is set even when no answer is awaited.
        EXPECT_EQ(z.ExpectedAnswerLength, 3);
        EXPECT_EQ(shell.DebugLines(), c.lines);
        // 16 and 3 are the arguments; the 1 between them is supplied by the method.
        const Bytes frame = {11, 16, 1, 3, 255};
        EXPECT_EQ(bus.Written(device),
                  Bytes(frame.begin(), frame.begin() + std::min<size_t>(5, c.writeLimit)));
        // No drain before the frame and no pause after it.
        EXPECT_EQ(bus.Calls().front().call, VirtualBridgeCall::Write);
        EXPECT_TRUE(clock.Sleeps().empty());
        BridgeClose();
        bus.Unplug(device);
    }
}

// Both the first byte, 13, and the last, 255, must match. Values fill the whole range 0 to 65535,
// so errors can share the 32-bit result only by being negative.
TEST_F(Zgen15FrameTest, ReadRegisterPurgesSendsItsFrameAndChecksTheAnswer) {
    const struct {
        const char* name;
        Bytes answer;
        uint32_t writeLimit;
        int32_t result;
    } cases[] = {
        {"value", {13, 2, 7, 255}, UINT32_MAX, 519},
        {"top value", {13, 255, 255, 255}, UINT32_MAX, 65535},
        {"wrong last byte", {13, 2, 7, 0}, UINT32_MAX, -3},
        {"wrong first byte", {12, 2, 7, 255}, UINT32_MAX, -3},
        {"short answer", {13, 2, 7}, UINT32_MAX, -2},
        {"frame cut short", {13, 2, 7, 255}, 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        bus.LimitWrite(device, c.writeLimit);
        bus.ClearCalls();
        plate->answers = {{c.answer, 1ms, 5us}};
        TZGEN15 z;

        EXPECT_EQ(z.ReadRegister(4), c.result);

        EXPECT_EQ(z.ExpectedAnswerLength, 4);
        // Register 4 goes out as 5: the frame carries the number plus one.
        const Bytes frame = {13, 5, 255};
        EXPECT_EQ(bus.Written(device),
                  Bytes(frame.begin(), frame.begin() + std::min<size_t>(3, c.writeLimit)));
        const auto calls = bus.Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0].call, VirtualBridgeCall::Purge);
        // Only the transmit queue is purged before the frame; bytes already received are left
        // alone.
        EXPECT_EQ(calls[0].args, std::vector<uint32_t>({FT_PURGE_TX}));
        EXPECT_EQ(calls[1].call, VirtualBridgeCall::Write);
        BridgeClose();
        bus.Unplug(device);
    }
}

// The contents of the answer do not matter, as three zeros are accepted; the count alone decides
// between 1 and -2.
TEST_F(Zgen15FrameTest, WriteRegisterNeedsOnlyThreeAnswerBytes) {
    const struct {
        Bytes answer;
        uint32_t writeLimit;
        int32_t result;
    } cases[] = {
        {{0, 0, 0}, UINT32_MAX, 1},
        {{12, 0}, UINT32_MAX, -2},
        {{12, 0, 255}, 4, -1},
    };
    for (const auto& c : cases) {
        D2XXUnit::Start();
        const int device = bus.AddDevice({}, plate);
        ASSERT_EQ(BridgeOpen(0), 0);
        bus.LimitWrite(device, c.writeLimit);
        plate->answers = {{c.answer, 1ms}};
        TZGEN15 z;

        EXPECT_EQ(z.WriteRegister(1, 4660), c.result);

        // Register 1 is sent as 2, and 4660, which is 0x1234, as 18 and 52, high byte first.
        const Bytes frame = {12, 2, 18, 52, 255};
        EXPECT_EQ(bus.Written(device),
                  Bytes(frame.begin(), frame.begin() + std::min<size_t>(5, c.writeLimit)));
        BridgeClose();
        bus.Unplug(device);
    }
}

// Opened is the object's own flag, separate from the bridge being open: a new TZGEN15 has it unset
// even though the fixture has opened the device. Without it DrainInput reads what is queued and
// purges nothing.
TEST_F(Zgen15FrameTest, DrainInputPurgesOnlyWhenOpenedAndKeepsTheFirstBytesItTookIn) {
    const int device = OpenScriptedDevice();
    TZGEN15 z;

    bus.Deliver(device, {21, 0, 255, 9, 9});
    EXPECT_EQ(z.DrainInput(), 5);
    EXPECT_TRUE(CallsOf(VirtualBridgeCall::Purge).empty());
    // Five bytes were drained but the head keeps at most three, enough for a later log line about
    // a stop's answer.
    EXPECT_EQ(Bytes(z.DrainedHead(), z.DrainedHead() + z.DrainedHeadCount()), Bytes({21, 0, 255}));
    // The whole receive buffer is zeroed after the drain. ReadEeprom relies on this: offsets
    // beyond the bytes it reads show up as zeros in its data and dumps.
    EXPECT_TRUE(std::all_of(BridgeRxBuffer, BridgeRxBuffer + BridgeBufferSize,
                            [](uint8_t b) { return b == 0; }));

    // Opened: both queues purged first; only what comes after the purge is read.
    z.Opened = true;
    bus.Deliver(device, {1, 2, 3});
    // The plate sends these on the receive purge, after 1, 2, 3 have been thrown away, so a result
    // of 2 shows that the purge came before the read.
    plate->afterPurge = {{4, 5}};
    bus.ClearCalls();
    EXPECT_EQ(z.DrainInput(), 2);
    const auto calls = bus.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, std::vector<uint32_t>({FT_PURGE_RX}));
    EXPECT_EQ(calls[1].args, std::vector<uint32_t>({FT_PURGE_TX}));
    EXPECT_EQ(calls[2].call, VirtualBridgeCall::GetQueueStatus);
    EXPECT_EQ(calls[3].data, Bytes({4, 5}));
    // The count follows the latest drain, so no byte of the earlier 21, 0, 255 is still counted.
    EXPECT_EQ(z.DrainedHeadCount(), 2);
}

// The buffer holds 65536 bytes, so a flood of 70000 takes two drains: 65536, then 4464. The caller
// must drain again until it gets 0 to be sure that the link is empty.
TEST_F(Zgen15FrameTest, ADrainTakesAtMostOneBufferAndLeavesTheRestQueued) {
    const int device = OpenScriptedDevice();
    Bytes flood(BridgeBufferSize + 4464);
    for (size_t i = 0; i < flood.size(); ++i)
        flood[i] = static_cast<uint8_t>(i * 7);
    bus.Deliver(device, flood);
    TZGEN15 z;

    EXPECT_EQ(z.DrainInput(), static_cast<int32_t>(BridgeBufferSize));
    EXPECT_EQ(bus.Arrived(device), 4464u);
    EXPECT_EQ(z.DrainInput(), 4464);
    EXPECT_EQ(bus.Arrived(device), 0u);
    // A larger request would let the driver write past the end of the receive buffer.
    for (const auto& read : CallsOf(VirtualBridgeCall::Read))
        EXPECT_LE(read.args[0], BridgeBufferSize);
}

} // namespace
} // namespace reflash
