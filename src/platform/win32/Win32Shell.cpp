/*
 * Runs the thread's message queue and shows the message boxes. ProcessMessages empties the queue
 * through DispatchWindowMessage, and both boxes ask Owner for a window that still exists.
 */
#include "platform/win32/Win32Shell.h"

namespace reflash {

void DispatchWindowMessage(MSG& msg) {
    if (msg.hwnd != nullptr) {
        // The message may be for a child control, while IsDialogMessageA needs the top-level
        // window. A message it has taken is already handled and must not be dispatched again.
        HWND root = GetAncestor(msg.hwnd, GA_ROOT);
        if (root != nullptr && IsDialogMessageA(root, &msg))
            return;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
}

void Win32Shell::ProcessMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        DispatchWindowMessage(msg);
    }
}

HWND Win32Shell::Owner() const {
    return owner_ != nullptr && IsWindow(owner_) ? owner_ : nullptr;
}

void Win32Shell::ErrorBox(const std::string& text, const std::string& caption) {
    MessageBoxExA(Owner(), text.c_str(), caption.c_str(), MB_ICONERROR | MB_OK, 0);
}

Shell::Answer Win32Shell::AskYesNoCancel(const std::string& text, const std::string& caption) {
    // Closing the box (its close button or Escape) answers IDCANCEL.
    switch (MessageBoxExA(Owner(), text.c_str(), caption.c_str(), MB_ICONQUESTION | MB_YESNOCANCEL,
                          GetSystemDefaultLangID())) {
    case IDYES: return Answer::Yes;
    case IDNO: return Answer::No;
    // Also covers 0, which MessageBoxExA returns when the box could not be shown.
    default: return Answer::Cancel;
    }
}

void Win32Shell::DebugOutput(const std::string& text) {
    OutputDebugStringA(text.c_str());
}

} // namespace reflash
