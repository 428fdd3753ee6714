// The per-user and machine-wide places on Linux (XDG base directories).
#include "platform/Places.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace reflash {

namespace {

constexpr const char* kName = "reflash";

// $variable/reflash when it is an absolute path, else $HOME/<fallback>/reflash; none without
// HOME.
std::optional<std::filesystem::path> XdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value) / kName;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return std::nullopt;
    return std::filesystem::path(home) / fallback / kName;
}

} // namespace

std::optional<std::filesystem::path> UserDataFolder() {
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> UserConfigFolder() {
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> UserStateFolder() {
    return XdgFolder("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> MachineConfigFolder() {
    return std::filesystem::path("/etc") / kName;
}

bool MayCreateFilesIn(const std::filesystem::path& folder) {
    // Writing and searching the folder is what making a file in it takes; the effective ids are
    // the ones the open will be judged by.
    const char* name = folder.empty() ? "." : folder.c_str();
    return ::faccessat(AT_FDCWD, name, W_OK | X_OK, AT_EACCESS) == 0;
}

} // namespace reflash
