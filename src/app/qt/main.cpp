// The Qt build's composition root: the application object and the adapters of the ports, then
// the program's run.
#include "app/qt/QtProgram.h"
#include "platform/ExecutablePath.h"
#include "platform/Ports.h"
#include "platform/SystemClock.h"
#include "platform/qt/QtShell.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    reflash::SystemClock clock;
    reflash::QtShell shell;
    reflash::Ports ports;
    ports.clock = &clock;
    ports.shell = &shell;
    const reflash::ScopedPorts installed(ports);
    return reflash::RunQtProgram(app, shell, reflash::ExecutablePath());
}
