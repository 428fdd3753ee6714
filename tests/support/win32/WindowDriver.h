#pragma once
// Drives the Windows program from outside, as any other program could: finds its windows and
// controls by process, class, caption and style, reads their texts and posts the clicks that a
// user's would be. Used by the end-to-end tests and by the package tests' driver, which has no
// test framework, so nothing here asserts: each step says what it found.
#include "support/ChildProcess.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace reflash::test {

inline std::string ClassOf(HWND hwnd) {
    char name[128] = {};
    GetClassNameA(hwnd, name, sizeof(name));
    return name;
}

inline bool IsClass(HWND hwnd, const char* name) {
    return lstrcmpiA(ClassOf(hwnd).c_str(), name) == 0;
}

// The caption the system keeps for a window; for another process's window it asks nothing of
// that process, so it answers also while the program is busy.
inline std::string CaptionOf(HWND hwnd) {
    char caption[256] = {};
    GetWindowTextA(hwnd, caption, sizeof(caption));
    return caption;
}

// A window's text, read with WM_GETTEXT, which the system carries across processes. The program
// answers while it waits on the plate, as its waits handle window messages; empty when it does
// not answer within a few seconds.
inline std::string TextOf(HWND hwnd) {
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

// The top-level windows of one process. Tests run side by side under one wine server: each looks
// only at the windows of its own processes.
inline std::vector<HWND> WindowsOf(DWORD processId) {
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

// The program's visible top-level window with this caption; null when none shows before the
// deadline or the program ends first.
inline HWND WaitForWindow(ChildProcess& program, const std::string& caption, Deadline deadline) {
    while (program.Running() && !Passed(deadline)) {
        for (HWND hwnd : WindowsOf(program.Id()))
            if (IsWindowVisible(hwnd) && CaptionOf(hwnd) == caption)
                return hwnd;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

// The caption and texts of a message box the program shows ("caption | text"), empty when none.
inline std::string OpenBox(DWORD processId) {
    for (HWND hwnd : WindowsOf(processId)) {
        if (!IsClass(hwnd, "#32770") || !IsWindowVisible(hwnd))
            continue;
        std::string box = CaptionOf(hwnd);
        for (HWND child = GetWindow(hwnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if (IsClass(child, "Static"))
                if (const std::string text = TextOf(child); !text.empty())
                    box += " | " + text;
        return box;
    }
    return {};
}

// The controls of fmReflash, found by class, caption and style; null where one is missing.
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
                const bool multiLine = (GetWindowLongPtrA(child, GWL_STYLE) & ES_MULTILINE) != 0;
                if (IsClass(child, "Button") && CaptionOf(child) == "Raz ")
                    w.btRaz = child;
                else if (IsClass(child, "Edit"))
                    (multiLine ? w.memo1 : w.edit1) = child;
                return TRUE;
            },
            reinterpret_cast<LPARAM>(this));
    }

    // Posted, not sent: the run happens inside the button's click, which would hold a sent
    // message until the run is over.
    void ClickRaz() const { PostMessageA(btRaz, BM_CLICK, 0, 0); }
    // What the close box does.
    void Close() const { PostMessageA(window, WM_CLOSE, 0, 0); }
};

struct RazResult {
    std::string memo;  // as it last read
    std::string box;   // a message box that opened meanwhile, empty when none did
    bool over = false; // the result line showed and btRaz is enabled again
};

// Reads the memo until the run that a click on "Raz " started is over, a message box opens or
// the deadline passes.
inline RazResult WaitForRazResult(ChildProcess& program, const ServiceWindow& window,
                                  Deadline deadline) {
    RazResult result;
    while (!Passed(deadline)) {
        result.memo = TextOf(window.memo1);
        if (result.memo.find("ret code ") != std::string::npos && IsWindowEnabled(window.btRaz)) {
            result.over = true;
            break;
        }
        if (result.box = OpenBox(program.Id()); !result.box.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

} // namespace reflash::test
