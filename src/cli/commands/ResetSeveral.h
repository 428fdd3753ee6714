#pragma once
// reset over several plates: every plate of the bus (--all) or those asked (--serial more than
// once), one after another.
#include "cli/PlateRunner.h"
#include "cli/Printer.h"
#include "cli/commands/PlateReset.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

struct ResetSeveralOptions {
    ResetOptions reset;                    // value and verify; the serial is each plate's
    bool all = false;                      // every plate of the bus
    std::vector<std::string> serials;      // or these, as the plates spell them, in order
    std::vector<std::string> typedSerials; // the same as typed, for the log
    std::optional<std::string> log;        // JSON lines appended: the start, each plate, the stop
    std::optional<std::string> record;     // the service record's rows, the same
    std::optional<std::string> site;       // the site database, through the record
    // Plates at once: 1 one after another in this process; more, a child program per plate, up
    // to that many at a time; 0 one per plate found, up to kMaxJobs.
    size_t jobs = 1;
    std::filesystem::path program; // the child program: this one
    // A child's command line after the program, for a plate's serial (ChildArguments).
    std::function<std::vector<std::string>(const std::string& plateSerial)> childArguments;
    // What the children are asked of --timeout and --retries: past them a child is killed.
    int timeoutSeconds = 0;
    int retries = 0;
};

// The most plates at once --jobs takes: more children than this only share the bus.
constexpr size_t kMaxJobs = 32;

// Takes the plates in the list's order (--all: each serial once; a device that is listed but
// does not open is a failed result, reason busy) or in the order asked. Exit 0 when every plate
// attempted succeeded, the plate's own code when one was attempted, 3 when none was, else 10;
// 128 + the signal when an ending cut a road short, 11 when a record could not be written.
// With several jobs the list is taken first and every device closed; the children's results are
// counted, recorded and printed here, in the list's order, whichever child ends first.
CommandResult RunResetSeveral(const ResetSeveralOptions& options, PlateRunner& runner,
                              const Printer& printer);

} // namespace reflash::cli
