#include "diagnostics/LogFile.h"

#include "diagnostics/DebugMsg.h"
#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"

#include <mutex>

namespace reflash {

namespace globales {

std::string ExeFolder;
std::filesystem::path LogFilePath;
std::atomic<bool> LogToFile{false};
std::atomic<bool> NormaliseImages{true};

} // namespace globales

void WriteLog(const std::string& text) {
    DebugMsg(text);
    AppendLogLine(text);
}

namespace {

// One line at a time reaches the file, whichever thread writes it.
std::mutex logFileMutex;

} // namespace

void AppendLogLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(logFileMutex);
    if (!globales::LogToFile || globales::LogFilePath.empty())
        return;
    const std::filesystem::path& path = globales::LogFilePath;
    // The text and its line end in one append: the line lands whole at the file's end even when
    // another program appends to the same file. A folder or anything else that is not a plain
    // file in the file's place counts as no file; the file is never created.
    const AppendResult result = AppendToExistingFile(path, text + "\r\n");
    const char* what = nullptr;
    switch (result.outcome) {
    case AppendResult::Appended:
    case AppendResult::NoFile: return;
    case AppendResult::OpenFailed: what = "Cannot open the log file"; break;
    case AppendResult::WriteFailed: what = "Cannot write to the log file"; break;
    case AppendResult::CloseFailed: what = "Cannot close the log file"; break;
    }
    throw IoError(std::string(what) + " \"" + WindowText(path) + "\": " + result.reason);
}

} // namespace reflash
