#pragma once
#include <string>

namespace reflash {

// True when anything (a file, or a folder in the file's place) exists at the path. Never fails:
// a path that cannot be examined counts as absent.
bool PathExists(const std::string& path);

// True when a plain file is at the path: what the settings file and the log file take for "the
// file exists". A folder, a device or a pipe in the file's place counts as no file. Never fails.
bool RegularFileExists(const std::string& path);

} // namespace reflash
