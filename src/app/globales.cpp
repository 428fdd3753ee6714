#include "app/globales.h"

#include "platform/ExecutablePath.h"
#include "platform/FileSystem.h"

namespace reflash {
namespace globales {

int32_t BrandCode = -1;

void Start(const std::string& executablePath) {
    Start(executablePath, WindowPath(FolderOf(executablePath) + kLogFileName));
}

void Start(const std::string& executablePath, const std::filesystem::path& logFile) {
    ExeFolder = FolderOf(executablePath);
    LogFilePath = logFile;
    NormaliseImages = true;
    LogToFile = false;
    BrandCode = -1;
}

void Stop() {
    ExeFolder.clear();
    LogFilePath.clear();
}

} // namespace globales
} // namespace reflash
