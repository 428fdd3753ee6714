/*
 * Puts a missing-library notice in the shell's error box, unless bridge dialogs are off or no
 * shell exists.
 */
#include "bridge/MissingBridgeLibraryBox.h"

#include "bridge/D2XXUnit.h"
#include "platform/Ports.h"

namespace reflash {

bool ShowMissingBridgeLibraryBox(const std::string& text) {
    Shell* shell = CurrentPorts().shell;
    if (!BridgeErrorDialogs || shell == nullptr)
        return false;
    shell->ErrorBox(text, "Erreur");
    return true;
}

} // namespace reflash
