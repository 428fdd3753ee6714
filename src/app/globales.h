#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace reflash {

// Process-wide values shared by every part of the program.
namespace globales {

constexpr const char* kLogFileName = "_zvLib.log";

// Folder of the running executable, with its trailing path separator.
extern std::string ExeFolder;
// Appends driver-plate messages to the log file while on (and the file exists). Read from any
// thread, hence atomic.
extern std::atomic<bool> LogToFile;
// Scale each image to its peak; read by the acquisition thread, hence atomic.
extern std::atomic<bool> NormaliseImages;
// Chooses the window caption; FormCreate sets it.
extern int32_t BrandCode;

// The folder part of a path, with its trailing separator ('/', and on Windows '\\' too); empty
// when the path has no separator.
std::string FolderOf(const std::string& path);

// Module start step: the start-up values, ExeFolder from the executable's full path. Also puts
// the values back to their start-up state for a test.
void Start(const std::string& executablePath);
// Module stop step: empties ExeFolder.
void Stop();

} // namespace globales

// The text to the debugger output, then as one line to the diagnostics log file. Any thread.
// Raises IoError when the log file exists, LogToFile is on and the append fails.
void WriteLog(const std::string& text);

// Appends the text and CR LF to "_zvLib.log" in ExeFolder when something exists at that path and
// LogToFile is on; otherwise does nothing. Never creates the file. Concurrent calls never
// interleave within a line. Raises IoError when opening, writing or closing the file fails.
void AppendLogLine(const std::string& text);

} // namespace reflash
