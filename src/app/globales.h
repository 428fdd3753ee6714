#pragma once
#include "diagnostics/LogFile.h"
#include "diagnostics/ProcessValues.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace reflash {

// Process-wide values shared by every part of the program. ExeFolder, LogToFile and
// NormaliseImages, with WriteLog and the log file, live in diagnostics/, below the plate code
// that reads them; the rest of the module is the window's and start-up's.
namespace globales {

// Chooses the window caption; FormCreate sets it.
extern int32_t BrandCode;

// Module start step: the start-up values, ExeFolder from the executable's full path and the log
// file beside it. Also puts the values back to their start-up state for a test.
void Start(const std::string& executablePath);
// The same with the log file at `logFile` (empty: none), where start-up chose another place.
void Start(const std::string& executablePath, const std::filesystem::path& logFile);
// Module stop step: empties ExeFolder and the log file's place.
void Stop();

} // namespace globales
} // namespace reflash
