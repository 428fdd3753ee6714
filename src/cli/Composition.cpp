#include "cli/Composition.h"

#include "app/Startup.h"
#include "cli/CliShell.h"
#include "cli/Console.h"
#include "cli/Documents.h"
#include "cli/PlateRunner.h"
#include "cli/Printer.h"
#include "cli/Version.h"
#include "diagnostics/IoError.h"
#include "platform/BridgeBackend.h"
#include "platform/ExecutablePath.h"
#include "platform/NoDriverPlateHost.h"
#include "platform/Odbc.h"
#include "platform/Ports.h"
#include "platform/SystemClock.h"
#include "platform/Text.h"

#include <functional>
#include <memory>

namespace reflash::cli {

namespace {

// The arguments after the program's name as the trace names them: a site database's connection
// string with its passwords masked, wherever else in it they stand too.
std::vector<std::string> MaskedArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> masked;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].find("odbc:") == std::string::npos) {
            masked.push_back(arguments[i]);
            continue;
        }
        std::string text = MaskConnectionString(arguments[i]);
        for (const std::string& password : ConnectionPasswords(arguments[i]))
            for (auto at = text.find(password); at != std::string::npos;
                 at = text.find(password, at + 3))
                text.replace(at, password.size(), "***");
        masked.push_back(text);
    }
    return masked;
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

// The bridge, chosen as the window chooses it: the maker's library beside the program, then
// the system's, then libftdi1 (Linux). A missing library is reported here, not in a box.
BridgeBackend SelectBridge(const CommonOptions& common, const std::string& executable) {
    BridgeBackendOptions options;
    options.folder = FolderOf(executable);
    options.useLibFtdi = common.backend == "auto";
    options.missingLibraryNotice = [](const std::string&) { return true; };
    return SelectBridgeBackend(options);
}

// No bridge library to run the command with, or only a virtual one with --hardware-only.
std::optional<CommandResult> Unusable(const BridgeBackend& bridge, const Json& library,
                                      const CommonOptions& common, const char* command) {
    std::string error;
    if (bridge.kind == BridgeBackendKind::Missing)
        error = "no bridge library could be loaded (" + bridge.description + ")" +
                (bridge.reasons.empty() ? "" : ": " + bridge.reasons);
    else if (common.hardwareOnly && bridge.isVirtual)
        error = "the bridge library " + library["path"].get<std::string>() +
                " offers virtual plates, and --hardware-only was given";
    else
        return std::nullopt;
    CommandResult result;
    result.json = CommandDocument(command);
    return Documented(Fail(std::move(result), exit_code::kNoBridgeLibrary, error));
}

// Nothing of the core is meant to raise: say what did, and never exit with 0.
CommandResult Unexpected(const char* command, const std::exception& error) {
    CommandResult result;
    result.json = CommandDocument(command);
    return Documented(Fail(std::move(result), exit_code::kUnexpected,
                           std::string("unexpected error: ") + Cp1252ToUtf8(error.what())));
}

RunOutput MakeOutput(const CommonOptions& common, const Json& library) {
    RunOutput output;
    output.format = FormatOf(common);
    output.out = [](const std::string& line) { return WriteStdout(line + "\n"); };
    if (!common.quiet)
        output.err = [](const std::string& line) { WriteStderrLine(line); };
    output.library = library;
    return output;
}

// Everything the command runs with, built once the bridge is chosen.
class Run {
public:
    Run(Invocation& invocation, const BridgeBackend& bridge, D2xx& port)
        : invocation_(invocation), common_(invocation.common),
          interruptible_(port, InterruptRequested()),
          shell_(common_.quiet, common_.verbose), context_{Progressing(), interruptible_,
                                                           InterruptRequested(),
                                                           InterruptExitCode} {
        if (common_.verbose)
            shell_.DebugOutput(bridge.notice);
        ports_.clock = &clock_;
        ports_.shell = &shell_;
        ports_.d2xx = &closing_;
        ports_.driverPlates = &driverPlates_;
    }

    CommandResult Execute(const RunSettings& settings, D2xx& bridge, Printer& printer,
                          const std::string& executable) {
        const ScopedPorts installed(ports_);
        PlateRunner runner(settings, bridge, interruptible_, clock_, context_, &closing_);
        CommandEnvironment environment{common_, runner, printer};
        CommandResult result;
        CommandHost host([&] {
            result = invocation_.command.Run(environment);
            return result.exitCode;
        });
        try {
            RunProgram(executable, host);
        } catch (const IoError& error) {
            // The settings could not be written back at shut-down: the command's own outcome
            // stands.
            WriteStderrLine(std::string("reflash-cli: ") + Cp1252ToUtf8(error.what()));
        } catch (const std::exception& error) {
            result = Unexpected(invocation_.command.Name(), error);
        }
        // What the command itself left open, a census's for one.
        closing_.CloseLeftOpen();
        return result;
    }

private:
    std::function<void(const std::string&)> Progressing() const {
        if (common_.quiet)
            return {};
        return [](const std::string& line) { WriteStderrLine(line); };
    }

    Invocation& invocation_;
    const CommonOptions& common_;
    InterruptibleD2xx interruptible_;
    // Outermost: it sees every open and close, and closes through the trace.
    ClosingD2xx closing_{interruptible_};
    SystemClock clock_;
    CliShell shell_;
    NoDriverPlateHost driverPlates_; // the program has no driver-plate command
    Ports ports_;
    CommandContext context_;
};

} // namespace

OutputFormat FormatOf(const CommonOptions& common) {
    return common.json        ? OutputFormat::Json
           : common.jsonLines ? OutputFormat::JsonLines
                              : OutputFormat::Text;
}

int UsageError(const std::string& reason, OutputFormat format) {
    WriteStderrLine("reflash-cli: " + reason);
    WriteStderrLine("Run with --help for more information.");
    if (format != OutputFormat::Text) {
        CommandResult result;
        result.json["command"] = nullptr;
        result = Documented(Fail(std::move(result), exit_code::kUsage, reason));
        WriteStdout(format == OutputFormat::Json ? Dump(result.json) : Compact(result.json) + "\n");
    }
    return exit_code::kUsage;
}

int RunInvocation(Invocation& invocation) {
    CommonOptions& common = invocation.common;
    Command& command = invocation.command;
    // A trace of its own per plate when the name has a place for the plate's serial.
    const bool perPlateTrace = common.trace && command.SeveralPlates() &&
                               common.trace->find("{serial}") != std::string::npos;
    const bool named = common.trace && common.trace->find("{serial}") != std::string::npos;
    if (common.trace && !command.SeveralPlates())
        common.trace = TraceFileFor(*common.trace, command.TraceSerial());

    const std::string executable = ExecutablePath();
    const BridgeBackend bridge = SelectBridge(common, executable);
    const Json library = LibraryDocument(bridge);
    RunSettings settings;
    settings.retries = common.retries;
    settings.timeoutSeconds = common.timeoutSeconds;
    if (perPlateTrace)
        settings.perPlateTrace = common.trace;
    settings.traceHeader = {"reflash-cli",
                            REFLASH_VERSION,
                            MaskedArguments(invocation.arguments),
                            library["path"].get<std::string>(),
                            library["kind"].get<std::string>(),
                            bridge.version};

    // The trace file comes before anything is sent.
    std::unique_ptr<TracingD2xx> tracing;
    if (common.trace && !perPlateTrace) {
        std::string reason;
        // A name with the plate's serial in it is continued as the per-plate ones are.
        tracing = StartTrace(*bridge.d2xx, *common.trace, settings.traceHeader, reason,
                             named ? TraceFile::Append : TraceFile::Replace);
        if (!tracing)
            return UsageError(reason, FormatOf(common));
    }

    Printer printer(MakeOutput(common, library));
    CommandResult result;
    auto unusable =
        command.UsesBridge() ? Unusable(bridge, library, common, command.Name()) : std::nullopt;
    if (unusable) {
        result = std::move(*unusable);
    } else {
        if (command.UsesBridge())
            printer.Err(LibraryLine(library));
        D2xx& port = tracing ? static_cast<D2xx&>(*tracing) : *bridge.d2xx;
        Run run(invocation, bridge, port);
        result = run.Execute(settings, *bridge.d2xx, printer, executable);
    }
    printer.Final(result);
    CommandEnded();
    int code = result.exitCode;
    if (!printer.Written() && code == exit_code::kDone) {
        // A result that did not reach its reader is no success.
        WriteStderrLine("reflash-cli: the result could not be written to standard output");
        code = exit_code::kUnexpected;
    }
    // The trace's last line names the exit code.
    if (tracing)
        tracing->Finish(code);
    return code;
}

} // namespace reflash::cli
