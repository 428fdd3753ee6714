#pragma once
#include "diagnostics/ProcessValues.h"

#include <string>

namespace reflash {

namespace globales {
constexpr const char* kLogFileName = "_zvLib.log";
} // namespace globales

// The text to the debugger output, then as one line to the diagnostics log file. Any thread.
// Raises IoError when the log file exists, LogToFile is on and the append fails.
void WriteLog(const std::string& text);

// Appends the text and CR LF to the log file (LogFilePath: "_zvLib.log" in ExeFolder, or in the
// user's folder) when a plain file is at that path and LogToFile is on; otherwise (no file, a
// folder or anything else in its place, no place at all) does nothing.
// Never creates the file: the file is opened for appending only (AppendToExistingFile), so the
// lines of another program appending to it are never overwritten. Concurrent calls never
// interleave within a line. Raises IoError when opening, writing or closing the file fails.
void AppendLogLine(const std::string& text);

} // namespace reflash
