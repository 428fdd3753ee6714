#include "cli/Command.h"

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

std::string PlateSerial(const std::string& typed) {
    return IsUtf8(typed) ? Utf8ToCp1252(typed) : typed;
}

} // namespace reflash::cli
