// The frame codec on its own: the frames' bytes, the answers' checks and the version texts, on
// buffers of the tests' own (exactly sized, so that a read past them shows under ASan).
#include "bridge/FrameCodec.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>

namespace reflash {
namespace {

using test::Bytes;
using namespace codec;

TEST(FrameCodecTest, EachFrameIsBuiltAtTheStartOfTheSpanAndNeedsRoomForAllOfIt) {
    const struct {
        const char* name;
        std::function<int32_t(std::span<uint8_t>)> build;
        Bytes frame;
    } cases[] = {
        {"EEPROM read", [](auto f) { return BuildEepromRead(f, 8, 8); }, {10, 8, 8, 255}},
        // The count travels as its low byte.
        {"EEPROM read of 300", [](auto f) { return BuildEepromRead(f, 0, 300); }, {10, 0, 44, 255}},
        {"EEPROM write", [](auto f) { return BuildEepromWrite(f, 16, 3); }, {11, 16, 1, 3, 255}},
        {"register read", [](auto f) { return BuildRegisterRead(f, 4); }, {13, 5, 255}},
        {"register 255 read", [](auto f) { return BuildRegisterRead(f, 255); }, {13, 0, 255}},
        {"register write",
         [](auto f) { return BuildRegisterWrite(f, 1, 4660); },
         {12, 2, 18, 52, 255}},
        {"stop", [](auto f) { return BuildStop(f); }, {14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}},
        {"short stop", [](auto f) { return BuildShortStop(f); }, {21, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer(kLongestFrameLength + 2, 0xAA);
        EXPECT_EQ(c.build(buffer), static_cast<int32_t>(c.frame.size()));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.frame.size()), c.frame);
        EXPECT_EQ(buffer[c.frame.size()], 0xAA); // nothing written past the frame

        Bytes tooShort(c.frame.size() - 1, 0xAA);
        EXPECT_EQ(c.build(tooShort), 0);
        EXPECT_EQ(tooShort, Bytes(c.frame.size() - 1, 0xAA));
    }
}

TEST(FrameCodecTest, TheEepromAnswerLengthIsTheCountPlusTwoWithoutOverflow) {
    EXPECT_EQ(EepromReadAnswerLength(8), 10);
    EXPECT_EQ(EepromReadAnswerLength(0), 2);
    EXPECT_EQ(EepromReadAnswerLength(-5), -3);
    EXPECT_EQ(EepromReadAnswerLength(std::numeric_limits<int32_t>::max()),
              std::numeric_limits<int32_t>::max());
}

// `buffer` is the receive buffer as the wait left it: the bytes read, then the drain's zeros.
TEST(FrameCodecTest, EepromReadAnswers) {
    const Bytes good = {10, 1, 2, 3, 4, 5, 6, 7, 8, 255, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        Bytes buffer;
        int32_t queued;
        int32_t count;
        size_t room; // of the destination
        Verdict verdict;
        bool shifted;
        Bytes data;
        Bytes bufferAfter;
    } cases[] = {
        {"whole answer", good, 10, 8, 16, Verdict::Taken, false, {1, 2, 3, 4, 5, 6, 7, 8}, good},
        {"the last byte is not looked at",
         {10, 1, 2, 3, 4, 5, 6, 7, 8, 0},
         10,
         8,
         16,
         Verdict::Taken,
         false,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {10, 1, 2, 3, 4, 5, 6, 7, 8, 0}},
        {"more queued than asked for",
         good,
         30,
         8,
         16,
         Verdict::Taken,
         false,
         {1, 2, 3, 4, 5, 6, 7, 8},
         good},
        {"one byte short", good, 9, 8, 16, Verdict::Short, false, {}, good},
        {"the wait's -1", good, -1, 8, 16, Verdict::Short, false, {}, good},
        {"wrong first byte",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 255},
         10,
         8,
         16,
         Verdict::Misframed,
         false,
         {},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 255}},
        // Thirteen queued for an 8-byte read: offsets 3 to 11 move to 0 to 8, taking the drain's
        // zeros at 10 and 11 into the data; the first byte is tested after the move.
        {"13 queued, good answer three bytes late",
         {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0, 0, 0},
         13,
         8,
         16,
         Verdict::Taken,
         true,
         {11, 12, 13, 14, 15, 16, 0, 0},
         {10, 11, 12, 13, 14, 15, 16, 0, 0, 16, 0, 0, 0, 0, 0, 0}},
        {"13 queued, a good answer moved away",
         {10, 10, 10, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0},
         13,
         8,
         16,
         Verdict::Misframed,
         true,
         {},
         {0, 1, 2, 3, 4, 5, 6, 0, 0, 6, 0, 0, 0, 0, 0, 0}},
        // 13 bytes are also exactly the answer to an 11-byte read: it keeps its head.
        {"13 queued for an 11-byte read",
         {10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255, 0, 0, 0},
         13,
         11,
         16,
         Verdict::Taken,
         false,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         {10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255, 0, 0, 0}},
        {"14 queued moves nothing",
         {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0},
         14,
         8,
         16,
         Verdict::Misframed,
         false,
         {},
         {1, 2, 3, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0}},
        {"a destination smaller than the count",
         good,
         10,
         8,
         3,
         Verdict::Taken,
         false,
         {1, 2, 3},
         good},
        {"count 0", {10, 255}, 2, 0, 16, Verdict::Taken, false, {}, {10, 255}},
        // Counts the plate's numbers claim but the buffer does not hold.
        {"a buffer shorter than the answer",
         {10, 1, 2},
         10,
         8,
         16,
         Verdict::Taken,
         false,
         {1, 2},
         {10, 1, 2}},
        {"13 queued on a buffer of 5",
         {1, 2, 3, 10, 7},
         13,
         8,
         16,
         Verdict::Taken,
         true,
         {7},
         {10, 7, 3, 10, 7}},
        {"an empty buffer", {}, 10, 8, 16, Verdict::Misframed, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer = c.buffer;
        Bytes destination(c.room, 0xAA);

        const EepromReadAnswer answer =
            ParseEepromReadAnswer(buffer, c.queued, c.count, destination);

        EXPECT_EQ(answer.verdict, c.verdict);
        EXPECT_EQ(answer.shifted, c.shifted);
        EXPECT_EQ(answer.copied, c.data.size());
        EXPECT_EQ(Bytes(destination.begin(), destination.begin() + c.data.size()), c.data);
        EXPECT_EQ(Bytes(destination.begin() + c.data.size(), destination.end()),
                  Bytes(c.room - c.data.size(), 0xAA));
        EXPECT_EQ(buffer, c.bufferAfter);
    }
}

TEST(FrameCodecTest, WriteAndRegisterAnswers) {
    const struct {
        Bytes answer;
        int32_t queued;
        int32_t result;
        uint8_t status;
    } writes[] = {
        {{77, 0, 255}, 3, 1, 0},  // byte 0 is not looked at
        {{77, 0, 255}, 40, 1, 0}, // more queued
        {{77, 5, 255}, 3, kAnswerMisframed, 5},
        {{11, 0, 0}, 3, kAnswerMisframed, 0},
        {{11, 0, 255}, 2, kAnswerShort, 0},
        {{11, 0, 255}, -1, kAnswerShort, 0},
        {{11, 0}, 3, kAnswerShort, 0}, // claimed but not given
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(testing::PrintToString(c.answer) + " queued " + std::to_string(c.queued));
        const EepromWriteAnswer answer = CheckEepromWriteAnswer(c.answer, c.queued);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(answer.status, c.status);
    }

    const struct {
        Bytes answer;
        int32_t queued;
        int32_t result;
    } reads[] = {
        {{13, 2, 7, 255}, 4, 519},
        {{13, 255, 255, 255}, 4, 65535},
        {{13, 2, 7, 0}, 4, kAnswerMisframed},
        {{12, 2, 7, 255}, 4, kAnswerMisframed},
        {{13, 2, 7, 255}, 3, kAnswerShort},
        {{13, 2, 7}, 4, kAnswerShort},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(testing::PrintToString(c.answer) + " queued " + std::to_string(c.queued));
        EXPECT_EQ(ParseRegisterReadAnswer(c.answer, c.queued), c.result);
    }

    EXPECT_EQ(CheckRegisterWriteAnswer(3), 1);
    EXPECT_EQ(CheckRegisterWriteAnswer(7), 1);
    EXPECT_EQ(CheckRegisterWriteAnswer(2), kAnswerShort);
    EXPECT_EQ(CheckRegisterWriteAnswer(-1), kAnswerShort);
}

TEST(FrameCodecTest, AWholeAnswerIsExactlyTenTheBytesAnd255WithNothingElseQueued) {
    const struct {
        const char* name;
        Bytes received;
        int32_t queued;
        int32_t count;
        bool whole;
    } cases[] = {
        {"whole", {10, 7, 255}, 3, 1, true},
        {"count 0", {10, 255}, 2, 0, true},
        {"a stray byte after it", {10, 7, 255}, 4, 1, false},
        {"a stray byte before it", {0, 10, 7}, 3, 1, false},
        {"three bytes before it (13 queued for 8)", {1, 2, 3, 10, 1, 2, 3, 4, 5, 6}, 13, 8, false},
        {"not closed by 255", {10, 7, 0}, 3, 1, false},
        {"received fewer than queued", {10, 7}, 3, 1, false},
        {"received more than the answer", {10, 7, 255, 255}, 3, 1, false},
        {"the wait's -1", {10, 7, 255}, -1, 1, false},
        {"a negative count", {10, 255}, 1, -1, false},
        {"nothing received", {}, 2, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsWholeEepromAnswer(c.received, c.queued, c.count), c.whole);
    }
}

TEST(FrameCodecTest, VersionTexts) {
    const struct {
        int32_t value;
        std::string fpga;
        std::string firmware;
        int32_t hundredths;
    } cases[] = {
        {0x0203, "2.3", "2.03", 203},
        {0x0114, "1.20", "1.20", 120},
        {0x0113, "1.19", "1.19", 119},
        {0x0105, "1.5", "1.05", 105},
        // A low byte above 99 carries into the units, as the firmware's arithmetic has it.
        {0x01FF, "1.255", "3.55", 355},
        {0x0000, "0.0", "0.00", 0},
        {0xFFFF, "255.255", "257.55", 25755},
        {-1, "", "", -1},
        {0x10000, "", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FpgaVersionText(c.value), c.fpga);
        EXPECT_EQ(FirmwareVersionText(c.value), c.firmware);
        EXPECT_EQ(FirmwareHundredths(c.value), c.hundredths);
    }
}

} // namespace
} // namespace reflash
