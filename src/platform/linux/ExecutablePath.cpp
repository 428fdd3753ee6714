#include "platform/ExecutablePath.h"

#include <system_error>
#include <filesystem>

namespace reflash {

std::string ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace reflash
