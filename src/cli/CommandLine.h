#pragma once
// The command line's pieces every command shares: the options of every command, the checks
// CLI11 does not make, and what a command is to the program.
#include "cli/Command.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reflash::cli {

class PlateRunner;
class Printer;

// The options of every command (before or after its name).
struct CommonOptions {
    bool json = false;
    bool jsonLines = false;
    bool quiet = false;
    bool verbose = false;
    std::optional<std::string> trace;
    std::string backend = "auto";
    bool hardwareOnly = false;
    int timeoutSeconds = 0; // 0: none
    int retries = 0;
};

// Registers the options of every command on the program, and the footer that lists them and
// the exit codes under each command's --help.
void RegisterCommonOptions(CLI::App& program, CommonOptions& common, std::string& trace);
std::string CommonFooter();

// The program's option names, as CLI11 holds them ("--json", "-q", ...): all of them, or the
// flags only (the options that take no value). Every command's options included.
std::set<std::string> OptionNames(const CLI::App& program, bool flagsOnly = false);

// A value option's value must not be one of the program's options: `--trace --json` is a
// forgotten value, not a file named --json.
CLI::Validator NotAnOption(const CLI::App& program);
// A whole decimal number from `min` to `max`: digits only (no sign, blank, prefix or exponent),
// read as decimal whatever its leading zeros.
CLI::Validator Decimal(long min, long max);
// A value that must not be empty; `what` names it in the error.
CLI::Validator NotEmpty(const std::string& what);
// `--flag=value` among the arguments: the reason it is refused (a flag takes no value).
std::optional<std::string> FlagWithValue(const CLI::App& program,
                                         const std::vector<std::string>& arguments);

// What the composition root gives the chosen command to run with.
struct CommandEnvironment {
    const CommonOptions& common;
    PlateRunner& runner;
    Printer& printer;
};

// One subcommand of reflash-cli: its options and its run. Each lives in a file of its own under
// cli/commands/.
class Command {
public:
    virtual ~Command() = default;
    virtual const char* Name() const = 0;
    // Adds the subcommand with its options to the program.
    virtual void Register(CLI::App& program) = 0;
    // Whether the arguments chose it.
    bool Chosen() const { return subcommand_ != nullptr && subcommand_->parsed(); }
    // After parsing, when chosen: why the arguments cannot run it, or empty.
    virtual std::string Check(const CommonOptions& common) {
        (void)common;
        return {};
    }
    // A run over several plates (per-plate trace files then, and results as they come).
    virtual bool SeveralPlates() const { return false; }
    // Whether the command talks to plates; one that does not (history) runs without a bridge
    // library.
    virtual bool UsesBridge() const { return true; }
    // The serial number a one-plate command was asked for (as typed), for its trace file.
    virtual std::string TraceSerial() const { return {}; }
    virtual CommandResult Run(CommandEnvironment& environment) = 0;

protected:
    // The subcommand with the common footer, for Register.
    CLI::App& AddSubcommand(CLI::App& program, const std::string& description);

private:
    CLI::App* subcommand_ = nullptr;
};

// Every command of the program, in the order --help lists them.
std::vector<std::unique_ptr<Command>> MakeCommands();

} // namespace reflash::cli
