#pragma once
#include "cli/ExitCodes.h"
#include "platform/InterruptibleD2xx.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>

namespace reflash::cli {

using Json = nlohmann::ordered_json;

// What a command has around it: where progress goes and how it is interrupted.
struct CommandContext {
    // One progress line ("searching...", "found plate ..."); empty when quiet.
    std::function<void(const std::string& line)> progress;
    // The bridge port's interrupter: the command holds it while it closes a plate. It also
    // carries the command's deadline (TimedOut).
    InterruptibleD2xx& interrupter;
    // Set by Ctrl+C and the other endings the program takes as one.
    const std::atomic<bool>& interruptRequested;
    // The exit code of an interrupt, asked once it has come: 128 + the signal's number on Linux.
    std::function<int()> interruptExitCode = [] { return exit_code::kInterrupted; };
};

// A command's outcome: its exit code, its JSON document, its result for standard output
// (lines) and, on a failure, the reason for standard error. Texts are UTF-8.
// Its moves are nlohmann::json's, noexcept: the check takes the library's invariant assertion
// for a throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct CommandResult {
    int exitCode = exit_code::kDone;
    Json json;
    std::string text;
    std::string error;
};

// A document's start: the command that writes it.
Json CommandDocument(const char* command);
// A progress line, when the context has a place for them.
void Progress(CommandContext& context, const std::string& line);
// The exit code and the error, when there is one, written into the document.
CommandResult Documented(CommandResult result);
// The result failed with `code` for `error`.
CommandResult Fail(CommandResult result, int code, const std::string& error);
// An interrupt or the deadline ended the command at a frame; the plate was closed.
CommandResult Interrupted(CommandResult result, CommandContext& context);
// Finishes a result: its exit code and error into the document, and an interrupt that arrived
// when no exchange was left to cut short still ends the command as interrupted.
CommandResult Finish(CommandResult result, CommandContext& context);

// A plate road's result with its outcome and reason (cli/Outcomes.h): the reason the road set in
// the document ("reason"), else its exit code's.
CommandResult WithOutcome(CommandResult result);
// The reason of a result WithOutcome has seen; empty for a success.
std::string ReasonOf(const CommandResult& result);

// The plate's spelling of a serial number typed as UTF-8 (Windows-1252; other text as it is).
std::string PlateSerial(const std::string& typed);

} // namespace reflash::cli
