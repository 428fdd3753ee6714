#pragma once
#include "app/ResetRoad.h"
#include "platform/InterruptibleD2xx.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace reflash::cli {

// The program's exit codes; never 0 on a failure.
namespace exit_code {
constexpr int kDone = 0;
constexpr int kUnexpected = 1;         // an error the program did not expect (a fault of its own)
constexpr int kUsage = 2;              // bad arguments, or a trace file that cannot be created
constexpr int kNoPlate = 3;            // no plate of card type 88 found (with that serial)
constexpr int kNotIdentified = 4;      // found, but it did not identify itself
constexpr int kIdentityUnreadable = 5; // the identity block (read: the bytes asked) unreadable
constexpr int kWriteRefused = 6;       // the write was refused or not confirmed
constexpr int kVerifyFailed = 7;       // --verify: cell 16 read back differs or unreadable
constexpr int kNoBridgeLibrary = 8;    // no bridge library could be loaded (or only a virtual one
                                       // with --hardware-only)
constexpr int kTimedOut = 9;           // --timeout passed; the plate was closed
constexpr int kSomeFailed = 10;        // reset --all, several --serial, station: a plate failed
constexpr int kInterrupted = 130;      // Ctrl+C (Linux: 128 + the signal, 129 SIGHUP, 143 SIGTERM)
} // namespace exit_code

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
struct CommandResult {
    int exitCode = exit_code::kDone;
    nlohmann::ordered_json json;
    std::string text;
    std::string error;
};

struct ResetOptions {
    // What the road is asked; its serial as the plate spells it (Windows-1252).
    ResetRequest request;
    // The serial number as typed (UTF-8), for the output.
    std::optional<std::string> serial;
    // Search, identify, read cell 16 and close, without writing.
    bool dryRun = false;
};

struct ReadOptions {
    int address = 0;
    int count = 0;
    // As typed (UTF-8).
    std::optional<std::string> serial;
};

// The plate's spelling of a serial number typed as UTF-8 (Windows-1252; other text as it is).
std::string PlateSerial(const std::string& typed);

// The window's reset road (RunResetRoad) as `options` ask for it, with progress lines; with
// dryRun the read paths' road for cell 16 instead.
CommandResult RunReset(const ResetOptions& options, CommandContext& context);
// Every bridge device, and for the plates among them what they tell of themselves; reads only.
CommandResult RunList(CommandContext& context);
// `count` EEPROM bytes from `address` with one read frame, taken only when the answer is framed
// whole.
CommandResult RunRead(const ReadOptions& options, CommandContext& context);

// The name of a D2XX device type ("FT-X", "FT232H", ...; "type <n>" for an unknown one).
std::string ChipName(uint32_t deviceType);

} // namespace reflash::cli
