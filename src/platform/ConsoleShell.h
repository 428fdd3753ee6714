#pragma once
#include "platform/Shell.h"

#include <mutex>

namespace reflash {

// A shell without windows, for command-line tools and headless runs: no events to pump, boxes
// written to standard error (a question is answered Cancel, the safe answer), and the debugger
// output written to standard error as UTF-8 lines.
class ConsoleShell : public Shell {
public:
    void ProcessMessages() override;
    void ErrorBox(const std::string& text, const std::string& caption) override;
    Answer AskYesNoCancel(const std::string& text, const std::string& caption) override;
    void DebugOutput(const std::string& text) override;

private:
    std::mutex mutex_;
};

// Writes one debug text to standard error as a UTF-8 line; shared by the adapters that have no
// debugger channel of their own.
void WriteDebugLineToStderr(const std::string& text);

} // namespace reflash
