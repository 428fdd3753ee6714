#pragma once
#include <string>

namespace reflash {

// Full path of the running executable, as 8-bit text; empty when the system cannot tell.
std::string ExecutablePath();

// The folder part of a path with its trailing separator, so that a file name can follow it:
// "/opt/reflash/reflash" -> "/opt/reflash/", "/reflash" -> "/"; empty when the path has no
// separator. The separator is '/', and on Windows '\\' too (the system takes both, and
// GetModuleFileNameA may hand back either); elsewhere a backslash is an ordinary character.
inline std::string FolderOf(const std::string& path) {
#ifdef _WIN32
    const auto last = path.find_last_of("\\/");
#else
    const auto last = path.find_last_of('/');
#endif
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

} // namespace reflash
