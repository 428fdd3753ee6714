#pragma once
#include "platform/Clock.h"
#include "platform/D2xx.h"
#include "platform/DriverPlateHost.h"
#include "platform/Shell.h"

namespace reflash {

// The adapters the core talks through. The composition root (each program's entry) or a test
// installs them before any module starts; the core never owns them. A port left null is one
// that the running program does not use.
struct Ports {
    Clock* clock = nullptr;
    Shell* shell = nullptr;
    D2xx* d2xx = nullptr;
    DriverPlateHost* driverPlates = nullptr;
};

// The process-wide ports. Set on the window thread before start-up; read from any thread.
Ports& CurrentPorts();

// Installs `ports` for the lifetime of the object and puts the previous ones back afterwards.
class ScopedPorts {
public:
    explicit ScopedPorts(const Ports& ports);
    ~ScopedPorts();
    ScopedPorts(const ScopedPorts&) = delete;
    ScopedPorts& operator=(const ScopedPorts&) = delete;

private:
    Ports saved_;
};

} // namespace reflash
