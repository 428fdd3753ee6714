#include "record/RecordPlace.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace reflash::record {

namespace {

std::optional<std::filesystem::path> DataFolder() {
#if defined(_WIN32)
    // The wide variable: a user name outside the code page stays whole.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || *local == L'\0')
        return std::nullopt;
    return std::filesystem::path(local) / L"Reflash";
#else
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        return std::filesystem::path(data) / "reflash";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return std::nullopt;
    return std::filesystem::path(home) / ".local" / "share" / "reflash";
#endif
}

} // namespace

std::optional<std::string> DefaultRecordPath(std::string& error) {
    const std::optional<std::filesystem::path> folder = DataFolder();
    if (!folder) {
#if defined(_WIN32)
        error = "LOCALAPPDATA is not set";
#else
        error = "neither XDG_DATA_HOME nor HOME is set";
#endif
        return std::nullopt;
    }
    std::error_code failure;
    std::filesystem::create_directories(*folder, failure);
    const std::u8string path = (*folder / "record.db").u8string();
    const std::string text(path.begin(), path.end());
    if (failure) {
        const std::u8string name = folder->u8string();
        error = "its folder " + std::string(name.begin(), name.end()) +
                " could not be made: " + failure.message();
        return std::nullopt;
    }
    return text;
}

} // namespace reflash::record
