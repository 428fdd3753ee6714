/*
 * Stands in for a window toolkit by keeping in memory what the core shows or asks, and returns
 * without waiting for a user. Only the debug lines are under the mutex, since they may come from
 * any thread.
 */
#include "platform/RecordingShell.h"

namespace reflash {

void RecordingShell::ProcessMessages() {
    // Counted before the hook runs, so a hook that reads the count finds its own call included.
    ++processCalls_;
    if (onProcessMessages)
        onProcessMessages();
}

void RecordingShell::ErrorBox(const std::string& text, const std::string& caption) {
    errorBoxes_.push_back({text, caption});
}

Shell::Answer RecordingShell::AskYesNoCancel(const std::string& text, const std::string& caption) {
    questions_.push_back({text, caption});
    return answer;
}

void RecordingShell::DebugOutput(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    debugLines_.push_back(text);
}

std::vector<std::string> RecordingShell::DebugLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return debugLines_;
}

void RecordingShell::ClearDebugLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    debugLines_.clear();
}

} // namespace reflash
