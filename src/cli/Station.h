#pragma once
#include "cli/Commands.h"
#include "cli/PlateRunner.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

// How results reach standard output.
enum class OutputFormat {
    Text,      // lines for people
    Json,      // one document at the end
    JsonLines, // one compact document per line, flushed per line: a line per result, a summary
};

// Where a run over several plates writes as it goes.
struct RunOutput {
    OutputFormat format = OutputFormat::Text;
    // A line on standard output, flushed; false when it could not be written.
    std::function<bool(const std::string& line)> out;
    // A line on standard error (the tally); empty when quiet.
    std::function<void(const std::string& line)> err;
    // What every result line and the summary carry: the bridge library.
    nlohmann::ordered_json library;
};

// reset over several plates: every plate of card type 88 on the bus in the list's order
// (`serials` empty), or the plates of these serial numbers in this order; each with the reset
// road on its own serial. Skipped: a device of another card type. Exit 0 when every plate
// attempted succeeded, the plate's own code when one was attempted, 3 when none was, else 10.
CommandResult RunResetEach(const ResetOptions& options, const std::vector<std::string>& serials,
                           PlateRunner& runner, const RunOutput& output);

struct StationOptions {
    ResetOptions reset;             // value and verify; the serial is each plate's
    std::optional<std::string> log; // JSON lines appended, one per plate
    int count = 0;                  // end after this many plates (done or failed); 0: never
    int intervalMs = 250;           // how often the device list is looked at
    bool bell = false;              // the terminal bell on a failure
};

// Waits for plates and resets each one as it appears on the bus (a serial number not there at
// the last look); a plate is done again only after it has gone and come back. The device list
// is looked at only between roads. Ends at --count or at an interrupt: exit 0 when no plate
// failed, 10 otherwise.
CommandResult RunStation(const StationOptions& options, PlateRunner& runner,
                         const RunOutput& output);

// Opens the log file for appending, creating it; false with the reason when it cannot.
bool CheckLogFile(const std::string& path, std::string& reason);

} // namespace reflash::cli
