#pragma once
#include <string>

namespace reflash {

// True when anything (a file, or a folder in the file's place) exists at the path. Never fails:
// a path that cannot be examined counts as absent.
bool PathExists(const std::string& path);

} // namespace reflash
