#pragma once
#include "diagnostics/LogFile.h"
#include "diagnostics/ProcessValues.h"

#include <cstdint>
#include <string>

namespace reflash {

// Process-wide values shared by every part of the program. ExeFolder, LogToFile and
// NormaliseImages, with WriteLog and the log file, live in diagnostics/, below the plate code
// that reads them; the rest of the module is the window's and start-up's.
namespace globales {

// Chooses the window caption; FormCreate sets it.
extern int32_t BrandCode;

// Module start step: the start-up values, ExeFolder from the executable's full path. Also puts
// the values back to their start-up state for a test.
void Start(const std::string& executablePath);
// Module stop step: empties ExeFolder.
void Stop();

} // namespace globales
} // namespace reflash
