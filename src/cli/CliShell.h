#pragma once
#include "platform/ConsoleShell.h"

namespace reflash::cli {

// The program's shell: a console shell (no window: nothing to pump, boxes never shown) whose
// error boxes go to standard error unless quiet, and whose debugger output goes there only
// when verbose.
class CliShell final : public Shell {
public:
    CliShell(bool quiet, bool verbose) : quiet_(quiet), verbose_(verbose) {}

    void ProcessMessages() override { console_.ProcessMessages(); }
    void ErrorBox(const std::string& text, const std::string& caption) override {
        if (!quiet_)
            console_.ErrorBox(text, caption);
    }
    Answer AskYesNoCancel(const std::string& text, const std::string& caption) override {
        return console_.AskYesNoCancel(text, caption);
    }
    void DebugOutput(const std::string& text) override {
        if (verbose_)
            console_.DebugOutput(text);
    }

private:
    ConsoleShell console_;
    bool quiet_;
    bool verbose_;
};

} // namespace reflash::cli
