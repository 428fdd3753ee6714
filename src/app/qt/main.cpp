// The Qt build's composition root: the application object and the adapters of the ports, then
// the program's run.
#include "app/qt/QtProgram.h"
#include "bridge/MissingBridgeLibraryBox.h"
#include "platform/BridgeBackend.h"
#include "platform/ExecutablePath.h"
#include "platform/NoDriverPlateHost.h"
#include "platform/Ports.h"
#include "platform/SystemClock.h"
#include "platform/qt/QtShell.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The application object sees the program's name only: the program reads no command line.
    reflash::QtApplicationArguments arguments(argc, argv);
    QApplication app(arguments.Argc(), arguments.Argv());
    reflash::SystemClock clock;
    reflash::QtShell shell;
    // The bridge: libftd2xx.so from the program's folder or the system, else libftdi1.
    reflash::BridgeBackendOptions bridgeOptions;
    bridgeOptions.folder = reflash::FolderOf(reflash::ExecutablePath());
    bridgeOptions.missingLibraryNotice = reflash::ShowMissingBridgeLibraryBox;
    const reflash::BridgeBackend bridge = reflash::SelectBridgeBackend(bridgeOptions);
    shell.DebugOutput(bridge.notice); // which library the plates are reached through, and why
    reflash::Ports ports;
    ports.clock = &clock;
    ports.shell = &shell;
    ports.d2xx = bridge.d2xx.get();
    // No driver for the driver plates exists on Linux.
    reflash::NoDriverPlateHost driverPlates;
    ports.driverPlates = &driverPlates;
    const reflash::ScopedPorts installed(ports);
    return reflash::RunQtProgram(app, shell, reflash::ExecutablePath());
}
