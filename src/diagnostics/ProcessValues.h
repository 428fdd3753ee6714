#pragma once
#include <atomic>
#include <filesystem>
#include <string>

namespace reflash {

// The process-wide values of the module globales that the plate code and the log file read.
// Their start-up values are set by globales::Start (app/globales.h).
namespace globales {

// Folder of the running executable, with its trailing path separator.
extern std::string ExeFolder;
// The log file's place: "_zvLib.log" in ExeFolder, or in the user's folder when start-up found
// the program's own folder not this user's to write; empty when there is none.
extern std::filesystem::path LogFilePath;
// Appends driver-plate messages to the log file while on (and the file exists). Read from any
// thread, hence atomic.
extern std::atomic<bool> LogToFile;
// Scale each image to its peak; read by the acquisition thread, hence atomic.
extern std::atomic<bool> NormaliseImages;

} // namespace globales
} // namespace reflash
