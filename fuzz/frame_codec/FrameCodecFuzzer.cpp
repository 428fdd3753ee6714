// The frame codec on any bytes and counts: every builder, every answer check and the
// whole-answer check, each on buffers sized exactly as the input says (so that ASan reports a
// read or write one byte past them), with counts that a plate or a caller could give.
//
// Input:
//   byte 0  bits 0-1: the EEPROM count: 0 a byte (0 to 255); 1 the counts of the 13-byte rule
//                     (8 or 11, by bit 7); 2 any 32-bit value; 3 minus a byte
//           bits 2-3: the count queued: 0 the answer's length plus a signed byte; 1 exactly 13;
//                     2 any 32-bit value; 3 the wait's -1
//   byte 1  the room of the destination (0 to 255)
//   byte 2  the size of the frame span (0 to 15), for the builders
//   2 bytes the size of the receive buffer (modulo 600); its bytes follow, the ones the input
//           lacks being zeros (the drain's)
//   then an address, a value, a register and a 16-bit value for the builders, and the rest as
//   data for an answer built as a plate builds it.
//
// Invariants:
// - a builder writes its whole frame (code first, 255 last, the documented length) or nothing,
//   and never past it;
// - an EEPROM read is short exactly when fewer than count + 2 bytes (at most INT32_MAX, as far
//   as the wait counts) were queued; it drops three leading bytes exactly when 13 were queued
//   and 13 is not count + 2, and then each byte it moved is the one three places on; it takes
//   the answer exactly when the byte then at offset 0 is 10, copies only what the destination
//   holds (all `count` bytes when the buffer has them) and leaves the rest of the destination
//   and of the buffer alone;
// - the write and register checks agree with a plain reading of their answers;
// - a whole answer is exactly count + 2 bytes, 10 first and 255 last, with count + 2 queued,
//   and such an answer is always whole and always taken as it stands;
// - an answer built as a plate builds it (10, the data, 255) is whole and gives the data back;
// - the version texts are those of the register's two bytes, and empty outside 0 to 65,535.
#include "FuzzSupport.h"

#include "bridge/FrameCodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace reflash::fuzz {
namespace {

using namespace codec;

constexpr uint8_t kSentinel = 0xA5;

int32_t Clamp32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int32_t CountOf(uint8_t mode, Input& in) {
    switch (mode & 3) {
    case 0: return in.Byte();
    case 1: return (mode & 0x80) ? 11 : 8;
    case 2: return static_cast<int32_t>(in.U32());
    default: return -static_cast<int32_t>(in.Byte());
    }
}

int32_t QueuedOf(uint8_t mode, int32_t count, Input& in) {
    switch ((mode >> 2) & 3) {
    case 0: return Clamp32(int64_t{count} + 2 + static_cast<int8_t>(in.Byte()));
    case 1: return 13;
    case 2: return static_cast<int32_t>(in.U32());
    default: return -1;
    }
}

bool AllAre(const uint8_t* bytes, size_t n, uint8_t value) {
    return std::all_of(bytes, bytes + n, [value](uint8_t b) { return b == value; });
}

// One builder on a span of `room` bytes (a heap block of exactly that size).
template <typename Build>
void CheckBuilder(size_t room, int32_t length, uint8_t code, Build build) {
    std::vector<uint8_t> frame(room, kSentinel);
    const int32_t built = build(std::span<uint8_t>(frame));
    if (room < static_cast<size_t>(length)) {
        FUZZ_CHECK(built == 0);
        FUZZ_CHECK(AllAre(frame.data(), frame.size(), kSentinel));
        return;
    }
    FUZZ_CHECK(built == length);
    FUZZ_CHECK(frame[0] == code);
    FUZZ_CHECK(frame[static_cast<size_t>(length) - 1] == 255);
    FUZZ_CHECK(AllAre(frame.data() + length, room - static_cast<size_t>(length), kSentinel));
}

void CheckBuilders(size_t room, Input& in) {
    const uint8_t address = in.Byte();
    const uint8_t value = in.Byte();
    const uint8_t reg = in.Byte();
    const uint16_t word = in.U16();
    const auto count = static_cast<int32_t>(in.U32());
    CheckBuilder(room, kEepromReadFrameLength, 10,
                 [&](std::span<uint8_t> f) { return BuildEepromRead(f, address, count); });
    CheckBuilder(room, kEepromWriteFrameLength, 11,
                 [&](std::span<uint8_t> f) { return BuildEepromWrite(f, address, value); });
    CheckBuilder(room, kRegisterReadFrameLength, 13,
                 [&](std::span<uint8_t> f) { return BuildRegisterRead(f, reg); });
    CheckBuilder(room, kRegisterWriteFrameLength, 12,
                 [&](std::span<uint8_t> f) { return BuildRegisterWrite(f, reg, word); });
    CheckBuilder(room, kStopFrameLength, 14, [](std::span<uint8_t> f) { return BuildStop(f); });
    CheckBuilder(room, kShortStopFrameLength, 21,
                 [](std::span<uint8_t> f) { return BuildShortStop(f); });
}

void CheckEepromRead(const std::vector<uint8_t>& original, int32_t queued, int32_t count,
                     size_t room) {
    std::vector<uint8_t> buffer = original;
    std::vector<uint8_t> destination(room, kSentinel);
    const EepromReadAnswer answer = ParseEepromReadAnswer(buffer, queued, count, destination);

    // count + 2, at most INT32_MAX: the wait cannot count further.
    const int64_t expected =
        std::min<int64_t>(int64_t{count} + 2, std::numeric_limits<int32_t>::max());
    const size_t wanted = static_cast<size_t>(std::max(count, 0));
    FUZZ_CHECK((answer.verdict == Verdict::Short) == (queued < expected));
    FUZZ_CHECK(answer.shifted == (queued >= expected && queued == 13 && expected != 13));
    if (answer.verdict == Verdict::Short) {
        FUZZ_CHECK(buffer == original);
        FUZZ_CHECK(AllAre(destination.data(), room, kSentinel));
        return;
    }
    // The moved bytes are the ones three places on; all others are as they were.
    size_t moved = 0;
    if (answer.shifted)
        moved = original.size() >= 3 ? std::min(wanted + 1, original.size() - 3) : 0;
    for (size_t i = 0; i < buffer.size(); ++i)
        FUZZ_CHECK(buffer[i] == (i < moved ? original[i + 3] : original[i]));

    const bool led = !buffer.empty() && buffer[0] == 10;
    FUZZ_CHECK((answer.verdict == Verdict::Taken) == led);
    if (answer.verdict != Verdict::Taken) {
        FUZZ_CHECK(answer.copied == 0);
        FUZZ_CHECK(AllAre(destination.data(), room, kSentinel));
        return;
    }
    FUZZ_CHECK(answer.copied <= std::min(wanted, room));
    FUZZ_CHECK(answer.copied < buffer.size());
    const size_t held = answer.shifted ? wanted + 4 : wanted + 1;
    if (buffer.size() >= held)
        FUZZ_CHECK(answer.copied == std::min(wanted, room));
    FUZZ_CHECK(
        std::equal(destination.begin(), destination.begin() + answer.copied, buffer.begin() + 1));
    FUZZ_CHECK(AllAre(destination.data() + answer.copied, room - answer.copied, kSentinel));
}

void CheckWhole(const std::vector<uint8_t>& received, int32_t queued, int32_t count, size_t room) {
    const bool whole = IsWholeEepromAnswer(received, queued, count);
    const int64_t length = int64_t{count} + 2;
    const bool framed = count >= 0 && queued == length &&
                        static_cast<int64_t>(received.size()) == length && received[0] == 10 &&
                        received[received.size() - 1] == 255;
    FUZZ_CHECK(whole == framed);
    if (!whole)
        return;
    // A whole answer is taken as it stands, all of its data.
    std::vector<uint8_t> buffer = received;
    std::vector<uint8_t> destination(room, kSentinel);
    const EepromReadAnswer answer = ParseEepromReadAnswer(buffer, queued, count, destination);
    FUZZ_CHECK(answer.verdict == Verdict::Taken && !answer.shifted);
    FUZZ_CHECK(answer.copied == std::min(static_cast<size_t>(count), room));
    FUZZ_CHECK(
        std::equal(destination.begin(), destination.begin() + answer.copied, received.begin() + 1));
}

void CheckShortAnswers(const std::vector<uint8_t>& answer, int32_t queued) {
    const bool held3 = queued >= 3 && answer.size() >= 3;
    const EepromWriteAnswer write = CheckEepromWriteAnswer(answer, queued);
    if (!held3) {
        FUZZ_CHECK(write.result == kAnswerShort);
    } else {
        FUZZ_CHECK(write.status == answer[1]);
        FUZZ_CHECK(write.result == (answer[1] == 0 && answer[2] == 255 ? 1 : kAnswerMisframed));
    }

    const int32_t value = ParseRegisterReadAnswer(answer, queued);
    if (queued < 4 || answer.size() < 4)
        FUZZ_CHECK(value == kAnswerShort);
    else if (answer[0] != 13 || answer[3] != 255)
        FUZZ_CHECK(value == kAnswerMisframed);
    else
        FUZZ_CHECK(value == answer[1] * 256 + answer[2]);

    FUZZ_CHECK(CheckRegisterWriteAnswer(queued) == (queued >= 3 ? 1 : kAnswerShort));
}

// An answer as a plate builds it, for a count the frame can carry.
void CheckPlateAnswer(const std::vector<uint8_t>& data, size_t room) {
    const auto count = static_cast<int32_t>(std::min<size_t>(data.size(), 255));
    std::vector<uint8_t> answer(static_cast<size_t>(count) + 2);
    answer[0] = 10;
    std::copy_n(data.begin(), count, answer.begin() + 1);
    answer.back() = 255;
    const auto queued = static_cast<int32_t>(answer.size());
    FUZZ_CHECK(IsWholeEepromAnswer(answer, queued, count));
    std::vector<uint8_t> destination(room, kSentinel);
    const EepromReadAnswer read = ParseEepromReadAnswer(answer, queued, count, destination);
    FUZZ_CHECK(read.verdict == Verdict::Taken);
    FUZZ_CHECK(read.copied == std::min(static_cast<size_t>(count), room));
    FUZZ_CHECK(std::equal(destination.begin(), destination.begin() + read.copied, data.begin()));
}

void CheckVersions(int32_t value) {
    const std::string fpga = FpgaVersionText(value);
    const std::string firmware = FirmwareVersionText(value);
    const int32_t hundredths = FirmwareHundredths(value);
    if (value < 0 || value > 0xFFFF) {
        FUZZ_CHECK(fpga.empty() && firmware.empty() && hundredths == -1);
        return;
    }
    FUZZ_CHECK(fpga == std::to_string(value >> 8) + "." + std::to_string(value & 0xFF));
    FUZZ_CHECK(hundredths == (value >> 8) * 100 + (value & 0xFF));
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", hundredths / 100, hundredths % 100);
    FUZZ_CHECK(firmware == text);
}

void RunOne(const uint8_t* data, std::size_t size) {
    Input in(data, size);
    const uint8_t mode = in.Byte();
    const size_t room = in.Byte();
    const size_t frameRoom = in.Byte() % 16;
    const size_t bufferSize = in.U16() % 600;
    const int32_t count = CountOf(mode, in);
    const int32_t queued = QueuedOf(mode, count, in);
    std::vector<uint8_t> buffer = in.Take(bufferSize);
    buffer.resize(bufferSize, 0);

    CheckBuilders(frameRoom, in);
    CheckEepromRead(buffer, queued, count, room);
    CheckWhole(buffer, queued, count, room);
    CheckShortAnswers(buffer, queued);
    CheckPlateAnswer(in.Rest(), room);
    CheckVersions(queued);
    CheckVersions(count);
}

} // namespace
} // namespace reflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    reflash::fuzz::RunOne(data, size);
    return 0;
}
