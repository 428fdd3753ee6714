#include "cli/Cli.h"

#include "app/Startup.h"
#include "cli/CliShell.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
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

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace reflash::cli {

namespace {

constexpr const char* kExitCodes = R"(Exit codes:
  0    done
  1    an unexpected error inside the program (the message says which), or the
       result could not be written to standard output
  2    usage error (also: the trace file cannot be created)
  3    no plate of card type 88 found (with the serial asked for)
  4    plate found but not identified (list: none of the plates identified itself)
  5    identity block unreadable (read: the bytes asked for)
  6    write refused or not confirmed
  7    read-back differs or unreadable (--verify)
  8    no bridge library could be loaded
  130  interrupted (Ctrl+C); the plate was closed)";

void WriteStderrLine(const std::string& line) {
    const std::string text = Cp1252ToUtf8(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// False when the text did not all reach standard output (a full disk, a closed pipe).
bool WriteStdout(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms or surrogates are looked for: the
// question is only whether a JSON writer takes them).
bool IsUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80             ? 1
                                   : (lead & 0xE0) == 0xC0 ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The document as UTF-8: a plate's texts (serial number, description) and the core's messages
// are Windows-1252 bytes, which a JSON document cannot carry as they are; texts that are UTF-8
// already (the command line's) stay as they are.
void ToUtf8(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!IsUtf8(text))
            value = Cp1252ToUtf8(text);
    } else if (value.is_structured()) {
        for (auto& element : value)
            ToUtf8(element);
    }
}

std::string Dump(nlohmann::ordered_json document) {
    ToUtf8(document);
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool HasArgument(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

// A usage error: the reason on standard error and, with --json, a document saying so.
int UsageError(const std::string& reason, bool json) {
    WriteStderrLine("reflash-cli: " + reason);
    WriteStderrLine("Run with --help for more information.");
    if (json) {
        nlohmann::ordered_json document;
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
    explicit CommandHost(std::function<int()> command) : command_(std::move(command)) {}
    void InitialiseApplication() override {}
    void CreateMainWindow() override {}
    int RunMessageLoop() override { return command_(); }

private:
    std::function<int()> command_;
};

} // namespace

int RunCli(int argc, char** argv) {
    CLI::App app("Resets, lists and reads the bridge plates of card type 88 (K55) for scripts, "
                 "with the service window's own steps.",
                 "reflash-cli");
    app.set_version_flag("--version", std::string("reflash-cli ") + REFLASH_VERSION,
                         "Print the program's version and exit");
    app.footer(kExitCodes);
    app.require_subcommand(1, 1);
    app.fallthrough();

    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::string trace;
    std::string backendName = "auto";
    app.add_flag("--json", json, "Write the result as one JSON document on standard output");
    app.add_option("--trace", trace,
                   "Write a line for every bridge library call to FILE (up to 64 MiB)")
        ->option_text("FILE");
    app.add_flag("-q,--quiet", quiet,
                 "No progress lines and no bridge error texts on standard error");
    app.add_flag("-v,--verbose", verbose,
                 "Also write the program's diagnostics (its debugger output) to standard error");
    app.add_option("--backend", backendName,
                   "Bridge library: auto (as the window: the maker's library, else libftdi1 on "
                   "Linux) or maker (the maker's library only)")
        ->check(CLI::IsMember({"auto", "maker"}));

    ResetRequest reset;
    std::string resetSerial;
    CLI::App* resetCommand =
        app.add_subcommand("reset", "Write a value into EEPROM cell 16, as the window's \"Raz \"");
    resetCommand->add_option("--value", reset.value, "The value, 0 to 10 (default 3)")
        ->check(CLI::Range(0, 10));
    resetCommand
        ->add_option("--serial", resetSerial, "Take the plate whose bridge serial number is S")
        ->option_text("S");
    resetCommand->add_flag("--verify", reset.verify,
                           "Read cell 16 back before closing the plate; a difference fails");

    CLI::App* listCommand =
        app.add_subcommand("list", "List every bridge device and what its plate tells of itself");

    ReadOptions read;
    std::string readSerial;
    CLI::App* readCommand =
        app.add_subcommand("read", "Print EEPROM bytes of the plate as a hex dump");
    readCommand->add_option("--address", read.address, "First EEPROM address, 0 to 255")
        ->required()
        ->check(CLI::Range(0, 255));
    readCommand
        ->add_option("--count", read.count, "Number of bytes, 1 to 255, within the 256-byte EEPROM")
        ->required()
        ->check(CLI::Range(1, 255));
    readCommand
        ->add_option("--serial", readSerial, "Take the plate whose bridge serial number is S")
        ->option_text("S");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0)
            return app.exit(error); // --help, --version: on standard output
        return UsageError(error.what(), HasArgument(argc, argv, "--json"));
    }
    if (readCommand->parsed() && read.address + read.count > 256)
        return UsageError("--address " + std::to_string(read.address) + " with --count " +
                              std::to_string(read.count) +
                              " goes past the end of the 256-byte EEPROM",
                          json);
    if (resetCommand->count("--serial") > 0)
        reset.serial = resetSerial;
    if (readCommand->count("--serial") > 0)
        read.serial = readSerial;

    // The bridge, chosen as the window chooses it: the maker's library beside the program, then
    // the system's, then libftdi1 (Linux). A missing library is reported here, not in a box.
    const std::string executable = ExecutablePath();
    BridgeBackendOptions bridgeOptions;
    bridgeOptions.folder = FolderOf(executable);
    bridgeOptions.useLibFtdi = backendName == "auto";
    bridgeOptions.missingLibraryNotice = [](const std::string&) { return true; };
    const BridgeBackend bridge = SelectBridgeBackend(bridgeOptions);

    // The trace file comes before anything is sent.
    std::unique_ptr<TracingD2xx> tracing;
    if (!trace.empty()) {
        std::string reason;
        tracing = TracingD2xx::Create(*bridge.d2xx, trace, reason);
        if (!tracing)
            return UsageError(reason, json);
    }

    CommandResult result;
    if (bridge.kind == BridgeBackendKind::Missing) {
        result.exitCode = exit_code::kNoBridgeLibrary;
        result.error = "no bridge library could be loaded (" + bridge.description + ")" +
                       (bridge.reasons.empty() ? "" : ": " + bridge.reasons);
        result.json["command"] = resetCommand->parsed()  ? "reset"
                                 : listCommand->parsed() ? "list"
                                                         : "read";
        result.json["exit_code"] = result.exitCode;
        result.json["error"] = result.error;
    } else {
        InstallInterruptHandler();
        InterruptibleD2xx interruptible(tracing ? static_cast<D2xx&>(*tracing) : *bridge.d2xx,
                                        InterruptRequested());
        SystemClock clock;
        CliShell shell(quiet, verbose);
        NoDriverPlateHost driverPlates; // the program has no driver-plate command
        Ports ports;
        ports.clock = &clock;
        ports.shell = &shell;
        ports.d2xx = &interruptible;
        ports.driverPlates = &driverPlates;
        const ScopedPorts installed(ports);

        CommandContext context{quiet ? std::function<void(const std::string&)>()
                                     : [](const std::string& line) { WriteStderrLine(line); },
                               interruptible, InterruptRequested()};
        CommandHost host([&] {
            if (resetCommand->parsed())
                result = RunReset(reset, context);
            else if (listCommand->parsed())
                result = RunList(context);
            else
                result = RunRead(read, context);
            return result.exitCode;
        });
        try {
            RunProgram(executable, host);
        } catch (const IoError& error) {
            // The settings could not be written back at shut-down: the command's own outcome
            // stands.
            WriteStderrLine(std::string("reflash-cli: ") + error.what());
        } catch (const std::exception& error) {
            // Nothing of the core is meant to raise: say what did, and never exit with 0.
            result = CommandResult{};
            result.json["command"] = resetCommand->parsed()  ? "reset"
                                     : listCommand->parsed() ? "list"
                                                             : "read";
            result.exitCode = exit_code::kUnexpected;
            result.error = std::string("unexpected error: ") + error.what();
            result.json["exit_code"] = result.exitCode;
            result.json["error"] = result.error;
        }
    }

    bool written = true;
    if (json)
        written = WriteStdout(Dump(result.json));
    else if (!result.text.empty())
        written = WriteStdout(Cp1252ToUtf8(result.text) + "\n");
    if (!result.error.empty())
        WriteStderrLine("reflash-cli: " + result.error);
    if (!written && result.exitCode == exit_code::kDone) {
        // A result that did not reach its reader is no success.
        WriteStderrLine("reflash-cli: the result could not be written to standard output");
        return exit_code::kUnexpected;
    }
    return result.exitCode;
}

} // namespace reflash::cli
