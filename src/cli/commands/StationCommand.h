#pragma once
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

struct StationOptions {
    ResetOptions reset;                // value and verify; the serial is each plate's
    std::optional<std::string> log;    // JSON lines appended, one per plate
    std::optional<std::string> record; // the service record (SQLite); none: no record
    std::optional<std::string> site;   // the site database's ODBC connection string, through it
    int count = 0;                     // end after this many plates (done or failed); 0: never
    int intervalMs = 250;              // how often the device list is looked at
    bool bell = false;                 // the terminal bell on a failure
    std::optional<std::string> name;   // the station's name in the log; none: the host's name
    // Plates at once: 1 one after another in this process; more, a child program per plate, up
    // to that many at a time; 0 up to kMaxJobs.
    size_t jobs = 1;
    std::filesystem::path program; // the child program: this one
    // A child's command line after the program, for a plate's serial (ChildArguments).
    std::function<std::vector<std::string>(const std::string& plateSerial)> childArguments;
    // What the children are asked of --timeout and --retries: past them a child is killed.
    int timeoutSeconds = 0;
    int retries = 0;
};

// Waits for plates and resets each one as it appears on the bus (a serial number not there at
// the last look); a plate is done again only after it has gone and come back (a device that is
// listed but does not open is busy, not gone). A serial two devices carry is reported once and
// neither is opened until one is pulled. Ends at --count or at an interrupt: exit 0 when no
// plate failed, 10 otherwise, 128 + the signal when the interrupt cut a plate's road short, 11
// when a record could not be written.
// One job: the device list is looked at only between roads. Several: each plate that appears
// gets a child program of its own (`reset --serial S --json`) while the others are under way,
// and the list is looked at while they run; a plate whose child runs is neither taken again nor
// taken for gone. The results are taken as the children end. No more children start than
// --count still needs (a skipped plate counts none, so another may start). An interrupt is
// passed to every child at work, each closes its plate and reports, and the station stops (so
// does a child's road that an ending sent to the child alone cut short); a record that fails
// starts no further child, and those at work finish and are taken.
CommandResult RunStation(const StationOptions& options, PlateRunner& runner,
                         const Printer& printer);

// Opens the log file for appending, creating it; false with the reason when it cannot.
bool CheckLogFile(const std::string& path, std::string& reason);

} // namespace reflash::cli
