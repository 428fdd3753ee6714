/*
 * Checks the text form of virtual plate descriptions in both directions. Plates written out and
 * parsed back must be equal to the originals and give the same text again, a hand-written file may
 * leave keys out and gets defaults for them, and a bad line raises an error that carries its line
 * number and a telling message.
 */
#include "virtual/VirtualBridgePlateDescription.h"
#include "support/Bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Fault = VirtualPlateAnswerFault;
using K = VirtualPlateFaultKind;

TEST(VirtualBridgePlateFileTest, WritesAndReadsBackEveryField) {
    VirtualBridgePlateDescription a = MakeVirtualBridgePlate(15, 32, 64);
    a.chipType = FT_DEVICE_232H;
    a.usbId = 0x12345678;
    a.serial = "SERIAL0123456789"; // the whole 16 bytes
    // A # inside a value must be kept as text, although a line that starts with one is a comment.
    a.description = "Plate with a # in its name";
    a.eeprom[16] = 3;
    // The last EEPROM address, to catch a writer or parser that stops one short.
    a.eeprom[255] = 0x5A;
    a.registers[0] = 0;
    a.registers[200] = 0xFFFF;
    a.registers[plate_register::kFirmware] = 0x0113;
    a.registers[plate_register::kFpga] = 0x0A0B;
    // Zero is a value of its own, distinct from no value at all; plates b and c cover the unset
    // and the ordinary case, so the three must not be confused in the text.
    a.linkBaud = 0;
    a.answerDelay = 16ms;
    // Not a whole number of microseconds, so a writer that rounded to that unit would lose the
    // half.
    a.byteTime = 1500ns;
    a.silentFrom = 2s;
    a.unplugAfterCalls = 12;
    a.replugAtNextSearch = true;
    a.faults = {
        Fault::Of(K::Silent, 10).At(8).Skip(1).Times(2),
        Fault::Of(K::Status, 11).Bytes({5}),
        Fault::Of(K::Leading, 10).Times(1).Bytes({1, 2, 0xFF}),
        Fault::Of(K::Trailing).Times(1).Bytes({0x55}).Count(70'000),
        Fault::Of(K::Truncate, 13).At(4).Times(3).Count(2),
        Fault::Of(K::FirstByte),
        Fault::Of(K::LastByte, 21).Times(1).Bytes({0}),
    };
    VirtualBridgePlateDescription b; // the default plate, with its link left to the chip
    b.linkBaud = std::nullopt;
    VirtualBridgePlateDescription c;
    c.linkBaud = 115'200;

    const std::string text = WriteVirtualBridgePlates({a, b, c});
    const auto back = ParseVirtualBridgePlates(text);
    ASSERT_EQ(back.size(), 3u) << text;
    EXPECT_EQ(back[0], a) << text;
    EXPECT_EQ(back[1], b) << text;
    EXPECT_EQ(back[2], c) << text;
    // Writing the parsed plates again would also show a difference that the comparison operator
    // overlooks.
    EXPECT_EQ(WriteVirtualBridgePlates(back), text);
}

TEST(VirtualBridgePlateFileTest, ReadsAHandWrittenFile) {
    // The first plate has no heading and the [PLATE] line begins the second. The six bytes from
    // address 250 end exactly at 255, the last address.
    const auto plates = ParseVirtualBridgePlates(R"(
# two plates
chip = FT232H
serial =   SN 42
card_type = 89
matrix = 40x75
eeprom.0x10 = 07 08
eeprom.250 = 01 02 03 04 05 06
fpga = 3.1
firmware = 1.19
register.7 = 513
byte_time = 100ms
fault = leading cmd=10 bytes=01,02,03

[PLATE]
chip = 5
silent_from = 3s
)");
    ASSERT_EQ(plates.size(), 2u);
    const auto& p = plates[0];
    EXPECT_EQ(p.chipType, FT_DEVICE_232H);
    EXPECT_EQ(p.usbId, 0x04036014u) << "follows the chip";
    EXPECT_EQ(p.serial, "SN 42");
    EXPECT_EQ(p.CardType(), 89);
    // The matrix key stores its rows and columns in the first two EEPROM bytes.
    EXPECT_THAT(Bytes(p.eeprom.begin(), p.eeprom.begin() + 2), ElementsAre(40, 75));
    EXPECT_THAT(Bytes(p.eeprom.begin() + 16, p.eeprom.begin() + 18), ElementsAre(7, 8));
    EXPECT_EQ(p.eeprom[255], 6);
    EXPECT_EQ(p.Register(plate_register::kFpga), 0x0301);
    // The number before the dot goes into the high byte and the one after it into the low byte:
    // 1.19 gives 0x01 and 0x13.
    EXPECT_EQ(p.Register(plate_register::kFirmware), 0x0113);
    EXPECT_EQ(p.Register(7), 513);
    EXPECT_EQ(p.Register(0), 0x0010) << "the default plate's, not given here";
    EXPECT_EQ(p.byteTime, 100ms);
    EXPECT_EQ(p.EffectiveLinkBaud(), 0u) << "an FT232H plate listens at any link";
    ASSERT_EQ(p.faults.size(), 1u);
    EXPECT_EQ(p.faults[0].kind, VirtualPlateFaultKind::Leading);
    EXPECT_EQ(p.faults[0].command, 10);
    EXPECT_THAT(p.faults[0].bytes, ElementsAre(1, 2, 3));

    EXPECT_EQ(plates[1].usbId, 0x04036001u);
    EXPECT_EQ(plates[1].silentFrom, std::optional<VirtualDuration>(3s));
    // The default card type, not the first plate's 89: nothing carries over from one plate to the
    // next.
    EXPECT_EQ(plates[1].CardType(), 88);
    EXPECT_TRUE(ParseVirtualBridgePlates("# nothing\n\n").empty());
}

TEST(VirtualBridgePlateFileTest, RejectsBadLinesNamingThem) {
    struct Case {
        const char* text;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"chip = 9\ncolour = red\n", 2, "unknown key"},
        {"no equals sign\n", 1, "key = value"},
        {"eeprom = 30 3G\n", 1, "hex byte"},
        {"eeprom = 300\n", 1, "hex byte"},
        {"eeprom.250 = 01 02 03 04 05 06 07\n", 1, "past address 255"},
        {"eeprom.256 = 01\n", 1, "out of range"},
        {"serial = 12345678901234567\n", 1, "16 bytes"},
        {"register.3 = 65536\n", 1, "out of range"},
        {"firmware = 1\n", 1, "two numbers"},
        {"answer_delay = 5\n", 1, "unit"},
        {"byte_time = -5us\n", 1, "duration"},
        {"matrix = 48\n", 1, "rows x columns"},
        {"fault = sulky\n", 1, "fault kind"},
        {"fault = trailing count=99999999\n", 1, "out of range"},
        {"fault = silent cmd 10\n", 1, "name=value"},
        {"\n\nfault = silent when=now\n", 3, "fault field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseVirtualBridgePlates(c.text);
            // Reached only if the parser took the bad text. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const VirtualBridgePlateFormatError& e) {
            EXPECT_EQ(e.Line(), c.line);
            EXPECT_THAT(e.what(), HasSubstr(c.says));
        }
    }
}

} // namespace
} // namespace reflash
