#pragma once
#include "cli/PlateRunner.h"
#include "cli/Printer.h"
#include "cli/commands/PlateReset.h"

#include <optional>
#include <string>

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
};

// Waits for plates and resets each one as it appears on the bus (a serial number not there at
// the last look); a plate is done again only after it has gone and come back (a device that is
// listed but does not open is busy, not gone). A serial two devices carry is reported once and
// neither is opened until one is pulled. The device list is looked at only between roads. Ends
// at --count or at an interrupt: exit 0 when no plate failed, 10 otherwise, 128 + the signal
// when the interrupt cut a plate's road short, 11 when a record could not be written.
CommandResult RunStation(const StationOptions& options, PlateRunner& runner,
                         const Printer& printer);

// Opens the log file for appending, creating it; false with the reason when it cannot.
bool CheckLogFile(const std::string& path, std::string& reason);

} // namespace reflash::cli
