#pragma once
// The handle AppendToExistingFile writes through (platform/FileSystem.h), for the tests that look
// at what it may do: FILE_APPEND_DATA without FILE_WRITE_DATA, so that the system puts every
// write at the file's end.
#include <windows.h>

#include <string>

namespace reflash {

// Opens the existing file at `path` for appending only; INVALID_HANDLE_VALUE (with the reason
// in GetLastError) when it cannot. The caller closes it.
HANDLE OpenForAppending(const std::string& path);

} // namespace reflash
