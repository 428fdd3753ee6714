#pragma once
#include "diagnostics/DebugMsg.h"

#include <cstdint>
#include <string>

namespace reflash {

// DebugMsg lives in diagnostics/, below the plate code that calls it; the settings file is the
// module's own.
namespace myDbgTool {

constexpr const char* kSettingsFileName = "KESTRA.INI";

// The one value kept in the settings file; nothing else in the program reads or changes it.
extern int32_t DebugIndex;

// Start step: DebugIndex := 0, then key debug_index of section main of the settings file in
// `executableFolder` (a folder path ending with its separator), when a plain file is there (a
// folder or anything else of that name counts as no file). A value that is not a number
// (ParseIniInteger in IniFile.h), a missing key and a file that cannot be read (no permission,
// above IniFile::kMaxFileBytes) all give 0; never raises.
void LoadDebugIndex(const std::string& executableFolder);

// Stop step: writes DebugIndex back as decimal under key debug_index of section Main (the first
// section main, whatever its letter case; added at the end when missing), only when a plain file
// is there; every other byte of the file is kept. Raises IoError when the file cannot be read
// back or written.
void SaveDebugIndex(const std::string& executableFolder);

} // namespace myDbgTool
} // namespace reflash
