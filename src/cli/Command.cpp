#include "cli/Command.h"

#include "cli/Outcomes.h"
#include "platform/Text.h"

namespace reflash::cli {

namespace {

bool Ended(const CommandResult& result) {
    return result.exitCode == exit_code::kTimedOut || result.exitCode >= 128;
}

} // namespace

Json CommandDocument(const char* command) {
    Json document;
    document["command"] = command;
    return document;
}

void Progress(CommandContext& context, const std::string& line) {
    if (context.progress)
        context.progress(line);
}

CommandResult Fail(CommandResult result, int code, const std::string& error) {
    result.exitCode = code;
    result.error = error;
    return result;
}

CommandResult Interrupted(CommandResult result, CommandContext& context) {
    if (context.interrupter.TimedOut())
        return Fail(std::move(result), exit_code::kTimedOut, "timed out; the plate was closed");
    return Fail(std::move(result), context.interruptExitCode(),
                "interrupted; the plate was closed");
}

CommandResult Finish(CommandResult result, CommandContext& context) {
    if (context.interruptRequested.load() && !Ended(result))
        result = Interrupted(std::move(result), context);
    return Documented(std::move(result));
}

CommandResult Documented(CommandResult result) {
    result.json["exit_code"] = result.exitCode;
    if (!result.error.empty())
        result.json["error"] = result.error;
    return result;
}

CommandResult WithOutcome(CommandResult result) {
    std::string reason = result.json.contains("reason") && result.json["reason"].is_string()
                             ? result.json["reason"].get<std::string>()
                             : DefaultReason(result.exitCode);
    if (result.exitCode == exit_code::kDone)
        reason.clear();
    // An ending overrides what the road had found: the road did not finish.
    else if (result.exitCode >= 128 || result.exitCode == exit_code::kTimedOut)
        reason = DefaultReason(result.exitCode);
    result.json["outcome"] = OutcomeWord(OutcomeOf(result.exitCode, reason));
    result.json["reason"] = reason.empty() ? Json(nullptr) : Json(reason);
    return result;
}

std::string ReasonOf(const CommandResult& result) {
    const auto reason = result.json.find("reason");
    return reason != result.json.end() && reason->is_string() ? reason->get<std::string>() : "";
}

std::string PlateSerial(const std::string& typed) {
    return IsUtf8(typed) ? Utf8ToCp1252(typed) : typed;
}

} // namespace reflash::cli
