#pragma once
#include "platform/Shell.h"

namespace reflash {

// The shell of the Qt build: the application's event loop, QMessageBox for the error box and the
// question, and standard error (as UTF-8) for the debugger output, since Linux has no debugger
// channel of its own. A QApplication must exist before any call but DebugOutput.
class QtShell final : public Shell {
public:
    // Handles the events already queued (posted events included) and returns at once.
    void ProcessMessages() override;
    // A critical QMessageBox with a single OK button, over the active window if there is one.
    void ErrorBox(const std::string& text, const std::string& caption) override;
    // A question QMessageBox with Yes, No and Cancel; Escape or closing the box gives Cancel.
    Answer AskYesNoCancel(const std::string& text, const std::string& caption) override;
    // One UTF-8 line on standard error; callable from any thread.
    void DebugOutput(const std::string& text) override;
};

} // namespace reflash
