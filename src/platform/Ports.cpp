/*
 * Keeps the process-wide ports in a function-local static, built at the first call of
 * CurrentPorts.
 */
#include "platform/Ports.h"

namespace reflash {

Ports& CurrentPorts() {
    static Ports ports;
    return ports;
}

ScopedPorts::ScopedPorts(const Ports& ports) : saved_(CurrentPorts()) {
    CurrentPorts() = ports;
}

ScopedPorts::~ScopedPorts() {
    CurrentPorts() = saved_;
}

} // namespace reflash
