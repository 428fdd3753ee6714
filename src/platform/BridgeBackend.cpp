#include "platform/BridgeBackend.h"

namespace reflash {

std::string BridgeBackendNotice(const BridgeBackend& backend, const std::string& makerLibrary) {
    if (backend.kind == BridgeBackendKind::MakerLibrary)
        return "using the bridge library " + backend.description;
    std::string notice = makerLibrary + " not loaded";
    if (!backend.reasons.empty())
        notice += " (" + backend.reasons + ")";
    return notice + (backend.kind == BridgeBackendKind::LibFtdi
                         ? ", using libftdi1"
                         : ", no bridge device can be reached");
}

std::string FolderOfPath(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    if (separator == std::string::npos)
        return {};
    if (separator == 0)
        return path.substr(0, 1); // the root folder itself
    return path.substr(0, separator);
}

} // namespace reflash
