#pragma once
// The reset road for the commands that run it: reset (one plate, several, --dry-run) and the
// station.
#include "app/ResetRoad.h"
#include "cli/Command.h"
#include "cli/Outcomes.h"
#include "cli/PlateRunner.h"
#include "cli/Printer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace reflash::cli {

struct ResetOptions {
    // What the road is asked; its serial as the plate spells it (Windows-1252).
    ResetRequest request;
    // The serial number as typed (UTF-8), for the output.
    std::optional<std::string> serial;
    // Search, identify, read cell 16 and close, without writing.
    bool dryRun = false;
};

// The window's reset road (RunResetRoad) as `options` ask for it, with progress lines; with
// dryRun the read road for cell 16 instead.
CommandResult RunReset(const ResetOptions& options, CommandContext& context);

// Its moves are nlohmann::json's, noexcept: the check takes the library's invariant assertion
// for a throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct PlateResult {
    std::string serial; // UTF-8
    CommandResult result;
    std::string roadId; // a UUID, the road's name in the records
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    int64_t durationMs = 0;
    Outcome outcome = Outcome::Failed;
};

struct Tally {
    int done = 0;
    int failed = 0;
    int skipped = 0;
    int interrupted = 0;
    // The plates whose road ran to its end, well or not.
    int attempted() const { return done + failed; }
    void Count(Outcome outcome);
    // "done 3, failed 1, skipped 2, interrupted 1" (skipped and interrupted when there are).
    std::string Line() const;
    Json Document() const;
};

// The reset road, through the runner, on the plate of this serial number (as the plate spells
// it); skipped when the plate is of another card type.
PlateResult ResetPlate(const ResetOptions& base, const std::string& plateSerial,
                       PlateRunner& runner);
// A plate not opened: its serial two devices carry (as the plate spells it), or a device listed
// that did not open (busy: another program holds it). Both fail with exit 3.
PlateResult DuplicateSerial(const std::string& plateSerial, int devices,
                            const ResetOptions& options);
PlateResult BusyDevice(uint32_t index, const ResetOptions& options);

// A plate's result as it happens, its line or its JSON line.
void Report(const PlateResult& plate, const ResetOptions& options, const Printer& printer);

// The document of a run over several plates: each plate's result and the tally.
CommandResult SeveralPlatesResult(const char* command, const Tally& tally, Json results,
                                  int exitCode, const std::string& error);

} // namespace reflash::cli
