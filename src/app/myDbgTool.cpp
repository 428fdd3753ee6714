#include "app/myDbgTool.h"

#include "app/IniFile.h"
#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"

namespace reflash {

namespace myDbgTool {

int32_t DebugIndex = 0;

namespace {
constexpr const char* kReadSection = "main";
constexpr const char* kWriteSection = "Main";
constexpr const char* kKey = "debug_index";
} // namespace

void LoadDebugIndex(const std::string& executableFolder) {
    DebugIndex = 0;
    const std::string path = executableFolder + kSettingsFileName;
    // A folder or anything else that is not a plain file in the file's place is no file.
    if (KindOfPath(path) != PathKind::RegularFile)
        return;
    try {
        DebugIndex = IniFile::Load(path).ReadInteger(kReadSection, kKey, 0);
    } catch (const IoError&) {
        // A file that cannot be read (no permission, far too large) gives what a missing key
        // gives: 0.
    }
}

void SaveDebugIndex(const std::string& executableFolder) {
    const std::string path = executableFolder + kSettingsFileName;
    if (KindOfPath(path) != PathKind::RegularFile)
        return;
    // The file is rewritten whole with its other lines kept, so one that cannot be read cannot
    // be written either: IoError.
    IniFile settings = IniFile::Load(path);
    settings.WriteInteger(kWriteSection, kKey, DebugIndex);
    settings.Save(path);
}

} // namespace myDbgTool
} // namespace reflash
