#pragma once
// reflash-cli record import: station logs into a service record.
#include "cli/Command.h"

#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

class Printer;

struct ImportOptions {
    std::optional<std::string> record; // the record's file, created when missing
    std::vector<std::string> logs;     // the logs, JSON lines as station --log writes them
};

// Loads each log into the record, a file in one transaction: its plate lines as roads (a road
// whose id is there already is not added again), its start and stop lines as the stations'
// events (nor one there already: the same time, command, station, host and event). A line that
// is not a log line is skipped and reported (file:line: why), the rest of its file imported.
// Exit 0 when every line of every file went in or was there already; 10 when a file could not be
// read or a line was refused; 11 when the record could not be opened or written (nothing of the
// file it was writing went in).
CommandResult RunImport(const ImportOptions& options, const Printer& printer);

} // namespace reflash::cli
