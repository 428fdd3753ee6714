/*
 * Checks that debug text reaches the debugger channel byte for byte, and that the message pump
 * dispatches what is pending without swallowing WM_QUIT. Debug text is caught by an exception
 * handler that fills a global list, and messages are counted by a hidden window in a static
 * counter. Both are shared between tests, so each user resets them first.
 */
#include "platform/win32/Win32Shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reflash {
namespace {

// Every text that reaches the debugger channel: OutputDebugStringA raises DBG_PRINTEXCEPTION_C
// with the length (terminator included) and the address of the text, which a vectored handler
// sees before the system's own handler swallows it.
std::vector<std::string> g_debugTexts;

LONG CALLBACK CatchDebugText(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    // The reported length includes the terminator: "ret code 1" arrives as 11 and is stored as 10
    // characters, and an empty text arrives as 1.
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2)
        g_debugTexts.emplace_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]),
                                  record->ExceptionInformation[0] - 1);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(Win32ShellTest, DebugOutputHandsTheBytesOverWithoutALineEnd) {
    g_debugTexts.clear();
    // The 1 puts this handler at the front of the list.
    void* handler = AddVectoredExceptionHandler(1, CatchDebugText);
    Win32Shell shell;
    shell.DebugOutput("ret code 1");
    shell.DebugOutput("");
    shell.DebugOutput("quill non trouv\xE9"
                      "e");
    RemoveVectoredExceptionHandler(handler);
    EXPECT_EQ(g_debugTexts, (std::vector<std::string>{"ret code 1", "",
                                                      "quill non trouv\xE9"
                                                      "e"}));
}

// A message-only window that counts what it receives.
struct CountingWindow {
    static constexpr UINT kPing = WM_APP + 1;
    // Static because the window procedure is a plain function without access to the object.
    static inline int pings = 0;

    CountingWindow() {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
            if (msg == kPing) {
                ++pings;
                return LRESULT{0};
            }
            return DefWindowProcA(hwnd, msg, wParam, lParam);
        };
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "Win32ShellTestCounter";
        // The class stays registered, so a second window in the same process reuses it and this
        // call's failure is harmless.
        RegisterClassA(&windowClass);
        hwnd = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, windowClass.hInstance, nullptr);
        pings = 0;
    }
    ~CountingWindow() { DestroyWindow(hwnd); }

    HWND hwnd;
};

TEST(Win32ShellTest, ProcessMessagesDispatchesWhatIsPendingAndReturnsWhenTheQueueIsEmpty) {
    CountingWindow window;
    ASSERT_NE(window.hwnd, nullptr);
    Win32Shell shell;

    shell.ProcessMessages(); // nothing pending: must return at once
    PostMessageA(window.hwnd, CountingWindow::kPing, 0, 0);
    PostMessageA(window.hwnd, CountingWindow::kPing, 0, 0);
    shell.ProcessMessages();
    // Posted messages are not merged, so both must be counted.
    EXPECT_EQ(CountingWindow::pings, 2);
    shell.ProcessMessages();
    EXPECT_EQ(CountingWindow::pings, 2);
}

TEST(Win32ShellTest, ProcessMessagesLeavesWmQuitForTheMainLoop) {
    CountingWindow window;
    ASSERT_NE(window.hwnd, nullptr);
    Win32Shell shell;

    PostMessageA(window.hwnd, CountingWindow::kPing, 0, 0);
    // WM_QUIT is delivered only after the posted messages, so the ping comes first.
    PostQuitMessage(7);
    shell.ProcessMessages();
    EXPECT_EQ(CountingWindow::pings, 1);

    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    // The exit code must survive, whether the message was left alone or posted again.
    EXPECT_EQ(msg.wParam, 7u);
    // Exactly one WM_QUIT may remain.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

} // namespace
} // namespace reflash
