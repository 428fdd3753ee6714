// Drives an installed reflash.exe as a technician does, for the package tests: starts it from its
// own folder, waits for its window, clicks "Raz ", waits for the memo's result line and closes
// the window. Prints "memo: <text>" and exits 0 when the program showed a result and ended
// cleanly; prints what went wrong and exits 1 otherwise.
//   usage: reflash_reset_driver.exe <path of reflash.exe>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ClassOf(HWND hwnd) {
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof(name));
    return name;
}

// WM_GETTEXT, which the system carries across processes; empty when the window does not answer.
std::string TextOf(HWND hwnd) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
        return {};
    std::string text(length + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                             SMTO_ABORTIFHUNG, 5000, &copied))
        return {};
    text.resize(copied < length ? copied : length);
    return text;
}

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
            if (owner == s.processId && IsWindowVisible(hwnd))
                s.found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WindowCaptioned(DWORD processId, const std::string& caption) {
    for (HWND hwnd : WindowsOf(processId))
        if (TextOf(hwnd) == caption)
            return hwnd;
    return nullptr;
}

// The caption of a message box the program shows, or empty.
std::string OpenBox(DWORD processId) {
    for (HWND hwnd : WindowsOf(processId))
        if (ClassOf(hwnd) == "#32770")
            return TextOf(hwnd);
    return {};
}

struct Controls {
    HWND btRaz = nullptr;
    HWND memo1 = nullptr;
};

Controls ControlsOf(HWND window) {
    Controls controls;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM param) -> BOOL {
            auto& c = *reinterpret_cast<Controls*>(param);
            const std::string cls = ClassOf(child);
            if (lstrcmpiA(cls.c_str(), "Button") == 0 && TextOf(child) == "Raz ")
                c.btRaz = child;
            else if (lstrcmpiA(cls.c_str(), "Edit") == 0 &&
                     (GetWindowLongPtrA(child, GWL_STYLE) & ES_MULTILINE))
                c.memo1 = child;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&controls));
    return controls;
}

int Fail(const std::string& what, HANDLE process) {
    std::printf("failed: %s\n", what.c_str());
    std::fflush(stdout);
    if (process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT)
        TerminateProcess(process, 99);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: %s <path of reflash.exe>\n", argv[0]);
        return 1;
    }
    const std::string exe = argv[1];
    const std::string folder = exe.substr(0, exe.find_last_of("\\/"));
    std::string commandLine = "\"" + exe + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process))
        return Fail("cannot start " + exe + ": error " + std::to_string(GetLastError()), nullptr);
    CloseHandle(process.hThread);
    const HANDLE program = process.hProcess;
    const DWORD pid = process.dwProcessId;

    HWND window = nullptr;
    for (const auto deadline = Clock::now() + 60s; !window; std::this_thread::sleep_for(50ms)) {
        if (Clock::now() > deadline || WaitForSingleObject(program, 0) != WAIT_TIMEOUT)
            return Fail("no window \"Zelvant TEST\"; box: " + OpenBox(pid), program);
        window = WindowCaptioned(pid, "Zelvant TEST");
    }
    const Controls controls = ControlsOf(window);
    if (!controls.btRaz || !controls.memo1)
        return Fail("the window has no \"Raz \" button or no memo", program);

    // Posted: the command runs inside the click, which would hold a sent message.
    PostMessageA(controls.btRaz, BM_CLICK, 0, 0);
    std::string memo;
    for (const auto deadline = Clock::now() + 60s;; std::this_thread::sleep_for(100ms)) {
        memo = TextOf(controls.memo1);
        if (memo.find("ret code ") != std::string::npos && IsWindowEnabled(controls.btRaz))
            break;
        if (const std::string box = OpenBox(pid); !box.empty())
            return Fail("a message box opened: " + box, program);
        if (Clock::now() > deadline)
            return Fail("no result in the memo; it holds \"" + memo + "\"", program);
    }
    while (!memo.empty() && (memo.back() == '\n' || memo.back() == '\r'))
        memo.pop_back();
    std::printf("memo: %s\n", memo.c_str());
    std::fflush(stdout);

    PostMessageA(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(program, 30000) != WAIT_OBJECT_0)
        return Fail("the program did not end after its window was closed", program);
    DWORD code = 0;
    GetExitCodeProcess(program, &code);
    CloseHandle(program);
    if (code != 0)
        return Fail("the program ended with exit code " + std::to_string(code), nullptr);
    return 0;
}
