#pragma once
#include <string>

namespace reflash {

// The program's answer to a missing bridge driver library (MissingBridgeLibrary's notice): the
// bridge layer's error box, caption "Erreur", with `text`, shown through CurrentPorts().shell,
// but only while BridgeErrorDialogs is on, as every other bridge error. Returns whether the box
// was shown; once the user has seen it, MissingBridgeLibrary does not ask again.
bool ShowMissingBridgeLibraryBox(const std::string& text);

} // namespace reflash
