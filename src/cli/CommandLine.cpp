#include "cli/CommandLine.h"

#include <algorithm>

namespace reflash::cli {

namespace {

constexpr const char* kCommonOptions = R"(Options of every command (before or after its name):
  --json               the result as one JSON document on standard output
  --json-lines         a compact JSON line per result, then a summary line
  --trace FILE         a line for every bridge library call to FILE
  -q,--quiet           no progress lines and no bridge error texts
  -v,--verbose         also the program's diagnostics on standard error
  --backend auto|maker the bridge library (auto: the maker's, else libftdi1 on Linux)
  --hardware-only      refuse the project's virtual plates (exit 8)
  --timeout SECONDS    end the command at its next frame after SECONDS (exit 9)
  --retries N          run the command again, up to N more times, on exit 4 to 7)";

void AddNames(const CLI::App& app, bool flagsOnly, std::set<std::string>& names) {
    for (const CLI::Option* option : app.get_options()) {
        if (flagsOnly && option->get_expected_max() != 0)
            continue;
        for (const std::string& name : option->get_lnames())
            names.insert("--" + name);
        for (const std::string& name : option->get_snames())
            names.insert("-" + name);
    }
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        AddNames(*sub, flagsOnly, names);
}

} // namespace

std::string CommonFooter() {
    return kCommonOptions;
}

void RegisterCommonOptions(CLI::App& program, CommonOptions& common, std::string& trace) {
    program.add_flag("--json", common.json,
                     "Write the result as one JSON document on standard output");
    program.add_flag("--json-lines", common.jsonLines,
                     "Write one compact JSON document per line: a line per result, then a "
                     "summary");
    program
        .add_option("--trace", trace,
                    "Write a line for every bridge library call to FILE (up to 64 MiB); with "
                    "{serial} in it, one file per plate")
        ->option_text("FILE")
        ->check(NotAnOption(program))
        ->check(NotEmpty("the trace file's name"));
    program.add_flag("-q,--quiet", common.quiet,
                     "No progress lines and no bridge error texts on standard error");
    program.add_flag("-v,--verbose", common.verbose,
                     "Also write the program's diagnostics (its debugger output) to standard "
                     "error");
    program
        .add_option("--backend", common.backend,
                    "Bridge library: auto (as the window: the maker's library, else libftdi1 on "
                    "Linux) or maker (the maker's library only)")
        ->check(NotAnOption(program))
        ->check(CLI::IsMember({"auto", "maker"}));
    program.add_flag("--hardware-only", common.hardwareOnly,
                     "Refuse the project's drop-in library of virtual plates (exit 8)");
    program
        .add_option("--timeout", common.timeoutSeconds,
                    "End the command (station: each plate's road) at its next frame once "
                    "SECONDS have passed, closing the plate (exit 9)")
        ->option_text("SECONDS")
        ->transform(Decimal(1, 86400));
    program
        .add_option("--retries", common.retries,
                    "Run the whole command (station, --all: each plate's road) again, up to N "
                    "more times, when it ends with exit 4 to 7 (default 0)")
        ->option_text("N")
        ->transform(Decimal(0, 100));
}

std::set<std::string> OptionNames(const CLI::App& program, bool flagsOnly) {
    std::set<std::string> names;
    AddNames(program, flagsOnly, names);
    return names;
}

CLI::Validator NotAnOption(const CLI::App& program) {
    const CLI::App* root = &program;
    return CLI::Validator(
        [root](std::string& value) -> std::string {
            const std::string name = value.substr(0, value.find('='));
            if (OptionNames(*root).count(name) > 0)
                return "its value is missing ('" + value + "' is one of the program's options)";
            return {};
        },
        "", "not an option");
}

CLI::Validator Decimal(long min, long max) {
    return CLI::Validator(
        [min, max](std::string& value) -> std::string {
            if (value.empty() || !std::all_of(value.begin(), value.end(),
                                              [](char c) { return c >= '0' && c <= '9'; }))
                return "'" + value + "' is not a decimal number";
            // Leading zeros dropped before the option's own conversion, which would take 010
            // for octal.
            const size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
            const std::string digits = value.substr(first);
            if (digits.size() > 9 || std::stol(digits) < min || std::stol(digits) > max)
                return value + " is not within " + std::to_string(min) + " to " +
                       std::to_string(max);
            value = digits;
            return {};
        },
        "N", "decimal");
}

CLI::Validator NotEmpty(const std::string& what) {
    return CLI::Validator(
        [what](std::string& value) -> std::string {
            return value.empty() ? what + " is empty" : std::string();
        },
        "", "not empty");
}

std::optional<std::string> FlagWithValue(const CLI::App& program,
                                         const std::vector<std::string>& arguments) {
    const std::set<std::string> flags = OptionNames(program, true);
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--")
            break;
        const size_t equals = argument.find('=');
        if (equals != std::string::npos && flags.count(argument.substr(0, equals)) > 0)
            return argument.substr(0, equals) + " takes no value (given: " + argument + ")";
    }
    return std::nullopt;
}

CLI::App& Command::AddSubcommand(CLI::App& program, const std::string& description) {
    subcommand_ = program.add_subcommand(Name(), description);
    subcommand_->footer(CommonFooter());
    return *subcommand_;
}

} // namespace reflash::cli
