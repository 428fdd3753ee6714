#pragma once
#include <atomic>
#include <string>

namespace reflash {

// The process-wide values of the module globales that the plate code and the log file read.
// Their start-up values are set by globales::Start (app/globales.h).
namespace globales {

// Folder of the running executable, with its trailing path separator.
extern std::string ExeFolder;
// Appends driver-plate messages to the log file while on (and the file exists). Read from any
// thread, hence atomic.
extern std::atomic<bool> LogToFile;
// Scale each image to its peak; read by the acquisition thread, hence atomic.
extern std::atomic<bool> NormaliseImages;

} // namespace globales
} // namespace reflash
