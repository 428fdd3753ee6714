/*
 * Finds the running program's path through /proc/self/exe; a failure gives an empty string.
 */
#include "platform/ExecutablePath.h"

#include <filesystem>
#include <system_error>

namespace reflash {

std::string ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace reflash
