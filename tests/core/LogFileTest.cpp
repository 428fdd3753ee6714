#include "diagnostics/IoError.h"
#include "app/globales.h"
#include "app/myDbgTool.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"

#include "SettingsTempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace reflash {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;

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

TEST_F(LogFileTest, AFolderInTheFilesPlaceRaisesIoErrorOnlyWhileLoggingIsOn) {
    std::filesystem::create_directory(LogPath());
    EXPECT_NO_THROW(WriteLog("off: nothing is tried"));
    globales::LogToFile = true;
    EXPECT_THROW(WriteLog("on: the open fails"), IoError);
    // The debugger output came first and got the text all the same.
    EXPECT_EQ(shell_.DebugLines().back(), "on: the open fails");
    EXPECT_TRUE(std::filesystem::is_directory(LogPath()));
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
