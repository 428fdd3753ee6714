#include "app/globales.h"
#include "app/myDbgTool.h"
#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

class LogFileTest : public ::testing::Test {
protected:
    LogFileTest() : ports_(Ports{nullptr, &shell_, nullptr, nullptr}) {
        globales::Start(folder_.Folder() + "reflash.exe");
    }
    ~LogFileTest() override {
        globales::Start(""); // no logging left on for the tests that follow
        globales::Stop();
    }

    std::filesystem::path LogPath() const { return folder_ / "_zvLib.log"; }

    TempFolder folder_;
    RecordingShell shell_;
    ScopedPorts ports_;
};

TEST_F(LogFileTest, NoLogFileIsEverCreated) {
    globales::LogToFile = true;
    for (int i = 0; i < 5; ++i)
        WriteLog("kvGetImage " + std::to_string(i));
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    EXPECT_EQ(shell_.DebugLines().size(), 5u); // the debugger output still gets every text
}

TEST_F(LogFileTest, StartUpStateLeavesAnExistingFileUnchanged) {
    WriteBytes(LogPath(), "earlier\r\n");
    ASSERT_FALSE(globales::LogToFile);
    WriteLog("kivra_Read_Data");
    EXPECT_EQ(ReadBytes(LogPath()), "earlier\r\n");
    EXPECT_EQ(shell_.DebugLines(), std::vector<std::string>{"kivra_Read_Data"});
}

TEST_F(LogFileTest, AppendsEachTextAsItStandsPlusCrLf) {
    WriteBytes(LogPath(), "earlier\r\n");
    globales::LogToFile = true;
    WriteLog("ExtractImage re\xE7u");
    WriteLog("");
    WriteLog("no line end added by the caller");
    EXPECT_EQ(ReadBytes(LogPath()),
              "earlier\r\nExtractImage re\xE7u\r\n\r\nno line end added by the caller\r\n");
    EXPECT_EQ(shell_.DebugLines(), (std::vector<std::string>{"ExtractImage re\xE7u", "",
                                                             "no line end added by the caller"}));
}

TEST_F(LogFileTest, DebugMsgNeverTouchesTheFile) {
    WriteBytes(LogPath(), "");
    globales::LogToFile = true;
    DebugMsg("bridge only");
    EXPECT_EQ(ReadBytes(LogPath()), "");
    EXPECT_EQ(shell_.DebugLines(), std::vector<std::string>{"bridge only"});
}

TEST_F(LogFileTest, WithoutAShellTheTextIsDroppedAndTheFileStillWritten) {
    WriteBytes(LogPath(), "");
    globales::LogToFile = true;
    ScopedPorts noShell(Ports{});
    DebugMsg("dropped");
    WriteLog("kept");
    EXPECT_EQ(ReadBytes(LogPath()), "kept\r\n");
}

// A folder, or (POSIX) a pipe, where the file should be: no file. Nothing is raised, the
// debugger output still gets the text, and the append never waits for a pipe's reader.
TEST_F(LogFileTest, SomethingOtherThanAFileInItsPlaceCountsAsNoFile) {
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
#ifndef _WIN32
        {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
#endif
    };
    globales::LogToFile = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(LogPath());
        const auto type = std::filesystem::status(LogPath()).type();
        EXPECT_NO_THROW(WriteLog(std::string("kvGetImage ") + c.name));
        EXPECT_EQ(shell_.DebugLines().back(), std::string("kvGetImage ") + c.name);
        EXPECT_EQ(std::filesystem::status(LogPath()).type(), type);
        std::filesystem::remove(LogPath());
    }
}

// Another writer appending to the same file at the same time (another program, or anything that
// does not go through WriteLog) loses none of its bytes, nor do the log's own lines: every write
// lands at the file's end as it is then.
TEST_F(LogFileTest, ASecondWritersLinesAreNeverOverwritten) {
#ifdef _WIN32
    // Windows appends through FILE_APPEND_DATA in one step; wine looks up the file's size and
    // then writes there, so under wine two appenders can overwrite each other.
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "wine does not append atomically";
#endif
    WriteBytes(LogPath(), "");
    globales::LogToFile = true;
    constexpr int kLines = 1500;
    const std::string padding(100, '.');
    std::thread other([&] {
        for (int i = 0; i < kLines; ++i)
            ASSERT_EQ(
                AppendToExistingFile(LogPath().string(), "o" + padding + std::to_string(i) + "\r\n")
                    .outcome,
                AppendResult::Appended);
    });
    for (int i = 0; i < kLines; ++i)
        WriteLog("w" + padding + std::to_string(i));
    other.join();

    const std::string content = ReadBytes(LogPath());
    int next[2] = {0, 0}; // each writer's lines arrive whole and in its own order
    for (std::size_t pos = 0; pos < content.size();) {
        const std::size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(pos, end - pos);
        ASSERT_TRUE(!line.empty() && (line[0] == 'o' || line[0] == 'w')) << line;
        int& expected = next[line[0] == 'w'];
        ASSERT_EQ(line, line.substr(0, 1) + padding + std::to_string(expected));
        ++expected;
        pos = end + 2;
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

TEST_F(LogFileTest, TwoThreadsWritingAtOnceGiveOnlyWholeLines) {
    WriteBytes(LogPath(), "");
    globales::LogToFile = true;
    constexpr int kLines = 1500;
    const std::string padding(120, '.');
    auto writer = [&](char thread) {
        for (int i = 0; i < kLines; ++i)
            WriteLog(std::string(1, thread) + padding + std::to_string(i));
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    const std::string content = ReadBytes(LogPath());
    ASSERT_GE(content.size(), 2u);
    ASSERT_EQ(content.substr(content.size() - 2), "\r\n");
    int next[2] = {0, 0}; // each thread's lines arrive whole and in its own order
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t end = content.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(pos, end - pos);
        ASSERT_TRUE(line[0] == 'a' || line[0] == 'b') << line;
        int& expected = next[line[0] - 'a'];
        ASSERT_EQ(line, std::string(1, line[0]) + padding + std::to_string(expected));
        ++expected;
        pos = end + 2;
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

} // namespace
} // namespace reflash
