/*
 * Resets the shared process values at start; the stop step empties only ExeFolder.
 */
#include "app/globales.h"

#include "platform/ExecutablePath.h"

namespace reflash {
namespace globales {

int32_t BrandCode = -1;

void Start(const std::string& executablePath) {
    ExeFolder = FolderOf(executablePath);
    NormaliseImages = true;
    LogToFile = false;
    // Matches no listed caption until FormCreate sets '#'.
    BrandCode = -1;
}

void Stop() {
    ExeFolder.clear();
}

} // namespace globales
} // namespace reflash
