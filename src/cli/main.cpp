// reflash-cli: the reset, a plate list and an EEPROM read for scripts, on the window's core.
#include "cli/Cli.h"

int main(int argc, char** argv) {
    return reflash::cli::RunCli(argc, argv);
}
