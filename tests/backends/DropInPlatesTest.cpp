// The drop-in library's plates file: the default plate, the EEPROM write-back, and files that
// cannot be used. On the virtual clock, in-process; the loader tests take the built library.
#include "virtual/dropin/DropInPlates.h"
#include "support/PlateExchange.h"
#include "support/TempFolder.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::Bytes;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test prepares the plates file, or leaves it absent, before it builds a DropInPlates on that
// path, then talks to a plate through Bus() and checks both the plate's answer and what the file
// holds afterwards. Wait() moves the shared virtual clock while an exchange waits for its answer,
// so no test sleeps. The DropInPlates objects are locals of the test bodies and so are destroyed
// before the folder and the clock they work on. Tests of reloading build a second object on the
// same path.
class DropInPlatesTest : public ::testing::Test {
protected:
    std::string PlatesPath() const { return (folder_ / DropInPlates::kFileName).string(); }

    // Opens device `index` of `plates` with the plate's link set.
    FtHandle OpenPlate(DropInPlates& plates, int index) {
        // This uses the bus's own Open, not DropInPlates::Open. The check is an EXPECT because
        // ASSERT_EQ returns without a value and would not compile in a function that returns a
        // handle.
        FtHandle handle = nullptr;
        EXPECT_EQ(plates.Bus().Open(index, &handle), FT_OK);
        test::SetPlateLink(plates.Bus(), handle);
        return handle;
    }

    uint32_t DeviceCount(DropInPlates& plates) {
        // Starts at a count no test expects, so a call that leaves it unset is noticed.
        uint32_t count = 99;
        EXPECT_EQ(plates.Bus().ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return count;
    }

    std::function<void()> Wait() {
        return [this] { clock_.Advance(std::chrono::milliseconds(1)); };
    }

    TempFolder folder_;
    VirtualClock clock_;
};

TEST_F(DropInPlatesTest, WithoutAFileOffersOneFtXPlateOfCardType88With48By48Cells) {
    DropInPlates plates(PlatesPath(), clock_);
    ASSERT_EQ(DeviceCount(plates), 1u);
    const FtHandle handle = OpenPlate(plates, 0);
    uint32_t type = 0, id = 0;
    char serial[16] = {}, description[64] = {};
    ASSERT_EQ(plates.Bus().GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    EXPECT_EQ(id, 0x04036015u);

    // Identity block: card type 88 at byte 2; matrix record at 0: 48 rows, 48 columns.
    const Bytes identity = test::ReadIdentity(plates.Bus(), handle, Wait());
    // The answer is the echoed command 10, eight data bytes and a closing 255, ten in all. Byte n
    // of the block is therefore at identity[1 + n].
    ASSERT_EQ(identity.size(), 10u);
    EXPECT_EQ(identity[0], 10);
    EXPECT_EQ(identity[1 + 2], 88);
    EXPECT_EQ(identity[9], 255);
    // Asks for 2 bytes from offset 0. The 4 is the length of the awaited answer: echo, two data
    // bytes, closing 255.
    EXPECT_THAT(test::Exchange(plates.Bus(), handle, {10, 0, 2, 255}, 4, Wait()),
                ElementsAre(10, 48, 48, 255));

    // A missing file is no problem to report, unlike an unusable one: writes can still be kept.
    EXPECT_TRUE(plates.Persistent());
    EXPECT_TRUE(plates.Problems().empty());
    // Reading writes nothing.
    EXPECT_FALSE(std::filesystem::exists(PlatesPath()));
}

TEST_F(DropInPlatesTest, TheCallLogKeepsOnlyTheLastCalls) {
    // A station or a list of many plates polls the queue for hours: the log must not grow.
    DropInPlates plates(PlatesPath(), clock_);
    const FtHandle handle = OpenPlate(plates, 0);
    uint32_t queued = 0;
    // Three times the capacity makes the log drop old entries. The size must then equal the
    // capacity, so a log that was emptied when full would fail too.
    for (size_t i = 0; i < 3 * DropInPlates::kCallLogCapacity; ++i)
        plates.Bus().GetQueueStatus(handle, &queued);
    EXPECT_EQ(plates.Bus().Calls().size(), DropInPlates::kCallLogCapacity);
}

TEST_F(DropInPlatesTest, AnEepromWriteIsKeptInTheFileAndTheNextLoadReadsItBack) {
    {
        DropInPlates plates(PlatesPath(), clock_);
        const FtHandle handle = OpenPlate(plates, 0);
        EXPECT_THAT(test::WriteEepromByte(plates.Bus(), handle, 16, 7, Wait()),
                    ElementsAre(11, 0, 255));
        ASSERT_TRUE(std::filesystem::exists(PlatesPath())); // created at the first write
        // A second write replaces the file that the first one created.
        EXPECT_THAT(test::WriteEepromByte(plates.Bus(), handle, 16, 9, Wait()),
                    ElementsAre(11, 0, 255));
        // Nothing else is left beside it but the lock file.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Folder()))
            names.push_back(entry.path().filename().string());
        EXPECT_THAT(
            names, ::testing::UnorderedElementsAre(DropInPlates::kFileName,
                                                   std::string(DropInPlates::kFileName) + ".lock"));
        EXPECT_TRUE(plates.Problems().empty());
    }
    DropInPlates again(PlatesPath(), clock_);
    ASSERT_EQ(again.Plates().size(), 1u);
    EXPECT_EQ(again.Plates()[0]->EepromByte(16), 9);
    // Still the default plate otherwise, and it answers.
    const FtHandle handle = OpenPlate(again, 0);
    const Bytes identity = test::ReadIdentity(again.Bus(), handle, Wait());
    ASSERT_EQ(identity.size(), 10u);
    EXPECT_EQ(identity[1 + 2], 88);
}

TEST_F(DropInPlatesTest, TheWriteBackKeepsEveryPlateAsTheFileDescribedIt) {
    WriteBytes(folder_ / DropInPlates::kFileName, "# two plates\n"
                                                  "[plate]\n"
                                                  "chip = ft232h\n"
                                                  "serial = FIRST\n"
                                                  "card_type = 89\n"
                                                  "firmware = 1.19\n"
                                                  "[plate]\n"
                                                  "serial = SECOND\n"
                                                  "fault = trailing cmd=13 count=3 bytes=55\n");
    {
        DropInPlates plates(PlatesPath(), clock_);
        ASSERT_EQ(DeviceCount(plates), 2u);
        const FtHandle handle = OpenPlate(plates, 1);
        // A write to the second plate rewrites the file for both, so the first plate's settings
        // must survive a write that was not its own. The fault is set on command 13 and leaves
        // this command 11 alone.
        EXPECT_THAT(test::WriteEepromByte(plates.Bus(), handle, 16, 4, Wait()),
                    ElementsAre(11, 0, 255));
    }
    // The file is compared as parsed descriptions, which leaves the layout of the written text
    // open.
    const auto written = ParseVirtualBridgePlates(ReadBytes(folder_ / DropInPlates::kFileName));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].serial, "FIRST");
    EXPECT_EQ(written[0].chipType, FT_DEVICE_232H);
    EXPECT_EQ(written[0].CardType(), 89);
    // Major version in the high byte, minor in the low one: 1.19 is 0x01 and 19 = 0x13, so 0x0113.
    EXPECT_EQ(written[0].Register(plate_register::kFirmware), 0x0113);
    EXPECT_EQ(written[0].eeprom[16], 0);
    EXPECT_EQ(written[1].serial, "SECOND");
    EXPECT_EQ(written[1].eeprom[16], 4);
    ASSERT_EQ(written[1].faults.size(), 1u);
    EXPECT_EQ(written[1].faults[0].kind, VirtualPlateFaultKind::Trailing);
}

TEST_F(DropInPlatesTest, AWriteThePlateRefusesLeavesTheFileAsItWas) {
    const std::string text = "[plate]\nfault = status cmd=11 bytes=05\n";
    WriteBytes(folder_ / DropInPlates::kFileName, text);
    DropInPlates plates(PlatesPath(), clock_);
    const FtHandle handle = OpenPlate(plates, 0);
    // The fault puts 5 in the status byte, so the plate has not taken the value and there is
    // nothing to keep.
    EXPECT_THAT(test::WriteEepromByte(plates.Bus(), handle, 16, 7, Wait()),
                ElementsAre(11, 5, 255));
    // Compared as exact text, so even a rewrite with the same meaning but another layout would
    // fail.
    EXPECT_EQ(ReadBytes(folder_ / DropInPlates::kFileName), text);
}

TEST_F(DropInPlatesTest, AWriteBackThatFailsIsReportedAndThePlateGoesOn) {
    // The file's folder does not exist: no file, so the default plate, but nowhere to write.
    const std::string path = (folder_ / "missing" / DropInPlates::kFileName).string();
    std::vector<std::string> reported;
    // The callback refers to `reported`, which is declared first and so outlives `plates`.
    DropInPlates plates(path, clock_, [&](const std::string& line) { reported.push_back(line); });
    const FtHandle handle = OpenPlate(plates, 0);
    // Status 0 all the same: the plate has taken the byte in memory, and only the copy in the file
    // is lost.
    EXPECT_THAT(test::WriteEepromByte(plates.Bus(), handle, 16, 7, Wait()),
                ElementsAre(11, 0, 255));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_THAT(reported[0], HasSubstr("not kept"));
    EXPECT_EQ(plates.Plates()[0]->EepromByte(16), 7);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// `text` is a std::string because one case starts with a zero byte, which would end a C string at
// once.
struct UnusableFile {
    const char* name;
    std::string text;
    const char* reported; // a part of the report
};

void PrintTo(const UnusableFile& file, std::ostream* out) {
    *out << file.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time, beside the fixture's own.
class DropInPlatesUnusableFileTest : public DropInPlatesTest,
                                     public ::testing::WithParamInterface<UnusableFile> {};

TEST_P(DropInPlatesUnusableFileTest, IsReportedOffersNoPlateAndIsNeverWritten) {
    const UnusableFile& file = GetParam();
    WriteBytes(folder_ / DropInPlates::kFileName, file.text);
    std::vector<std::string> reported;
    {
        DropInPlates plates(PlatesPath(), clock_,
                            [&](const std::string& line) { reported.push_back(line); });
        EXPECT_EQ(DeviceCount(plates), 0u);
        FtHandle handle = nullptr;
        EXPECT_EQ(plates.Bus().Open(0, &handle), FT_DEVICE_NOT_FOUND);
        EXPECT_FALSE(plates.Persistent());
        EXPECT_EQ(plates.Problems(), reported);
    }
    // Checked after the object is gone, so a second report or a write made on destruction would
    // show here and in the file comparison below.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_THAT(reported[0], HasSubstr(PlatesPath()));
    EXPECT_THAT(reported[0], HasSubstr(file.reported));
    EXPECT_EQ(ReadBytes(folder_ / DropInPlates::kFileName), file.text);
}

std::string Repeat(const std::string& part, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += part;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    DropInPlates, DropInPlatesUnusableFileTest,
    ::testing::Values(
        UnusableFile{"UnknownValue", "[plate]\ncard_type = 88\nchip = banana\n", "line 3"},
        UnusableFile{"UnknownKey", "[plate]\nvoltage = 5\n", "line 2"},
        UnusableFile{"EepromPastItsEnd", "eeprom.0xF0 = " + Repeat("00 ", 17) + "\n", "line 1"},
        UnusableFile{"SerialTooLong", "serial = " + std::string(17, 'S') + "\n", "line 1"},
        UnusableFile{"Binary", std::string("\x00\xff\x01\x80=\xfe\n", 7), "line 1"},
        UnusableFile{"TooManyPlates", Repeat("[plate]\n", DropInPlates::kMaxPlates + 1),
                     "more than"},
        UnusableFile{"TooLarge", std::string(DropInPlates::kMaxFileSize + 1, '#'), "larger than"}),
    [](const ::testing::TestParamInfo<UnusableFile>& info) { return info.param.name; });

} // namespace
} // namespace reflash
