#include "cli/Cli.h"

#include "cli/CommandLine.h"
#include "cli/Composition.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "cli/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace reflash::cli {

namespace {

// The program's command line: the options of every command, then each command's own.
struct CommandLine {
    CLI::App program{"Resets, lists and reads the bridge plates of card type 88 (K55) for "
                     "scripts, with the service window's own steps.",
                     "reflash-cli"};
    CommonOptions common;
    std::string trace;
    std::vector<std::unique_ptr<Command>> commands = MakeCommands();

    CommandLine() {
        program.set_version_flag("--version", std::string("reflash-cli ") + REFLASH_VERSION,
                                 "Print the program's version and exit");
        program.footer(CommonFooter() + "\n\n" + ExitCodesHelp());
        program.require_subcommand(1, 1);
        program.fallthrough();
        RegisterCommonOptions(program, common, trace);
        for (const auto& command : commands)
            command->Register(program);
    }

    Command& Chosen() const {
        return **std::find_if(commands.begin(), commands.end(),
                              [](const auto& command) { return command->Chosen(); });
    }
};

void AddOptions(const CLI::App& app, const std::string& command,
                std::vector<RegisteredOption>& options) {
    for (const CLI::Option* option : app.get_options()) {
        if (!command.empty() && option == app.get_help_ptr())
            continue;
        for (const std::string& name : option->get_lnames())
            options.push_back({command, "--" + name});
    }
}

} // namespace

std::vector<RegisteredOption> RegisteredOptions() {
    const CommandLine line;
    std::vector<RegisteredOption> options;
    AddOptions(line.program, "", options);
    for (const auto& command : line.commands)
        AddOptions(*line.program.get_subcommand(command->Name()), command->Name(), options);
    return options;
}

int RunCli(int argc, char** argv) {
    PrepareConsole();
    const std::vector<std::string> arguments = ConsoleArguments(argc, argv);
    CommandLine line;
    // Before the parse, a usage error answers in the format the arguments name.
    const auto asked = [&](const char* flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    const OutputFormat askedFormat = asked("--json")         ? OutputFormat::Json
                                     : asked("--json-lines") ? OutputFormat::JsonLines
                                                             : OutputFormat::Text;
    if (const auto flagError = FlagWithValue(line.program, arguments))
        return UsageError(*flagError, askedFormat);
    try {
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
        line.program.parse(reversed);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0)
            return line.program.exit(error); // --help, --version: on standard output
        return UsageError(error.what(), askedFormat);
    }
    CommonOptions& common = line.common;
    if (common.json && common.jsonLines)
        return UsageError("--json and --json-lines: choose one", OutputFormat::Json);
    if (line.program.count("--trace") > 0)
        common.trace = line.trace;
    Command& command = line.Chosen();
    if (const std::string refused = command.Check(common); !refused.empty())
        return UsageError(refused, FormatOf(common));
    Invocation invocation{arguments, common, command};
    return RunInvocation(invocation);
}

} // namespace reflash::cli
