#include "app/IniFile.h"
#include "diagnostics/IoError.h"
#include "app/myDbgTool.h"

#include "SettingsTempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace reflash {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;
using namespace std::string_literals;

TEST(SettingsNumberTest, ParsesDecimalAndPrefixedHexadecimalOnly) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"0", 0},
        {"31", 31},
        {"-5", -5},
        {"007", 7},
        {"0x1F", 31},
        {"0X1f", 31},
        {"$1F", 31},
        {"$0000000001", 1}, // leading zeros are not significant digits
        {" \t12 \t", 12},
        {"2147483647", kMax},
        {"-2147483648", kMin},
        {"$7FFFFFFF", kMax},
        {"$FFFFFFFF", -1}, // hexadecimal wraps into the signed range
        {"0x80000000", kMin},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"$100000000", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"+5", std::nullopt},
        {"-0x1F", std::nullopt},
        {"0x-1", std::nullopt},
        {"1F", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"0x1G", std::nullopt},
        {"\"5\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text: [") + c.text + "]");
        EXPECT_EQ(ParseIniInteger(c.text), c.value);
    }
}

class SettingsFileTest : public ::testing::Test {
protected:
    std::filesystem::path SettingsPath() const { return folder_ / "KESTRA.INI"; }
    TempFolder folder_;
};

TEST_F(SettingsFileTest, NoFileGivesZeroAndNoFileIsCreated) {
    myDbgTool::DebugIndex = 77;
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 0);
    myDbgTool::DebugIndex = 5;
    myDbgTool::SaveDebugIndex(folder_.Folder());
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

// Each case: the file as found, the value read, the value written back and the file afterwards.
TEST_F(SettingsFileTest, ReadsTheValueAndWritesItBackKeepingEveryOtherByte) {
    const struct {
        const char* name;
        std::string before;
        int32_t read;
        int32_t written;
        std::string after;
    } cases[] = {
        {"hexadecimal read, decimal written", "[main]\r\ndebug_index=0x1F\r\n", 31, 31,
         "[main]\r\ndebug_index=31\r\n"},
        {"other lines kept",
         "; settings\r\n[Other]\r\na = 1 \r\n\r\n[main]\r\ndebug_index=2\r\n"
         "after=x\r\n[Last]\r\nb=2",
         2, -40,
         "; settings\r\n[Other]\r\na = 1 \r\n\r\n[main]\r\ndebug_index=-40\r\nafter=x\r\n[Last]\r\n"
         "b=2"},
        {"names without case or blanks", "  [ MAIN ]  \n  Debug_Index  =  -12  \n", -12, 100,
         "  [ MAIN ]  \n  Debug_Index  =  100  \n"},
        {"key missing in the section", "[Main]\nother=1\n\n[next]\ndebug_index=9\n", 0, 0,
         "[Main]\nother=1\ndebug_index=0\n\n[next]\ndebug_index=9\n"},
        {"key missing, section ends the file in blank lines", "[main]\nx=1\n\n\n", 0, 0,
         "[main]\nx=1\ndebug_index=0\n\n\n"},
        {"section missing, CR LF file", "; only\r\n[other]\r\ndebug_index=7\r\n", 0, 0,
         "; only\r\n[other]\r\ndebug_index=7\r\n[Main]\r\ndebug_index=0\r\n"},
        {"section missing, LF file with no last line end", "[other]\nk=v", 0, 3,
         "[other]\nk=v\n[Main]\ndebug_index=3\n"},
        {"section missing, no line end at all", "k=v", 0, 0, "k=v\r\n[Main]\r\ndebug_index=0\r\n"},
        {"empty file", "", 0, 0, "[Main]\r\ndebug_index=0\r\n"},
        {"section header is the last line, without line end", "[main]", 0, 0,
         "[main]\r\ndebug_index=0\r\n"},
        {"key on the last line, without line end", "[main]\r\ndebug_index=3", 3, 4,
         "[main]\r\ndebug_index=4"},
        {"value not a number", "[main]\ndebug_index=abc\n", 0, 0, "[main]\ndebug_index=0\n"},
        {"value empty", "[main]\r\ndebug_index=\r\n", 0, 6, "[main]\r\ndebug_index=6\r\n"},
        {"value out of range", "[main]\ndebug_index=4294967296\n", 0, 0, "[main]\ndebug_index=0\n"},
        {"a line without = is no key", "[main]\ndebug_index\n", 0, 0,
         "[main]\ndebug_index\ndebug_index=0\n"},
        {"key twice: the first counts", "[main]\ndebug_index=4\ndebug_index=9\n", 4, 5,
         "[main]\ndebug_index=5\ndebug_index=9\n"},
        {"section twice: the first counts", "[main]\ndebug_index=3\n[x]\n[MAIN]\ndebug_index=9\n",
         3, 8, "[main]\ndebug_index=8\n[x]\n[MAIN]\ndebug_index=9\n"},
        {"section twice, key only in the second", "[main]\na=1\n[Main]\ndebug_index=9\n", 0, 0,
         "[main]\na=1\ndebug_index=0\n[Main]\ndebug_index=9\n"},
        {"mixed line ends: the first one sets the style", "[x]\r\nk=v\n", 0, 0,
         "[x]\r\nk=v\n[Main]\r\ndebug_index=0\r\n"},
        {"binary bytes", "\0\xFF\xFE[x]\r\n[main]\r\n\x80\0=1\r\ndebug_index=$10\r\n\xC3(\0\r\n"s,
         16, 17, "\0\xFF\xFE[x]\r\n[main]\r\n\x80\0=1\r\ndebug_index=17\r\n\xC3(\0\r\n"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(SettingsPath(), c.before);
        myDbgTool::DebugIndex = 12345;
        myDbgTool::LoadDebugIndex(folder_.Folder());
        EXPECT_EQ(myDbgTool::DebugIndex, c.read);
        EXPECT_EQ(ReadBytes(SettingsPath()), c.before); // reading changes nothing
        myDbgTool::DebugIndex = c.written;
        myDbgTool::SaveDebugIndex(folder_.Folder());
        EXPECT_EQ(ReadBytes(SettingsPath()), c.after);
    }
}

TEST_F(SettingsFileTest, AFolderInTheFilesPlaceReadsAsZeroAndFailsTheWrite) {
    std::filesystem::create_directory(SettingsPath());
    myDbgTool::DebugIndex = 9;
    EXPECT_NO_THROW(myDbgTool::LoadDebugIndex(folder_.Folder()));
    EXPECT_EQ(myDbgTool::DebugIndex, 0);
    EXPECT_THROW(myDbgTool::SaveDebugIndex(folder_.Folder()), IoError);
    EXPECT_TRUE(std::filesystem::is_directory(SettingsPath()));
}

TEST_F(SettingsFileTest, AReadOnlyFileFailsTheWriteAndKeepsItsContent) {
    const std::string content = "[main]\r\ndebug_index=5\r\n";
    WriteBytes(SettingsPath(), content);
    std::filesystem::permissions(SettingsPath(), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    if (std::FILE* probe = std::fopen(SettingsPath().string().c_str(), "r+b")) {
        std::fclose(probe);
        std::filesystem::permissions(SettingsPath(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
        GTEST_SKIP() << "this user may write read-only files (root)";
    }
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 5);
    myDbgTool::DebugIndex = 6;
    EXPECT_THROW(myDbgTool::SaveDebugIndex(folder_.Folder()), IoError);
    std::filesystem::permissions(SettingsPath(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(ReadBytes(SettingsPath()), content);
}

TEST_F(SettingsFileTest, TensOfMegabytesAreReadAndRewrittenWhole) {
    // About 24 MB of keys in section main, the one that counts at its very end.
    std::string filler;
    filler.reserve(25'000'000);
    for (int i = 0; i < 600000; ++i)
        filler += "key" + std::to_string(i) + "=some value of the line\r\n";
    const std::string before = "[main]\r\n" + filler + "debug_index=0x1F\r\n[tail]\r\nz=1\r\n";
    WriteBytes(SettingsPath(), before);
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 31);
    myDbgTool::DebugIndex = 42;
    myDbgTool::SaveDebugIndex(folder_.Folder());
    EXPECT_TRUE(ReadBytes(SettingsPath()) ==
                "[main]\r\n" + filler + "debug_index=42\r\n[tail]\r\nz=1\r\n");
}

TEST_F(SettingsFileTest, AFileAboveTheLimitIsNeitherReadNorRewritten) {
    WriteBytes(SettingsPath(), "[main]\r\ndebug_index=7\r\n");
    const auto size = static_cast<std::uintmax_t>(IniFile::kMaxFileBytes) + 1;
    std::filesystem::resize_file(SettingsPath(), size);
    myDbgTool::LoadDebugIndex(folder_.Folder());
    EXPECT_EQ(myDbgTool::DebugIndex, 0);
    EXPECT_THROW(myDbgTool::SaveDebugIndex(folder_.Folder()), IoError);
    EXPECT_EQ(std::filesystem::file_size(SettingsPath()), size);
}

} // namespace
} // namespace reflash
