/*
 * Turns a console command line into one run of a plate command and an exit code. RunCli parses
 * with CLI11 plus checks of its own, picks the bridge library, opens the trace, installs the ports
 * the core works through, and runs the command inside RunProgram, where CommandHost puts it in
 * place of a message loop. The outcome comes back in one CommandResult, printed at the end as
 * text, a JSON document or JSON lines. The order matters: usage errors return before a command
 * starts, and a failed write to standard output is remembered during the run and turns a success
 * into a failure.
 */
#include "cli/Cli.h"

#include "app/Startup.h"
#include "cli/CliShell.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/PlateRunner.h"
#include "cli/Station.h"
#include "cli/Version.h"
#include "diagnostics/IoError.h"
#include "platform/BridgeBackend.h"
#include "platform/ExecutablePath.h"
#include "platform/InterruptibleD2xx.h"
#include "platform/NoDriverPlateHost.h"
#include "platform/Ports.h"
#include "platform/SystemClock.h"
#include "platform/Text.h"
#include "platform/TracingD2xx.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reflash::cli {

namespace {

using Json = nlohmann::ordered_json;

// Shown under the main help alone; the subcommands' footers carry just the common options. The
// numbers are typed by hand here, so they have to be kept in step with the exit_code constants
// that the code returns.
constexpr const char* kExitCodes = R"(Exit codes:
  0    done
  1    an unexpected error inside the program (the message says which), or the
       result could not be written to standard output
  2    usage error (also: the trace file cannot be created)
  3    no plate of card type 88 found (with the serial asked for; also: two
       plates carry it, or the bus changed between the search and the open)
  4    plate found but not identified (list: none of the plates identified itself)
  5    identity block unreadable (read, --dry-run: the bytes asked for, also an
       answer not framed as it must be)
  6    write refused or not confirmed
  7    read-back differs or unreadable (--verify)
  8    no bridge library could be loaded (--hardware-only: only a virtual one)
  9    timed out (--timeout); the plate was closed
  10   reset --all, several --serial, station: one or more plates failed
  130  interrupted (Ctrl+C; on Linux 128 + the signal: 143 SIGTERM, 129 SIGHUP);
       the plate was closed)";

// These options are registered on the main app, not on the subcommands, so this text is what
// brings them into each subcommand's help. An option added to the app needs its line here too.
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

// Progress and messages are UTF-8 already; a line that cannot be written is dropped.
void WriteStderrLine(const std::string& line) {
    // The line end is joined to the text first, so the whole line goes out in one call.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// False when the text did not all reach standard output (a full disk, a closed pipe).
bool WriteStdout(const std::string& text) {
    // Both results count: a short write shows in fwrite, but buffered text may fail just at the
    // flush. The flush stands first in the return so that it also runs after a short write.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

// Every text of the document as UTF-8: what is not UTF-8 yet is taken as Windows-1252, the
// core's own encoding.
void ToUtf8(Json& value) {
    // Walks the document in place. Text that is already valid UTF-8, plain ASCII included, stays
    // as it is, so a second pass changes nothing.
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!IsUtf8(text))
            value = Cp1252ToUtf8(text);
    } else if (value.is_structured()) {
        // Iterating an object yields its values, so keys are not converted and have to be UTF-8
        // from the start. Numbers, booleans and null fall through both branches untouched.
        for (auto& element : value)
            ToUtf8(element);
    }
}

// Takes the document by value, so the conversion does not reach the caller's copy. The replace
// handler matters: without it, dump throws on a byte sequence that is not valid UTF-8. The result
// ends in a line end, which a caller that adds its own has to remove.
std::string Dump(Json document) {
    ToUtf8(document);
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// A usage error: the reason on standard error and, with --json, a document saying so.
int UsageError(const std::string& reason, bool json) {
    // Writes to the streams directly instead of through RunOutput, since usage errors arise before
    // the output format has been settled. The command is null in the document because parsing may
    // have failed before one was known.
    WriteStderrLine("reflash-cli: " + reason);
    WriteStderrLine("Run with --help for more information.");
    if (json) {
        Json document;
        document["command"] = nullptr;
        document["exit_code"] = exit_code::kUsage;
        document["error"] = reason;
        WriteStdout(Dump(document));
    }
    return exit_code::kUsage;
}

// The toolkit's share of the program's run, for a program without a window: the command runs
// where the window's message loop would.
class CommandHost final : public ApplicationHost {
public:
    // The host keeps the command as a function and runs it when RunProgram reaches the message
    // loop; the command's return value then stands for the loop's.
    explicit CommandHost(std::function<int()> command) : command_(std::move(command)) {}
    void InitialiseApplication() override {}
    void CreateMainWindow() override {}
    int RunMessageLoop() override { return command_(); }

private:
    std::function<int()> command_;
};

// --- The command line -------------------------------------------------------------------------

// The program's own options and flags, for the checks CLI11 does not make.
const std::set<std::string>& OptionNames() {
    // Kept by hand beside the registrations in RunCli. An option missing here would be accepted by
    // NotAnOption as the value of another option, so `--trace --newflag` would name a file.
    static const std::set<std::string> names = {
        "--json",    "--json-lines", "--trace",         "-q",        "--quiet",   "-v",
        "--verbose", "--backend",    "--hardware-only", "--timeout", "--retries", "--value",
        "--serial",  "--verify",     "--no-verify",     "--dry-run", "--all",     "--address",
        "--count",   "--log",        "--interval",      "--bell",    "--help",    "-h",
        "--version"};
    return names;
}

const std::set<std::string>& FlagNames() {
    // The subset of OptionNames that takes no value. Options that do take one, such as --trace or
    // --count, must stay out, or FlagWithValue would refuse `--count=5`.
    static const std::set<std::string> names = {
        "--json",    "--json-lines",    "-q",       "--quiet",     "-v",
        "--verbose", "--hardware-only", "--verify", "--no-verify", "--dry-run",
        "--all",     "--bell",          "--help",   "-h",          "--version"};
    return names;
}

// A value option's value must not be one of the program's options: `--trace --json` is a
// forgotten value, not a file named --json.
CLI::Validator NotAnOption() {
    // CLI11 takes an empty string from a validator as success and other text as the error message.
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // Cuts at the first '=' so that an option written with its value is caught as well:
            // for `--trace --value=3` the name is --value and the value is refused. Without '='
            // the whole text is compared, so a file called trace.txt passes.
            const std::string name = value.substr(0, value.find('='));
            if (OptionNames().count(name) > 0)
                return "its value is missing ('" + value + "' is one of the program's options)";
            return {};
        },
        "", "not an option");
}

// A whole decimal number from `min` to `max`: digits only (no sign, blank, prefix or exponent),
// read as decimal whatever its leading zeros, which are dropped before the option's own
// conversion so that it cannot take 010 for octal.
CLI::Validator Decimal(long min, long max) {
    // The function rewrites the value, so it has to be attached with transform(). CLI11 hands
    // validators attached with check() a copy, and the stripped zeros would be lost.
    return CLI::Validator(
        [min, max](std::string& value) -> std::string {
            // The empty test is needed because all_of is true for an empty range, and the size() -
            // 1 below would then wrap around.
            if (value.empty() || !std::all_of(value.begin(), value.end(),
                                              [](char c) { return c >= '0' && c <= '9'; }))
                return "'" + value + "' is not a decimal number";
            // Finds the first digit to keep: "010" gives 1 and becomes "10". For "000" no other
            // digit is found, so the last position, 2, is used and a single "0" remains.
            const size_t first = std::min(value.find_first_not_of('0'), value.size() - 1);
            const std::string digits = value.substr(first);
            // The length is tested first so that stol cannot overflow: nine digits are at most
            // 999999999, which fits a 32-bit long. Leading zeros are gone by now, so "0000000010"
            // counts as two digits and passes.
            if (digits.size() > 9 || std::stol(digits) < min || std::stol(digits) > max)
                return value + " is not within " + std::to_string(min) + " to " +
                       std::to_string(max);
            value = digits;
            return {};
        },
        "N", "decimal");
}

CLI::Validator NotEmpty(const std::string& what) {
    // `what` is captured by value because the validator is kept by the option and outlives this
    // call.
    return CLI::Validator(
        [what](std::string& value) -> std::string {
            return value.empty() ? what + " is empty" : std::string();
        },
        "", "not empty");
}

// `--flag=value`: a flag takes no value (CLI11 would take --verify=no for "off").
std::optional<std::string> FlagWithValue(const std::vector<std::string>& arguments) {
    // Starts at 1 to pass over the program's name.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // After a bare "--" arguments are no longer options, so text that looks like a flag there
        // is left alone.
        if (argument == "--")
            break;
        const size_t equals = argument.find('=');
        // For --verify=no the part before '=' is in FlagNames and the message is returned. For
        // --trace=a=b the name is --trace, which is no flag, so the loop goes on.
        if (equals != std::string::npos && FlagNames().count(argument.substr(0, equals)) > 0)
            return argument.substr(0, equals) + " takes no value (given: " + argument + ")";
    }
    return std::nullopt;
}

// Filled by CLI11 while parsing, except for trace, which RunCli copies in afterwards. The lambdas
// in RunCli refer to this object, so it has to live until the run is over.
struct CommonOptions {
    bool json = false;
    bool jsonLines = false;
    bool quiet = false;
    bool verbose = false;
    // Empty means no trace was asked for. For a command on one plate, RunCli replaces the typed
    // name with the one TraceFileFor returns.
    std::optional<std::string> trace;
    std::string backend = "auto";
    bool hardwareOnly = false;
    // Zero can come just from this default, since the option itself accepts nothing below 1.
    int timeoutSeconds = 0; // 0: none
    int retries = 0;
};

// --- The run ----------------------------------------------------------------------------------

Json LibraryDocument(const BridgeBackend& bridge) {
    Json library;
    // Missing is tested first, then libftdi1; the virtual flag decides only between the two kinds
    // that remain.
    library["kind"] = bridge.kind == BridgeBackendKind::Missing ? "missing"
                      : bridge.kind == BridgeBackendKind::LibFtdi
                          ? "libftdi1"
                          : (bridge.isVirtual ? "virtual" : "maker");
    // Converted here rather than left to Dump, because the progress line, the trace header and the
    // error text use this string without passing through Dump.
    library["path"] = Cp1252ToUtf8(bridge.description);
    library["version"] = bridge.version.empty() ? Json(nullptr) : Json(bridge.version);
    return library;
}

// Expects a document from LibraryDocument. The kind "maker" is spelled out while the others are
// printed as they are, and a null version is left out, giving for example "bridge library: PATH
// (libftdi1)".
std::string LibraryLine(const Json& library) {
    const std::string kind = library["kind"].get<std::string>();
    std::string line = "bridge library: " + library["path"].get<std::string>() + " (" +
                       (kind == "maker" ? std::string("the maker's") : kind);
    if (!library["version"].is_null())
        line += ", version " + library["version"].get<std::string>();
    return line + ")";
}

// An indent of -1 puts the document on one line. Line breaks inside texts are escaped by JSON, so
// one document cannot spread over two lines.
std::string Compact(Json document) {
    ToUtf8(document);
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// --json-lines for a command of one result: the result line (for list: a line per device) and
// the summary.
std::vector<std::string> ResultLines(const Json& document) {
    // Handles four shapes: a device list, a run over several plates that brings its own summary, a
    // single result marked by "attempts", and a failure before a command ran, which yields the
    // summary line alone. The document is const, so "command" and "exit_code" have to be present:
    // reading a missing key that way is undefined.
    std::vector<std::string> lines;
    Json summary;
    summary["type"] = "summary";
    summary["command"] = document["command"];
    if (document["command"] == "list" && document.contains("devices")) {
        int plates = 0, identified = 0;
        for (const Json& device : document["devices"]) {
            Json line;
            line["type"] = "device";
            // The fields are copied after "type", and ordered_json keeps insertion order, so the
            // type leads the line.
            for (const auto& [key, value] : device.items())
                line[key] = value;
            line["bridge_library"] = document["bridge_library"];
            lines.push_back(Compact(line));
            // The key is null for a device that is no plate, and absent when an interrupt cut the
            // device's probe short, hence both tests.
            if (device.contains("plate") && !device["plate"].is_null()) {
                ++plates;
                identified += device["plate"]["identified"].get<bool>() ? 1 : 0;
            }
        }
        summary["devices"] = document["devices"].size();
        summary["plates"] = plates;
        summary["identified"] = identified;
    } else if (document.contains("summary")) {
        for (const auto& [key, value] : document["summary"].items())
            summary[key] = value;
    } else if (document["command"].is_string() && document.contains("attempts")) {
        // A single result gives two lines: the whole document as "result", then a summary with the
        // same done, failed and skipped keys. Exit code 0 gives done 1 and failed 0; another code
        // gives the reverse.
        Json line;
        line["type"] = "result";
        for (const auto& [key, value] : document.items())
            line[key] = value;
        lines.push_back(Compact(line));
        const bool done = document["exit_code"] == 0;
        summary["done"] = done ? 1 : 0;
        summary["failed"] = done ? 0 : 1;
        summary["skipped"] = 0;
    }
    summary["exit_code"] = document["exit_code"];
    if (document.contains("error"))
        summary["error"] = document["error"];
    if (document.contains("bridge_library"))
        summary["bridge_library"] = document["bridge_library"];
    // The summary goes last, so a reader of the stream can take it as the end of the output.
    lines.push_back(Compact(summary));
    return lines;
}

} // namespace

int RunCli(int argc, char** argv) {
    PrepareConsole();
    std::vector<std::string> arguments = ConsoleArguments(argc, argv);

    CLI::App app("Resets, lists and reads the bridge plates of card type 88 (K55) for scripts, "
                 "with the service window's own steps.",
                 "reflash-cli");
    app.set_version_flag("--version", std::string("reflash-cli ") + REFLASH_VERSION,
                         "Print the program's version and exit");
    app.footer(std::string(kCommonOptions) + "\n\n" + kExitCodes);
    // Exactly one command per run. The choice of commandName below relies on it, as "read" is what
    // remains when the other three were not parsed.
    app.require_subcommand(1, 1);
    // Lets a subcommand pass options it does not know up to the app, so `reset --json` works like
    // `--json reset`. Subcommands copy this setting when they are created, so it has to precede
    // the add_subcommand calls.
    app.fallthrough();

    CommonOptions common;
    std::string trace;
    app.add_flag("--json", common.json, "Write the result as one JSON document on standard output");
    app.add_flag("--json-lines", common.jsonLines,
                 "Write one compact JSON document per line: a line per result, then a summary");
    app.add_option("--trace", trace,
                   "Write a line for every bridge library call to FILE (up to 64 MiB); with "
                   "{serial} in it, one file per plate")
        ->option_text("FILE")
        ->check(NotAnOption())
        ->check(NotEmpty("the trace file's name"));
    app.add_flag("-q,--quiet", common.quiet,
                 "No progress lines and no bridge error texts on standard error");
    app.add_flag("-v,--verbose", common.verbose,
                 "Also write the program's diagnostics (its debugger output) to standard error");
    app.add_option("--backend", common.backend,
                   "Bridge library: auto (as the window: the maker's library, else libftdi1 on "
                   "Linux) or maker (the maker's library only)")
        ->check(NotAnOption())
        ->check(CLI::IsMember({"auto", "maker"}));
    app.add_flag("--hardware-only", common.hardwareOnly,
                 "Refuse the project's drop-in library of virtual plates (exit 8)");
    app.add_option("--timeout", common.timeoutSeconds,
                   "End the command (station: each plate's road) at its next frame once SECONDS "
                   "have passed, closing the plate (exit 9)")
        ->option_text("SECONDS")
        ->transform(Decimal(1, 86400));
    app.add_option("--retries", common.retries,
                   "Run the whole command (station, --all: each plate's road) again, up to N more "
                   "times, when it ends with exit 4 to 7 (default 0)")
        ->option_text("N")
        ->transform(Decimal(0, 100));

    const std::string commonFooter = kCommonOptions;
    ResetOptions reset;
    std::vector<std::string> resetSerials;
    bool resetAll = false;
    CLI::App* resetCommand =
        app.add_subcommand("reset", "Write a value into EEPROM cell 16, as the window's \"Raz \"");
    resetCommand->add_option("--value", reset.request.value, "The value, 0 to 10 (default 3)")
        ->option_text("N")
        ->transform(Decimal(0, 10));
    // A vector option would otherwise take several values after one --serial. With expected(1)
    // each --serial takes one, and TakeAll collects the repeated ones in the order given.
    resetCommand
        ->add_option("--serial", resetSerials,
                     "Take the plate whose bridge serial number is S; given more than once, "
                     "each of those plates in turn")
        ->option_text("S")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(NotAnOption());
    resetCommand->add_flag("--all", resetAll,
                           "Every plate of card type 88 on the bus, in the list's order");
    resetCommand->add_flag("--verify", reset.request.verify,
                           "Read cell 16 back before closing the plate; a difference fails");
    resetCommand->add_flag("--dry-run", reset.dryRun,
                           "Find and identify the plate and read cell 16, without writing");
    resetCommand->footer(commonFooter);

    CLI::App* listCommand =
        app.add_subcommand("list", "List every bridge device and what its plate tells of itself");
    listCommand->footer(commonFooter);

    ReadOptions read;
    std::string readSerial;
    CLI::App* readCommand =
        app.add_subcommand("read", "Print EEPROM bytes of the plate as a hex dump");
    readCommand->add_option("--address", read.address, "First EEPROM address, 0 to 255")
        ->option_text("A")
        ->required()
        ->transform(Decimal(0, 255));
    readCommand
        ->add_option("--count", read.count, "Number of bytes, 1 to 255, within the 256-byte EEPROM")
        ->option_text("N")
        ->required()
        ->transform(Decimal(1, 255));
    readCommand
        ->add_option("--serial", readSerial, "Take the plate whose bridge serial number is S")
        ->option_text("S")
        ->check(NotAnOption());
    readCommand->footer(commonFooter);

    StationOptions station;
    // Station verifies unless told otherwise, the reverse of reset. --no-verify has its own
    // variable and clears this after parsing.
    station.reset.request.verify = true;
    bool noVerify = false;
    std::string stationLog;
    CLI::App* stationCommand = app.add_subcommand(
        "station", "Wait for plates and reset each one as it is plugged in, until Ctrl+C");
    stationCommand
        ->add_option("--value", station.reset.request.value, "The value, 0 to 10 (default 3)")
        ->option_text("N")
        ->transform(Decimal(0, 10));
    stationCommand->add_flag("--no-verify", noVerify, "Do not read cell 16 back after the write");
    stationCommand
        ->add_option("--log", stationLog,
                     "Append a JSON line per plate to FILE (created if missing)")
        ->option_text("FILE")
        ->check(NotAnOption())
        ->check(NotEmpty("the log file's name"));
    stationCommand->add_option("--count", station.count, "End after N plates (done or failed)")
        ->option_text("N")
        ->transform(Decimal(1, 1000000));
    stationCommand
        ->add_option("--interval", station.intervalMs,
                     "Look at the device list every MS milliseconds (default 250)")
        ->option_text("MS")
        ->transform(Decimal(10, 60000));
    stationCommand->add_flag("--bell", station.bell, "Ring the terminal bell on a failure");
    stationCommand->footer(commonFooter);

    // Looks through the raw arguments, because a usage error may arise before common.json has been
    // set, or in the middle of parsing.
    const bool jsonAsked =
        std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    // Has to run before the parse, which would accept a flag written with a value.
    if (const auto flagError = FlagWithValue(arguments))
        return UsageError(*flagError, jsonAsked);
    try {
        // CLI11's vector overload wants the arguments in reverse order without the program's name,
        // which rend() - 1 leaves out. The arguments {program, reset, --json} become {--json,
        // reset}.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend() - 1);
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        // CLI11 also reports --help and --version by throwing, with an exit code of 0.
        if (error.get_exit_code() == 0)
            return app.exit(error); // --help, --version: on standard output
        return UsageError(error.what(), jsonAsked);
    }
    if (common.json && common.jsonLines)
        return UsageError("--json and --json-lines: choose one", true);
    // Each number is within its own range by now, but the sum is not checked by CLI11. Address 250
    // with count 6 reaches 256 and passes; with count 7 it is refused.
    if (readCommand->parsed() && read.address + read.count > 256)
        return UsageError("--address " + std::to_string(read.address) + " with --count " +
                              std::to_string(read.count) +
                              " goes past the end of the 256-byte EEPROM",
                          common.json);
    if (resetCommand->parsed() && reset.dryRun && reset.request.verify)
        return UsageError("--dry-run writes nothing, so there is nothing to --verify", common.json);
    // One --serial alone stays on the single-plate path, with its retries around RunReset; two or
    // more, or --all, go to RunResetEach.
    const bool resetEach = resetCommand->parsed() && (resetAll || resetSerials.size() > 1);
    // RunResetEach is not given resetAll. Because of this check, an empty serial list reaching it
    // means every plate, and a filled one has at least two entries.
    if (resetAll && !resetSerials.empty())
        return UsageError("--all takes every plate: give it no --serial", common.json);
    if (resetEach && reset.dryRun)
        return UsageError("--dry-run takes one plate", common.json);
    if (app.count("--trace") > 0)
        common.trace = trace;
    // The serial is kept twice: as typed, for messages and JSON, and in PlateSerial's form, which
    // the search compares with the bridge's own text.
    if (resetSerials.size() == 1) {
        reset.serial = resetSerials.front();
        reset.request.serial = PlateSerial(resetSerials.front());
    }
    if (readCommand->count("--serial") > 0)
        read.serial = readSerial;
    if (noVerify)
        station.reset.request.verify = false;
    // Checked before the bridge is selected, so an unusable log ends as a usage error while no
    // plate has been touched.
    if (stationCommand->count("--log") > 0) {
        std::string reason;
        if (!CheckLogFile(stationLog, reason))
            return UsageError(reason, common.json);
        station.log = stationLog;
    }
    const char* commandName = resetCommand->parsed()     ? "reset"
                              : listCommand->parsed()    ? "list"
                              : stationCommand->parsed() ? "station"
                                                         : "read";
    const bool severalPlates = resetEach || stationCommand->parsed();
    // A trace of its own per plate when the name has a place for the plate's serial.
    const bool perPlateTrace =
        common.trace && severalPlates && common.trace->find("{serial}") != std::string::npos;
    // At most one of the two serials can be set, as one command was parsed; with neither, the name
    // is made with an empty serial. A run over several plates keeps the name as typed, and without
    // {serial} in it one file serves the whole run.
    if (common.trace && !severalPlates)
        common.trace = TraceFileFor(*common.trace, reset.serial.value_or(read.serial.value_or("")));

    // The bridge, chosen as the window chooses it: the maker's library beside the program, then
    // the system's, then libftdi1 (Linux). A missing library is reported here, not in a box.
    const std::string executable = ExecutablePath();
    BridgeBackendOptions bridgeOptions;
    bridgeOptions.folder = FolderOf(executable);
    // With "maker" the libftdi1 fallback is switched off, so a missing maker's library ends in
    // exit 8 instead of falling back.
    bridgeOptions.useLibFtdi = common.backend == "auto";
    bridgeOptions.missingLibraryNotice = [](const std::string&) { return true; };
    const BridgeBackend bridge = SelectBridgeBackend(bridgeOptions);
    const Json library = LibraryDocument(bridge);
    const std::vector<std::string> traceArguments(arguments.begin() + 1, arguments.end());

    // The trace file comes before anything is sent.
    std::unique_ptr<TracingD2xx> tracing;
    // With one trace per plate this stays null and the name goes to the runner through the
    // settings. Otherwise the trace wraps the library selected above, so it has to be created
    // after the selection.
    if (common.trace && !perPlateTrace) {
        std::string reason;
        tracing = TracingD2xx::Create(*bridge.d2xx, *common.trace, reason);
        if (!tracing)
            return UsageError(reason, common.json);
        tracing->WriteHeader({"reflash-cli", REFLASH_VERSION, traceArguments,
                              library["path"].get<std::string>(),
                              library["kind"].get<std::string>(), bridge.version});
    }
    // The trace's last line names the exit code.
    auto finished = [&tracing](int code) {
        if (tracing)
            tracing->Finish(code);
        return code;
    };

    auto progress = [&common](const std::string& line) {
        if (!common.quiet)
            WriteStderrLine(line);
    };
    const OutputFormat format = common.json        ? OutputFormat::Json
                                : common.jsonLines ? OutputFormat::JsonLines
                                                   : OutputFormat::Text;
    // Stays false once a line has failed, even if later lines get through, because the reader has
    // then lost part of the result.
    bool written = true;
    RunOutput output;
    output.format = format;
    output.out = [&written](const std::string& line) {
        const bool ok = WriteStdout(line + "\n");
        written = written && ok;
        return ok;
    };
    // Under --quiet this function stays empty, so code that uses it has to test it first.
    if (!common.quiet)
        output.err = [](const std::string& line) { WriteStderrLine(line); };
    output.library = library;

    CommandResult result;
    // Both cases end in exit 8 without starting the program or installing the interrupt handler.
    // The document is filled by hand here because no command runs to do it, and ResultLines needs
    // its command and exit code.
    if (bridge.kind == BridgeBackendKind::Missing || (common.hardwareOnly && bridge.isVirtual)) {
        result.exitCode = exit_code::kNoBridgeLibrary;
        result.error = bridge.kind == BridgeBackendKind::Missing
                           ? "no bridge library could be loaded (" + bridge.description + ")" +
                                 (bridge.reasons.empty() ? "" : ": " + bridge.reasons)
                           : "the bridge library " + library["path"].get<std::string>() +
                                 " offers virtual plates, and --hardware-only was given";
        result.json["command"] = commandName;
        result.json["exit_code"] = result.exitCode;
        result.json["error"] = result.error;
    } else {
        progress(LibraryLine(library));
        InstallInterruptHandler();
        // Stacks the layers: the core calls the interruptible bridge, which calls the trace if
        // there is one, which calls the library. The trace was declared earlier, so it outlives
        // this object.
        InterruptibleD2xx interruptible(tracing ? static_cast<D2xx&>(*tracing) : *bridge.d2xx,
                                        InterruptRequested());
        SystemClock clock;
        CliShell shell(common.quiet, common.verbose);
        if (common.verbose)
            shell.DebugOutput(bridge.notice);
        NoDriverPlateHost driverPlates; // the program has no driver-plate command
        Ports ports;
        ports.clock = &clock;
        ports.shell = &shell;
        ports.d2xx = &interruptible;
        ports.driverPlates = &driverPlates;
        // Ports holds plain pointers to the locals above. This object is declared after them, so
        // it is destroyed before they are.
        const ScopedPorts installed(ports);

        // Under --quiet the commands get an empty progress function, which their Progress helper
        // tests for, rather than one that discards lines.
        CommandContext context{common.quiet ? std::function<void(const std::string&)>()
                                            : std::function<void(const std::string&)>(progress),
                               interruptible, InterruptRequested(), InterruptExitCode};
        RunSettings settings;
        settings.retries = common.retries;
        settings.timeoutSeconds = common.timeoutSeconds;
        if (perPlateTrace)
            settings.perPlateTrace = common.trace;
        settings.arguments = traceArguments;
        settings.libraryPath = library["path"].get<std::string>();
        settings.libraryKind = library["kind"].get<std::string>();
        settings.libraryVersion = bridge.version;
        PlateRunner runner(settings, *bridge.d2xx, interruptible, clock, context);
        if (stationCommand->parsed())
            progress("station: resetting each plate of card type 88 to " +
                     std::to_string(station.reset.request.value) +
                     (station.reset.request.verify ? ", verified," : "") +
                     " as it is plugged in; Ctrl+C ends");
        // The lambda refers to RunCli's locals and runs inside RunProgram below, leaving its
        // outcome in `result`. Station and RunResetEach get the output as well, since they write
        // results while they run; the single commands just return theirs.
        CommandHost host([&] {
            if (stationCommand->parsed())
                result = RunStation(station, runner, output);
            else if (resetEach)
                result = RunResetEach(reset, resetSerials, runner, output);
            else
                result = runner.Run([&]() -> CommandResult {
                    if (resetCommand->parsed())
                        return RunReset(reset, context);
                    if (listCommand->parsed())
                        return RunList(context);
                    return RunRead(read, context);
                });
            return result.exitCode;
        });
        try {
            RunProgram(executable, host);
        } catch (const IoError& error) {
            // The settings could not be written back at shut-down: the command's own outcome
            // stands.
            WriteStderrLine(std::string("reflash-cli: ") + Cp1252ToUtf8(error.what()));
        } catch (const std::exception& error) {
            // Nothing of the core is meant to raise: say what did, and never exit with 0.
            result = CommandResult{};
            result.json["command"] = commandName;
            result.exitCode = exit_code::kUnexpected;
            result.error = std::string("unexpected error: ") + Cp1252ToUtf8(error.what());
            result.json["exit_code"] = result.exitCode;
            result.json["error"] = result.error;
        }
    }
    // Added here, after the branches above, so that a failure before the command and an unexpected
    // error carry the library too.
    result.json["bridge_library"] = library;

    if (format == OutputFormat::Json) {
        std::string document = Dump(result.json);
        document.pop_back(); // the line end is out's
        output.out(document);
    } else if (format == OutputFormat::JsonLines) {
        // A run over several plates has written its results as they came: its summary here.
        for (const std::string& line : ResultLines(result.json))
            output.out(line);
    } else if (!result.text.empty()) {
        // The text has no line end of its own; out adds it. A command that failed without text
        // prints no blank line.
        output.out(result.text);
    }
    // Written directly and not through progress, so the reason for a failure appears even under
    // --quiet.
    if (!result.error.empty())
        WriteStderrLine("reflash-cli: " + result.error);
    CommandEnded();
    // Just a success is changed to exit 1. A run that had already failed keeps its own code, which
    // tells more than the lost output would.
    if (!written && result.exitCode == exit_code::kDone) {
        // A result that did not reach its reader is no success.
        WriteStderrLine("reflash-cli: the result could not be written to standard output");
        return finished(exit_code::kUnexpected);
    }
    return finished(result.exitCode);
}

} // namespace reflash::cli
