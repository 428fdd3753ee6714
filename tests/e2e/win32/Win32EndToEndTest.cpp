// The Windows program end to end: reflash.exe started as a process of its own from a folder that
// holds it, the drop-in FTD2XX.DLL (which Windows takes from the program's folder first) and the
// DLL's plates file, and driven from here through its window messages as a user's clicks would
// drive it: find the window, click "Raz ", read the memo.
//
// Tests run in parallel under one wine server, so each case has its own folder and looks only
// at the windows of the process it started.
#include "support/ChildProcess.h"
#include "support/DropInFolder.h"
#include "support/TempFolder.h"
#include "support/win32/WindowDriver.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::DropInFolder;
using test::In;
using test::ReadBytes;
using test::ServiceWindow;
using test::TextOf;
using test::WriteBytes;

class Win32E2E : public ::testing::Test {
protected:
    // program/ beside this driver: reflash.exe and the drop-in FTD2XX.DLL, put there by the build.
    Win32E2E() {
        const std::filesystem::path built = test::TestProgramFolder() / "program";
        for (const char* file : {"reflash.exe", "FTD2XX.DLL"})
            folder_.Put(built / file, file);
    }

    std::filesystem::path PlatesFile() const { return folder_.PlatesFile(); }
    int Cell16() const { return folder_.Cell16(); }

    // Starts the program, types `value` into the value box, clicks "Raz " once the window shows,
    // and returns the memo's text once the run has ended; then closes the program as the user
    // does and checks that it ends cleanly.
    std::string RazOnce(const std::string& value) {
        test::ChildOptions options;
        options.folder = folder_.Folder();
        ChildProcess program(folder_.Path("reflash.exe"), options);
        if (!program.Started()) {
            ADD_FAILURE() << program.Failure();
            return {};
        }
        const HWND hwnd = test::WaitForWindow(program, "Zelvant TEST", In(60s));
        if (!hwnd) {
            ADD_FAILURE() << "no window \"Zelvant TEST\"; " << test::OpenBox(program.Id());
            return {};
        }
        const ServiceWindow window(hwnd);
        if (!window.btRaz || !window.memo1 || !window.edit1) {
            ADD_FAILURE() << "the window lacks btRaz, Memo1 or Edit1";
            return {};
        }
        EXPECT_EQ(TextOf(window.edit1), "3");
        EXPECT_TRUE(SendMessageTimeoutA(window.edit1, WM_SETTEXT, 0,
                                        reinterpret_cast<LPARAM>(value.c_str()), SMTO_ABORTIFHUNG,
                                        5000, nullptr));
        EXPECT_EQ(TextOf(window.edit1), value);

        window.ClickRaz();
        const test::RazResult result = test::WaitForRazResult(program, window, In(60s));
        if (!result.box.empty()) {
            ADD_FAILURE() << "a message box opened: " << result.box;
            return result.memo;
        }

        window.Close();
        EXPECT_EQ(program.WaitForExit(In(30s)), std::optional<int>(0))
            << "the program did not end cleanly";
        return result.memo;
    }

    DropInFolder folder_;
};

TEST_F(Win32E2E, TheDefaultPlateTakesTheValueBoxIntoCell16) {
    ASSERT_FALSE(std::filesystem::exists(PlatesFile())); // the DLL's one default plate
    EXPECT_EQ(RazOnce("7"), "ret code 1\r\n");
    EXPECT_EQ(Cell16(), 7);
}

TEST_F(Win32E2E, WithNoPlateTheMemoShowsMinus3) {
    const std::string plates = "# no plate is plugged in\r\n";
    WriteBytes(PlatesFile(), plates);
    EXPECT_EQ(RazOnce("7"), "ret code -3\r\n");
    EXPECT_EQ(ReadBytes(PlatesFile()), plates);
}

} // namespace
} // namespace reflash
