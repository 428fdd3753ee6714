#include "diagnostics/LogFile.h"

#include "diagnostics/DebugMsg.h"
#include "diagnostics/Files.h"
#include "diagnostics/IoError.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace reflash {

namespace globales {

std::string ExeFolder;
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

[[noreturn]] void RaiseLogError(const char* what, const std::string& path, int error) {
    throw IoError(std::string(what) + " \"" + path +
                  "\": " + std::generic_category().message(error));
}

} // namespace

void AppendLogLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(logFileMutex);
    if (!globales::LogToFile)
        return;
    const std::string path = globales::ExeFolder + globales::kLogFileName;
    if (!PathExists(path))
        return;
    // "r+b" and a seek to the end rather than "ab": this open never creates the file, even if it
    // vanished since the check above. Binary, so that the CR LF is written as it stands.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (file == nullptr)
        RaiseLogError("Cannot open the log file", path, errno);
    bool written = std::fseek(file, 0, SEEK_END) == 0;
    written = written && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    written = written && std::fwrite("\r\n", 1, 2, file) == 2;
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written)
        RaiseLogError("Cannot write to the log file", path, writeError);
    if (!closed)
        RaiseLogError("Cannot close the log file", path, errno);
}

} // namespace reflash
