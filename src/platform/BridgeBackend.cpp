/*
 * Builds the one-line start-up notice from the kind, description and reasons of a chosen backend.
 */
#include "platform/BridgeBackend.h"

namespace reflash {

std::string BridgeBackendNotice(const BridgeBackend& backend, const std::string& makerLibrary) {
    if (backend.kind == BridgeBackendKind::MakerLibrary)
        return "using the bridge library " + backend.description;
    std::string notice = makerLibrary + " not loaded";
    if (!backend.reasons.empty())
        notice += " (" + backend.reasons + ")";
    // Any kind but LibFtdi gets the no-device ending, since MakerLibrary has already returned.
    return notice + (backend.kind == BridgeBackendKind::LibFtdi
                         ? ", using libftdi1"
                         : ", no bridge device can be reached");
}

} // namespace reflash
