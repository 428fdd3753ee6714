#include "platform/BridgeBackend.h"

namespace reflash {

std::string FolderOfPath(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos)
        return {};
    if (separator == 0)
        return path.substr(0, 1); // the root folder itself
    return path.substr(0, separator);
}

} // namespace reflash
