// The Windows program end to end: reflash.exe started as a process of its own from a folder that
// holds it, the drop-in FTD2XX.DLL (which Windows takes from the program's folder first) and the
// DLL's plates file, and driven from here through its window messages as a user's clicks would
// drive it: find the window, click "Raz ", read the memo.
//
// Tests run in parallel under one wine server, so each case has its own folder and looks only
// at the windows of the process it started.
#include "support/TempFolder.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/dropin/DropInPlates.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using Deadline = std::chrono::steady_clock::time_point;

Deadline In(std::chrono::seconds seconds) {
    return std::chrono::steady_clock::now() + seconds;
}

bool Passed(Deadline deadline) {
    return std::chrono::steady_clock::now() > deadline;
}

// program/ beside this driver: reflash.exe and the drop-in FTD2XX.DLL, put there by the build.
std::filesystem::path BuiltProgramFolder() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::string(path, n)).parent_path() / "program";
}

std::string ClassOf(HWND hwnd) {
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof(name));
    return name;
}

bool IsClass(HWND hwnd, const char* name) {
    return lstrcmpiA(ClassOf(hwnd).c_str(), name) == 0;
}

// A window's text, read with WM_GETTEXT, which the system carries across processes. The program
// answers while it waits on the plate, as its waits handle window messages; empty when it does
// not answer within a few seconds.
std::string TextOf(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
        return {};
    std::string text(length + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 5000, &copied))
        return {};
    text.resize(std::min<size_t>(copied, length));
    return text;
}

// The top-level windows of one process.
std::vector<HWND> WindowsOf(DWORD processId) {
    struct Search {
        DWORD processId;
        std::vector<HWND> found;
    } search{processId, {}};
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner == s.processId)
                s.found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// reflash.exe from a folder of its own, as a user starts it. Whatever happens in a test, the
// process does not outlive it: it runs in a job that ends it when the driver lets the job go,
// and the destructor ends it when it is still running.
class RunningProgram {
public:
    explicit RunningProgram(const std::filesystem::path& exe) {
        job_ = CreateJobObjectA(nullptr, nullptr);
        if (job_) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits,
                                    sizeof(limits));
        }
        const std::string path = exe.string();
        std::string commandLine;
        commandLine.append(1, '"').append(path).append(1, '"');
        const std::string folder = exe.parent_path().string();
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_SUSPENDED, nullptr, folder.c_str(), &startup, &process_)) {
            ADD_FAILURE() << "CreateProcessA failed: " << GetLastError();
            return;
        }
        if (job_)
            AssignProcessToJobObject(job_, process_.hProcess);
        ResumeThread(process_.hThread);
    }

    ~RunningProgram() {
        if (process_.hProcess) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process_.hProcess, 99);
                WaitForSingleObject(process_.hProcess, 10000);
            }
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        if (job_)
            CloseHandle(job_);
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return process_.hProcess != nullptr; }
    bool Running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

    // The program's visible top-level window with this caption; null when none shows before the
    // deadline or the program ends first.
    HWND WaitForWindow(const std::string& caption, Deadline deadline) const {
        while (Running() && !Passed(deadline)) {
            for (HWND hwnd : WindowsOf(process_.dwProcessId)) {
                char text[64] = {};
                GetWindowTextA(hwnd, text, sizeof(text));
                if (IsWindowVisible(hwnd) && caption == text)
                    return hwnd;
            }
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }

    // The caption and text of a message box the program shows, if any (class "#32770").
    std::string OpenBox() const {
        for (HWND hwnd : WindowsOf(process_.dwProcessId)) {
            if (!IsClass(hwnd, "#32770") || !IsWindowVisible(hwnd))
                continue;
            char caption[128] = {};
            GetWindowTextA(hwnd, caption, sizeof(caption));
            std::string box = caption;
            for (HWND child = GetWindow(hwnd, GW_CHILD); child;
                 child = GetWindow(child, GW_HWNDNEXT))
                if (IsClass(child, "Static"))
                    if (const std::string text = TextOf(child); !text.empty())
                        box += " | " + text;
            return box;
        }
        return {};
    }

    // The exit code once the program has ended, or -1 when it is still running at the deadline.
    long WaitForExit(Deadline deadline) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(std::max<long long>(
                                                       left.count(), 0))) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    HANDLE job_ = nullptr;
    PROCESS_INFORMATION process_{};
};

// The controls of fmReflash, found as any outside program finds them: by class, caption and
// style.
struct ServiceWindow {
    HWND window = nullptr;
    HWND btRaz = nullptr;
    HWND memo1 = nullptr;
    HWND edit1 = nullptr;

    explicit ServiceWindow(HWND hwnd) : window(hwnd) {
        EnumChildWindows(
            hwnd,
            [](HWND child, LPARAM param) -> BOOL {
                auto& w = *reinterpret_cast<ServiceWindow*>(param);
                char caption[32] = {};
                GetWindowTextA(child, caption, sizeof(caption));
                const bool multiLine = (GetWindowLongPtrA(child, GWL_STYLE) & ES_MULTILINE) != 0;
                if (IsClass(child, "Button") && std::string(caption) == "Raz ")
                    w.btRaz = child;
                else if (IsClass(child, "Edit"))
                    (multiLine ? w.memo1 : w.edit1) = child;
                return TRUE;
            },
            reinterpret_cast<LPARAM>(this));
    }
};

class Win32E2E : public ::testing::Test {
protected:
    Win32E2E() {
        const std::filesystem::path built = BuiltProgramFolder();
        for (const char* file : {"reflash.exe", "FTD2XX.DLL"})
            std::filesystem::copy_file(built / file, folder_ / file);
    }

    std::filesystem::path PlatesFile() const { return folder_ / DropInPlates::kFileName; }
    int Cell16() const {
        const auto plates = ParseVirtualBridgePlates(ReadBytes(PlatesFile()));
        return plates.empty() ? -1 : plates[0].eeprom[plate_eeprom::kResetCell];
    }

    // Starts the program, types `value` into the value box, clicks "Raz " once the window shows,
    // and returns the memo's text once the run has ended; then closes the program as the user
    // does and checks that it ends cleanly.
    std::string RazOnce(const std::string& value) {
        RunningProgram program(folder_ / "reflash.exe");
        if (!program.Started())
            return {};
        const HWND hwnd = program.WaitForWindow("Zelvant TEST", In(60s));
        if (!hwnd) {
            ADD_FAILURE() << "no window \"Zelvant TEST\"; " << program.OpenBox();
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

        // Posted: the run happens inside the button's click, which would hold a sent message.
        PostMessageA(window.btRaz, BM_CLICK, 0, 0);
        std::string memo;
        const Deadline deadline = In(60s);
        while (!Passed(deadline)) {
            memo = TextOf(window.memo1);
            // The run is over when the result line shows and btRaz is enabled again.
            if (memo.find("ret code ") != std::string::npos && IsWindowEnabled(window.btRaz))
                break;
            if (const std::string box = program.OpenBox(); !box.empty()) {
                ADD_FAILURE() << "a message box opened: " << box;
                return memo;
            }
            std::this_thread::sleep_for(100ms);
        }

        PostMessageA(hwnd, WM_CLOSE, 0, 0);
        EXPECT_EQ(program.WaitForExit(In(30s)), 0) << "the program did not end cleanly";
        return memo;
    }

    TempFolder folder_;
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
