#include "cli/PlateRunner.h"

#include "cli/Documents.h"

#include <memory>

namespace reflash::cli {

namespace {

// A run that failed this way is run again with --retries: the plate answered, but not as it
// should.
bool Retried(int exitCode) {
    return exitCode >= exit_code::kNotIdentified && exitCode <= exit_code::kVerifyFailed;
}

} // namespace

std::string TraceFileFor(const std::string& pattern, const std::string& serial) {
    std::string safe = serial.empty() ? std::string("plate") : serial;
    for (char& c : safe)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_'))
            c = '_';
    if (safe == "." || safe == "..")
        safe = "_";
    std::string path = pattern;
    for (size_t at; (at = path.find("{serial}")) != std::string::npos;)
        path.replace(at, 8, safe);
    return path;
}

std::unique_ptr<TracingD2xx> StartTrace(D2xx& bridge, const std::string& path,
                                        const TraceHeader& header, std::string& reason) {
    std::unique_ptr<TracingD2xx> tracing = TracingD2xx::Create(bridge, path, reason);
    if (tracing)
        tracing->WriteHeader(header);
    return tracing;
}

PlateRunner::PlateRunner(const RunSettings& settings, D2xx& bridge,
                         InterruptibleD2xx& interruptible, Clock& clock, CommandContext& context,
                         ClosingD2xx* leftovers)
    : settings_(settings), bridge_(bridge), interruptible_(interruptible), clock_(clock),
      context_(context), leftovers_(leftovers) {}

CommandResult PlateRunner::Run(const std::function<CommandResult()>& once,
                               const std::string& serial) {
    std::unique_ptr<TracingD2xx> tracing;
    if (settings_.perPlateTrace) {
        std::string reason;
        tracing = StartTrace(bridge_, TraceFileFor(*settings_.perPlateTrace, serial),
                             settings_.traceHeader, reason);
        if (!tracing) {
            return Documented(Fail({}, exit_code::kUsage, reason));
        }
        interruptible_.Through(*tracing);
    }

    CommandResult result;
    Json attempts = Json::array();
    // The deadline covers the run, its retries included.
    if (settings_.timeoutSeconds > 0)
        interruptible_.SetDeadline(clock_, static_cast<uint32_t>(settings_.timeoutSeconds) * 1000);
    for (int attempt = 0;; ++attempt) {
        interruptible_.Hold(false);
        result = once();
        if (leftovers_)
            leftovers_->CloseLeftOpen();
        attempts.push_back(AttemptDocument(result));
        if (attempt >= settings_.retries || !Retried(result.exitCode) ||
            context_.interruptRequested.load() || interruptible_.Interrupted())
            break;
        if (context_.progress)
            context_.progress("attempt " + std::to_string(attempt + 1) + " failed (exit " +
                              std::to_string(result.exitCode) + "): " + result.error +
                              "; trying again");
    }
    result.json["attempts"] = attempts;

    if (tracing) {
        tracing->Finish(result.exitCode);
        interruptible_.Through(bridge_);
    }
    return result;
}

} // namespace reflash::cli
