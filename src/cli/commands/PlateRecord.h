#pragma once
// The service record of a run over several plates (station, reset --all): a row when it
// starts, one per plate's road, one when it stops, each committed before the result it records
// is printed; and RunRecords, which keeps the log's line and the record's row together.
#include "cli/commands/PlateLog.h"
#include "record/ServiceRecord.h"

#include <memory>
#include <optional>
#include <string>

namespace reflash::cli {

class PlateRecord {
public:
    // No path: a record that keeps nothing and never fails.
    PlateRecord(std::optional<std::string> path, LogOrigin origin);

    // Opens (creating, migrating) the file and adds the start's row.
    bool Started(const Json& options);
    bool Plate(const PlateResult& plate, const ResetOptions& options);
    bool Stopped(const Tally& tally, int exitCode, const std::string& why);

    // "the record of plate P1 could not be written to FILE: <SQLite's reason>".
    const std::string& Error() const { return error_; }

private:
    record::StationEventRow Event(const char* event) const;
    bool Failed(const std::string& what, const std::string& reason);

    std::optional<std::string> path_;
    LogOrigin origin_;
    std::unique_ptr<record::ServiceRecord> record_;
    std::string error_;
};

// The road's row as the record keeps it.
record::RoadRow RoadRowOf(const PlateResult& plate, const ResetOptions& options,
                          const LogOrigin& origin);

// The log first, then the record: each line and row on disk before the result is printed.
class RunRecords {
public:
    RunRecords(std::optional<std::string> log, std::optional<std::string> record,
               const LogOrigin& origin)
        : log_(std::move(log), origin), record_(std::move(record), origin) {}

    bool Started(const Json& options) {
        const bool logged = log_.Started(options);
        return Keep(logged, record_.Started(options));
    }
    bool Plate(const PlateResult& plate, const ResetOptions& options) {
        const bool logged = log_.Plate(plate, options);
        return Keep(logged, record_.Plate(plate, options));
    }
    bool Stopped(const Tally& tally, int exitCode, const std::string& why) {
        const bool logged = log_.Stopped(tally, exitCode, why);
        return Keep(logged, record_.Stopped(tally, exitCode, why));
    }
    const std::string& Error() const { return error_; }

private:
    bool Keep(bool logged, bool recorded) {
        if (!logged)
            error_ = log_.Error();
        else if (!recorded)
            error_ = record_.Error();
        return logged && recorded;
    }

    PlateLog log_;
    PlateRecord record_;
    std::string error_;
};

} // namespace reflash::cli
