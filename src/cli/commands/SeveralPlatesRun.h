#pragma once
// What a run over several plates (station, reset --all) keeps from plate to plate: its tally,
// its log and record, and each plate's result only when --json prints them all at the end.
#include "cli/Printer.h"
#include "cli/commands/PlateRecord.h"

#include <optional>
#include <string>

namespace reflash::cli {

// What the records name a run by: the command, the station (none: the host's name), the host and
// the bridge library.
LogOrigin RunOrigin(const char* command, const std::optional<std::string>& station,
                    const Printer& printer);

class SeveralPlatesRun {
public:
    // `station`: the station's name in the records; none: the host's name. The site's lines go
    // to standard error (from the forwarder's thread too).
    SeveralPlatesRun(const char* command, const std::optional<std::string>& station,
                     const std::optional<std::string>& log, const RecordPlaces& record,
                     const Printer& printer);

    // The run's start recorded; false with Error() saying why.
    bool Start(const Json& options) { return records_.Started(options); }
    // A plate's end: counted, recorded (on disk before its line), reported, kept for --json.
    // False, with Error() saying why, when its record could not be written.
    bool Take(const PlateResult& plate, const ResetOptions& options);
    // The run's stop recorded and its document; a stop that cannot be recorded ends it with 11.
    // With `showTally` the tally is printed last on standard error.
    CommandResult End(int code, std::string error, const char* why, bool showTally);

    const Tally& Counted() const { return tally_; }
    const std::string& Error() const { return records_.Error(); }

private:
    const char* command_;
    const Printer& printer_;
    RunRecords records_;
    const bool keepResults_;
    Tally tally_;
    Json results_ = Json::array();
};

} // namespace reflash::cli
