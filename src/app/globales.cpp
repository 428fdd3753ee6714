#include "app/globales.h"

namespace reflash {
namespace globales {

int32_t BrandCode = -1;

std::string FolderOf(const std::string& path) {
#ifdef _WIN32
    // Windows accepts both separators, and GetModuleFileNameA may hand back either.
    const auto last = path.find_last_of("\\/");
#else
    const auto last = path.find_last_of('/');
#endif
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

void Start(const std::string& executablePath) {
    ExeFolder = FolderOf(executablePath);
    NormaliseImages = true;
    LogToFile = false;
    BrandCode = -1;
}

void Stop() {
    ExeFolder.clear();
}

} // namespace globales
} // namespace reflash
