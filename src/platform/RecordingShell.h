#pragma once
#include "platform/Shell.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace reflash {

// A shell for tests: records every box, question and debug text in order, answers questions
// with a preset answer, and runs an optional hook on each ProcessMessages call (a test's way to
// act "during" a wait, as a window event would).
class RecordingShell : public Shell {
public:
    struct Box {
        std::string text;
        std::string caption;
    };

    void ProcessMessages() override;
    void ErrorBox(const std::string& text, const std::string& caption) override;
    Answer AskYesNoCancel(const std::string& text, const std::string& caption) override;
    void DebugOutput(const std::string& text) override;

    std::vector<std::string> DebugLines() const;
    std::vector<Box> ErrorBoxes() const { return errorBoxes_; }
    std::vector<Box> Questions() const { return questions_; }
    int ProcessMessagesCalls() const { return processCalls_; }
    void ClearDebugLines();

    Answer answer = Answer::Cancel;
    std::function<void()> onProcessMessages;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> debugLines_;
    std::vector<Box> errorBoxes_;
    std::vector<Box> questions_;
    int processCalls_ = 0;
};

} // namespace reflash
