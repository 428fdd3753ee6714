// The files reflash-cli writes by name (platform/FileSystem.h): records that start on lines of
// their own, the check that a log has a place, and UTF-8 names, on Linux and under wine.
#include "platform/FileSystem.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

// A UTF-8 name as a path of the system's, and back as the program's UTF-8 string.
std::filesystem::path Utf8Path(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}
std::string Utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(RecordFileTest, ARecordStartsOnALineOfItsOwn) {
    const struct {
        const char* what;
        std::string before;
        std::string after;
    } cases[] = {
        {"no file yet", "", "{\"n\":2}\n"},
        {"after whole lines", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
        {"after a line a crash cut short", "{\"n\":1", "{\"n\":1\n{\"n\":2}\n"},
        {"after a line ended CR LF", "{\"n\":1}\r\n", "{\"n\":1}\r\n{\"n\":2}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const auto path = folder / "station.jsonl";
        if (!c.before.empty())
            WriteBytes(path, c.before);
        const AppendResult result = AppendRecord(path.string(), "{\"n\":2}\n");
        EXPECT_EQ(result.outcome, AppendResult::Appended) << result.reason;
        EXPECT_EQ(ReadBytes(path), c.after);
    }
}

TEST(RecordFileTest, TheLogCheckOpensWhatTheRecordsWillAndGivesTheSystemsReason) {
    TempFolder folder;
    const auto log = folder / "station.jsonl";
    EXPECT_EQ(AppendRefusal(log.string()), "");
    EXPECT_TRUE(std::filesystem::exists(log)) << "made, as the records would make it";
    EXPECT_EQ(ReadBytes(log), "");
    WriteBytes(log, "{}\n");
    EXPECT_EQ(AppendRefusal(log.string()), "");
    EXPECT_EQ(ReadBytes(log), "{}\n") << "nothing written";

    // A folder, and a file in a folder that is not there.
    const std::string refusals[] = {AppendRefusal(folder.Folder()),
                                    AppendRefusal((folder / "missing" / "x.jsonl").string())};
    for (const std::string& reason : refusals)
        EXPECT_NE(reason, "");
#if !defined(_WIN32)
    EXPECT_EQ(refusals[0], "Is a directory");
    EXPECT_EQ(refusals[1], "No such file or directory");
#endif
    EXPECT_EQ(AppendRecord((folder / "missing" / "x.jsonl").string(), "{}\n").reason, refusals[1]);
}

TEST(RecordFileTest, UtfEightNamesAreTheNamesOpened) {
    TempFolder folder;
    const auto inner = (folder / "") / Utf8Path("Jos\xc3\xa9 \xce\xb1\xce\xb2");
    std::filesystem::create_directory(inner);
    const auto log = inner / Utf8Path("r\xc3\xa9sultats.jsonl");
    EXPECT_EQ(AppendRefusal(Utf8(log)), "");
    EXPECT_EQ(AppendRecord(Utf8(log), "{}\n").outcome, AppendResult::Appended);
    EXPECT_EQ(ReadBytes(log), "{}\n");

    const auto trace = inner / Utf8Path("trac\xc3\xa9.txt");
    std::FILE* file = OpenFile(Utf8(trace), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("x\n", file);
    std::fclose(file);
    EXPECT_EQ(ReadBytes(trace), "x\n");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(inner))
        ++entries;
    EXPECT_EQ(entries, 2u) << "no other name made";
}

} // namespace
} // namespace reflash
