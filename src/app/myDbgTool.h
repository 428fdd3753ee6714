#pragma once
#include "diagnostics/DebugMsg.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace reflash {

// DebugMsg lives in diagnostics/, below the plate code that calls it; the settings file is the
// module's own.
namespace myDbgTool {

constexpr const char* kSettingsFileName = "KESTRA.INI";

// The one value kept in the settings file; nothing else in the program reads or changes it.
extern int32_t DebugIndex;

// Where the settings are read from and written back to (start-up chooses, Startup.h).
struct SettingsFiles {
    // Read in this order: a later file that has the key wins over the earlier ones.
    std::vector<std::filesystem::path> read;
    // The one file written back (empty: none). Rewritten when a plain file is there; made, with
    // its folder, when nothing is there and another of `read` is a plain file, so that the value
    // read from it is kept for this user.
    std::filesystem::path write;

    // The one file in `folder` (8-bit text ending with its separator), read and written in place.
    static SettingsFiles InFolder(const std::string& folder);
};

// Start step: DebugIndex := 0, then key debug_index of section main of each of `files.read` in
// turn, where a plain file is there (a folder or anything else of that name counts as no file)
// and it has the key. A value that is not a number (ParseIniInteger in IniFile.h) gives 0; a file
// that cannot be read (no permission, above IniFile::kMaxFileBytes) counts as one without the
// key. Never raises.
void LoadDebugIndex(const SettingsFiles& files);
// LoadDebugIndex of the file in `executableFolder` (a folder path ending with its separator).
void LoadDebugIndex(const std::string& executableFolder);

// Stop step: writes DebugIndex as decimal under key debug_index of section Main (the first
// section main, whatever its letter case; added at the end when missing) of `files.write`, when a
// plain file is there, keeping every other byte of it; or into a new file (and folder) there, as
// SettingsFiles says; otherwise writes nothing. Raises IoError when the file cannot be read back,
// made or written.
void SaveDebugIndex(const SettingsFiles& files);
// SaveDebugIndex of the file in `executableFolder`.
void SaveDebugIndex(const std::string& executableFolder);

} // namespace myDbgTool
} // namespace reflash
