/*
 * Turns error boxes, questions and debug texts into UTF-8 lines on standard error, all through one
 * function whose static mutex serves every caller.
 */
#include "platform/ConsoleShell.h"

#include "platform/Text.h"

#include <cstdio>
#include <mutex>

namespace reflash {

void WriteDebugLineToStderr(const std::string& text) {
    static std::mutex mutex;
    std::string line = Cp1252ToUtf8(text) + '\n';
    // Taken after the conversion, so only output is serialized; text and newline go out in one
    // write, keeping threads' lines apart.
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ConsoleShell::ProcessMessages() {}

void ConsoleShell::ErrorBox(const std::string& text, const std::string& caption) {
    WriteDebugLineToStderr("[" + caption + "] " + text);
}

Shell::Answer ConsoleShell::AskYesNoCancel(const std::string& text, const std::string& caption) {
    WriteDebugLineToStderr("[" + caption + "] " + text + " -> Cancel");
    return Answer::Cancel;
}

void ConsoleShell::DebugOutput(const std::string& text) {
    WriteDebugLineToStderr(text);
}

} // namespace reflash
