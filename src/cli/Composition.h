#pragma once
#include "cli/CommandLine.h"
#include "cli/Printer.h"

#include <string>
#include <vector>

namespace reflash::cli {

// A parsed command line: the arguments as typed (the program's name first), the options of
// every command and the command chosen, its own options checked.
struct Invocation {
    std::vector<std::string> arguments;
    CommonOptions common;
    Command& command;
};

// The composition root: selects the bridge library as the window does, opens the trace file,
// installs the ports and runs the program's start-up, the command and the shut-down, then
// prints the result. Returns the exit code.
int RunInvocation(Invocation& invocation);

// A usage error: the reason on standard error and, with --json, a document saying so (with
// --json-lines, the same document as one line).
int UsageError(const std::string& reason, OutputFormat format);
// The output format the options ask for.
OutputFormat FormatOf(const CommonOptions& common);

} // namespace reflash::cli
