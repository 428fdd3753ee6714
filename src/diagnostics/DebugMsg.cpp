#include "diagnostics/DebugMsg.h"

#include "platform/Ports.h"

namespace reflash {

void DebugMsg(const std::string& text) {
    // The debugger output must never fail its caller, which may be a device thread.
    try {
        if (Shell* shell = CurrentPorts().shell)
            shell->DebugOutput(text);
    } catch (...) {
    }
}

} // namespace reflash
