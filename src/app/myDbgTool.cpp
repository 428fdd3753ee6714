#include "app/myDbgTool.h"

#include "app/IniFile.h"
#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"

#include <system_error>

namespace reflash {

namespace myDbgTool {

int32_t DebugIndex = 0;

namespace {
constexpr const char* kReadSection = "main";
constexpr const char* kWriteSection = "Main";
constexpr const char* kKey = "debug_index";
} // namespace

SettingsFiles SettingsFiles::InFolder(const std::string& folder) {
    const std::filesystem::path file = WindowPath(folder + kSettingsFileName);
    return {{file}, file};
}

void LoadDebugIndex(const SettingsFiles& files) {
    DebugIndex = 0;
    for (const std::filesystem::path& path : files.read) {
        // A folder or anything else that is not a plain file in the file's place is no file.
        if (KindOfPath(path) != PathKind::RegularFile)
            continue;
        try {
            const IniFile settings = IniFile::Load(path);
            if (settings.ReadString(kReadSection, kKey))
                DebugIndex = settings.ReadInteger(kReadSection, kKey, 0);
        } catch (const IoError&) {
            // A file that cannot be read (no permission, far too large) gives what a missing key
            // gives.
        }
    }
}

void LoadDebugIndex(const std::string& executableFolder) {
    LoadDebugIndex(SettingsFiles::InFolder(executableFolder));
}

void SaveDebugIndex(const SettingsFiles& files) {
    if (files.write.empty())
        return;
    const PathKind kind = KindOfPath(files.write);
    if (kind == PathKind::RegularFile) {
        // The file is rewritten whole with its other lines kept, so one that cannot be read
        // cannot be written either: IoError.
        IniFile settings = IniFile::Load(files.write);
        settings.WriteInteger(kWriteSection, kKey, DebugIndex);
        settings.Save(files.write);
        return;
    }
    if (kind != PathKind::Absent)
        return;
    // Nothing of this user's yet: a file is made only to keep a value that came from another
    // (the machine's); with no settings file at all, none appears.
    bool readElsewhere = false;
    for (const std::filesystem::path& path : files.read)
        readElsewhere =
            readElsewhere || (path != files.write && KindOfPath(path) == PathKind::RegularFile);
    if (!readElsewhere)
        return;
    const std::filesystem::path folder = files.write.parent_path();
    std::error_code failure;
    if (!folder.empty())
        std::filesystem::create_directories(folder, failure);
    if (failure)
        throw IoError("Cannot create the folder \"" + WindowText(folder) +
                      "\": " + failure.message());
    IniFile settings;
    settings.WriteInteger(kWriteSection, kKey, DebugIndex);
    settings.SaveAsNew(files.write);
}

void SaveDebugIndex(const std::string& executableFolder) {
    SaveDebugIndex(SettingsFiles::InFolder(executableFolder));
}

} // namespace myDbgTool
} // namespace reflash
