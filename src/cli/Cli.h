#pragma once
#include <string>
#include <vector>

namespace reflash::cli {

// reflash-cli from its arguments to its exit code (cli/ExitCodes.h): parses them, then runs the
// chosen command through the composition root (cli/Composition.h). Results go to standard
// output, progress and errors to standard error.
int RunCli(int argc, char** argv);

// An option as the program registers it, for the checks of its documents.
struct RegisteredOption {
    std::string command; // empty: an option of every command
    std::string name;    // the long name, "--value"
};
// Every option of the program and of each command (a command's own --help left out).
std::vector<RegisteredOption> RegisteredOptions();

} // namespace reflash::cli
