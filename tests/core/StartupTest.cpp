/*
 * Checks program start-up and shut-down in three parts: cutting the executable's folder out of its
 * path, the values globales holds after Start and Stop, and the sequence RunProgram drives through
 * a host. The host here is a recorder that copies the process-wide values at each step, so a test
 * can tell what was already in place when that step began. Those values outlive a single test,
 * which is why the fixture overwrites them first. The settings go through a real file in a
 * temporary folder, next to the path given as the executable.
 */
#include "app/Startup.h"
#include "app/IniFile.h"
#include "app/globales.h"
#include "app/myDbgTool.h"
#include "bridge/D2XXUnit.h"
#include "diagnostics/IoError.h"
#include "platform/ExecutablePath.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

// The folder is the path up to and including its last separator, so a file name can be appended
// directly; a path without one gives an empty folder. On Windows both slashes separate, and
// whichever comes last ends the folder.
TEST(StartupTest, TheExecutablesFolderKeepsItsTrailingSeparator) {
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/opt/reflash/reflash", "/opt/reflash/"},
        {"/reflash", "/"},
        {"reflash", ""},
        {"", ""},
#ifdef _WIN32
        {"C:\\Tools\\reflash.exe", "C:\\Tools\\"},
        {"C:\\Program Files\\reflash\\reflash.exe", "C:\\Program Files\\reflash\\"},
        {"C:/Tools/reflash.exe", "C:/Tools/"},
        {"C:\\Tools/sub\\reflash.exe", "C:\\Tools/sub\\"},
        {"C:\\Tools\\sub/reflash.exe", "C:\\Tools\\sub/"},
        {"\\\\server\\share\\reflash.exe", "\\\\server\\share\\"},
#else
        {"/opt/odd\\name", "/opt/"}, // a backslash is an ordinary character here
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FolderOf(c.path), c.folder);
    }
}

TEST(StartupTest, GlobalesStartSetsTheStartUpValuesAndStopEmptiesTheFolder) {
    // Each value differs from the one Start must give, so the checks below cannot pass on what was
    // there before.
    globales::LogToFile = true;
    globales::NormaliseImages = false;
    globales::BrandCode = 35;
    globales::Start("/opt/reflash/reflash");
    EXPECT_EQ(globales::ExeFolder, "/opt/reflash/");
    EXPECT_FALSE(globales::LogToFile);
    EXPECT_TRUE(globales::NormaliseImages);
    EXPECT_EQ(globales::BrandCode, -1);
    globales::Stop();
    EXPECT_EQ(globales::ExeFolder, "");
}

// A toolkit that records each call with what the process-wide values hold at that moment.
class RecordingHost : public ApplicationHost {
public:
    struct Call {
        std::string step;
        std::string exeFolder;
        int32_t debugIndex;
        bool logToFile;
        bool normaliseImages;
        int32_t brandCode;
        // The fixture clears both underlying values, so this is true only if start-up has set
        // them.
        bool bridgeLayerStarted;
    };

    void InitialiseApplication() override { Record("InitialiseApplication"); }
    void CreateMainWindow() override {
        // Recorded before the brand code changes, so this step still shows the start-up value and
        // 35 first shows up in RunMessageLoop.
        Record("CreateMainWindow");
        globales::BrandCode = 35; // what FormCreate does
    }
    int RunMessageLoop() override {
        Record("RunMessageLoop");
        // Most tests leave the function empty, and calling an empty std::function would throw.
        if (duringLoop)
            duringLoop();
        // Not zero, so a test can tell that RunProgram hands on the loop's own result.
        return 3;
    }

    std::vector<Call> calls;
    // Runs after the loop's values are recorded, so what it changes does not show in calls. It may
    // throw to act as a failing loop.
    std::function<void()> duringLoop;

private:
    void Record(const char* step) {
        calls.push_back({step, globales::ExeFolder, myDbgTool::DebugIndex, globales::LogToFile,
                         globales::NormaliseImages, globales::BrandCode,
                         BridgeErrorDialogs && BridgeXonChar == 17});
    }
};

class StartupRunTest : public ::testing::Test {
protected:
    // ports_ is given the address of shell_, so shell_ must stay declared before it: members are
    // built in that order and destroyed in reverse.
    StartupRunTest() : ports_(Ports{nullptr, &shell_, nullptr, nullptr}) {
        // Leftovers of an earlier run, which start-up must replace.
        globales::ExeFolder = "stale";
        globales::LogToFile = true;
        globales::NormaliseImages = false;
        globales::BrandCode = 7;
        myDbgTool::DebugIndex = 99;
        BridgeErrorDialogs = false;
        BridgeXonChar = 0;
    }

    // No such file is created; the path only tells RunProgram which folder to use.
    std::string ExePath() const { return folder_.Folder() + "reflash.exe"; }
    std::filesystem::path SettingsPath() const { return folder_ / "KESTRA.INI"; }

    TempFolder folder_;
    RecordingShell shell_;
    ScopedPorts ports_;
    RecordingHost host_;
};

TEST_F(StartupRunTest, ModulesStartBeforeTheWindowAndTheSettingsAreWrittenBackAfterTheLoop) {
    WriteBytes(SettingsPath(), "[main]\r\ndebug_index=0x1F\r\n");
    host_.duringLoop = [&] {
        // Still the original text: nothing may be written back while the loop runs.
        EXPECT_EQ(ReadBytes(SettingsPath()), "[main]\r\ndebug_index=0x1F\r\n");
        myDbgTool::DebugIndex = 12; // the value at shut-down is the one written
    };

    EXPECT_EQ(RunProgram(ExePath(), host_), 3);

    const std::string folder = folder_.Folder();
    ASSERT_EQ(host_.calls.size(), 3u);
    const char* steps[] = {"InitialiseApplication", "CreateMainWindow", "RunMessageLoop"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(steps[i]);
        const auto& call = host_.calls[i];
        EXPECT_EQ(call.step, steps[i]);
        EXPECT_EQ(call.exeFolder, folder);
        // 0x1F in the file is 31, and it is already loaded at the first step.
        EXPECT_EQ(call.debugIndex, 31);
        EXPECT_FALSE(call.logToFile);
        EXPECT_TRUE(call.normaliseImages);
        EXPECT_TRUE(call.bridgeLayerStarted);
    }
    EXPECT_EQ(host_.calls[0].brandCode, -1);
    EXPECT_EQ(host_.calls[1].brandCode, -1);
    EXPECT_EQ(host_.calls[2].brandCode, 35);

    EXPECT_EQ(globales::ExeFolder, "");
    // The value comes back in decimal, with the section line and the CRLF line ends kept.
    EXPECT_EQ(ReadBytes(SettingsPath()), "[main]\r\ndebug_index=12\r\n");
}

TEST_F(StartupRunTest, WithoutASettingsFileTheIndexIsZeroAndNoFileAppears) {
    EXPECT_EQ(RunProgram(ExePath(), host_), 3);
    ASSERT_FALSE(host_.calls.empty());
    EXPECT_EQ(host_.calls[0].debugIndex, 0);
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));
}

TEST_F(StartupRunTest, AFailingMessageLoopStillShutsEverythingDown) {
    // The dollar sign marks hexadecimal, so $10 is read as 16. This file also has a capital in its
    // section name and bare LF line ends, and both must survive the rewrite.
    WriteBytes(SettingsPath(), "[Main]\ndebug_index=$10\n");
    host_.duringLoop = [] { throw std::runtime_error("loop failed"); };
    EXPECT_THROW(RunProgram(ExePath(), host_), std::runtime_error);
    EXPECT_EQ(globales::ExeFolder, "");
    EXPECT_EQ(ReadBytes(SettingsPath()), "[Main]\ndebug_index=16\n");
}

TEST_F(StartupRunTest, AFolderInTheSettingsFilesPlaceIsNoFile) {
    std::filesystem::create_directory(SettingsPath());
    EXPECT_EQ(RunProgram(ExePath(), host_), 3); // nothing raised: the program's exit code stands
    ASSERT_FALSE(host_.calls.empty());
    EXPECT_EQ(host_.calls[0].debugIndex, 0);
    EXPECT_TRUE(std::filesystem::is_directory(SettingsPath()));
}

TEST_F(StartupRunTest, ASettingsWriteFailureIsRaisedAfterEverythingElseStopped) {
    // A file too large to be a settings file: present, but neither read nor rewritten.
    WriteBytes(SettingsPath(), "[main]\r\ndebug_index=7\r\n");
    // Growing the file leaves its text in front, so an index of 0 below shows that the 7 was not
    // taken from it.
    std::filesystem::resize_file(SettingsPath(), IniFile::kMaxFileBytes + 1);
    EXPECT_THROW(RunProgram(ExePath(), host_), IoError);
    ASSERT_EQ(host_.calls.size(), 3u); // the run itself went through
    EXPECT_EQ(host_.calls[0].debugIndex, 0);
    // An empty folder shows that globales had been stopped although the settings write failed.
    EXPECT_EQ(globales::ExeFolder, "");
}

} // namespace
} // namespace reflash
