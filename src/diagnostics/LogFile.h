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

// Appends the text and CR LF to "_zvLib.log" in ExeFolder when something exists at that path and
// LogToFile is on; otherwise does nothing. Never creates the file. Concurrent calls never
// interleave within a line. Raises IoError when opening, writing or closing the file fails.
void AppendLogLine(const std::string& text);

} // namespace reflash
