/*
 * Tells whether anything, or a plain file, is at a path, by asking KindOfPath.
 */
#include "diagnostics/Files.h"

#include "platform/FileSystem.h"

namespace reflash {

bool PathExists(const std::string& path) {
    return KindOfPath(path) != PathKind::Absent;
}

bool RegularFileExists(const std::string& path) {
    return KindOfPath(path) == PathKind::RegularFile;
}

} // namespace reflash
