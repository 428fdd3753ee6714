// reflash-cli: the reset, a plate list and an EEPROM read for scripts, on the window's core.
#include "cli/Cli.h"
#include "cli/Console.h"

int main(int argc, char** argv) {
    // Before anything else: an ending that comes while the command line is read or the bridge
    // library is loaded is taken like any other, not the system's silent default death.
    reflash::cli::InstallInterruptHandler();
    const int code = reflash::cli::RunCli(argc, argv);
    // Every way out, a refused command line too: a console close event waits for this.
    reflash::cli::CommandEnded();
    return code;
}
