#include "record/RecordPlace.h"

#include "platform/Places.h"

#include <filesystem>
#include <system_error>

namespace reflash::record {

std::optional<std::string> DefaultRecordPath(std::string& error) {
    const std::optional<std::filesystem::path> folder = UserDataFolder();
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
