#pragma once
#include "platform/Shell.h"

#include <windows.h>

namespace reflash {

// The shell of the Windows program: the thread's message queue, MessageBoxExA and
// OutputDebugStringA. Texts go to the ANSI calls as the 8-bit bytes they are.
class Win32Shell final : public Shell {
public:
    // The window that owns the boxes (the main window); null, or a window that no longer
    // exists, leaves the boxes without an owner.
    void SetOwnerWindow(HWND owner) { owner_ = owner; }

    // Dispatches what is queued for the thread; a WM_QUIT met on the way is posted again and
    // ends the call, so that the main loop still sees it.
    void ProcessMessages() override;
    void ErrorBox(const std::string& text, const std::string& caption) override;
    Answer AskYesNoCancel(const std::string& text, const std::string& caption) override;
    void DebugOutput(const std::string& text) override;

private:
    HWND Owner() const;

    HWND owner_ = nullptr;
};

// Hands one retrieved message on: keyboard navigation (Tab, arrows) of the top-level window's
// controls first, then TranslateMessage and DispatchMessageA. Shared by the main loop and
// ProcessMessages so that a window behaves the same during a command as outside one.
void DispatchWindowMessage(MSG& msg);

} // namespace reflash
