#pragma once

namespace reflash::cli {

// reflash-cli from its arguments to its exit code (cli/Commands.h, exit_code): parses them,
// opens the trace file, selects the bridge backend as the window does, installs the ports and
// runs the program's start-up, the command and the shut-down. Results go to standard output,
// progress and errors to standard error.
int RunCli(int argc, char** argv);

} // namespace reflash::cli
