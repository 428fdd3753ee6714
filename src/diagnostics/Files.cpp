#include "diagnostics/Files.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace reflash {

bool PathExists(const std::string& path) {
#ifdef _WIN32
    struct _stat64 info;
    return ::_stat64(path.c_str(), &info) == 0; // 64-bit sizes: files above 2 GiB count too
#else
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
#endif
}

} // namespace reflash
