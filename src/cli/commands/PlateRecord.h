#pragma once
// The service record of a run over several plates (station, reset --all): a row when it
// starts, one per plate's road, one when it stops, each committed before the result it records
// is printed; and RunRecords, which keeps the log's line and the record's row together. With a
// site database the rows wait in the local record too, and a forwarder sends them there.
#include "cli/commands/PlateLog.h"
#include "record/ServiceRecord.h"
#include "record/SiteForwarder.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reflash::cli {

// Where the record goes: a local SQLite file, and the site's ODBC connection string (without
// its "odbc:"), whose rows go through that file.
struct RecordPlaces {
    std::optional<std::string> file;
    std::optional<std::string> site;
};

// --record's values: at most one file and one "odbc:" connection string. Empty when they are
// fine, else the refusal (a usage error).
std::string ReadRecordValues(const std::vector<std::string>& values, RecordPlaces& places);

// How long the end of a run waits for the last rows to reach the site.
inline constexpr std::chrono::milliseconds kSiteLastTry{5000};

class PlateRecord {
public:
    // A line for the operator about the site; it may come from the forwarder's thread.
    using Notice = std::function<void(const std::string&)>;

    // No file: a record that keeps nothing and never fails.
    PlateRecord(RecordPlaces places, LogOrigin origin, Notice notice = {});

    // Opens (creating, migrating) the file and, with a site, starts forwarding to it.
    bool Open();
    // Open() and the start's row.
    bool Started(const Json& options, std::chrono::system_clock::time_point time);
    bool Plate(const PlateResult& plate, const ResetOptions& options);
    // The stop's row, then Finish().
    bool Stopped(const Tally& tally, int exitCode, const std::string& why,
                 std::chrono::system_clock::time_point time);
    // The site's last try, bounded; a line when roads are left waiting.
    void Finish();

    // "the record of plate P1 could not be written to FILE: <SQLite's reason>".
    const std::string& Error() const { return error_; }

private:
    record::StationEventRow Event(const char* event,
                                  std::chrono::system_clock::time_point time) const;
    bool Failed(const std::string& what, const std::string& reason);

    std::optional<std::string> path_;
    std::optional<std::string> site_;
    LogOrigin origin_;
    Notice notice_;
    std::unique_ptr<record::ServiceRecord> record_;
    std::unique_ptr<record::SiteForwarder> forwarder_;
    std::string error_;
};

// The road's row as the record keeps it.
record::RoadRow RoadRowOf(const PlateResult& plate, const ResetOptions& options,
                          const LogOrigin& origin);

// The log first, then the record: each line and row on disk before the result is printed.
class RunRecords {
public:
    RunRecords(std::optional<std::string> log, RecordPlaces record, const LogOrigin& origin,
               PlateRecord::Notice notice)
        : log_(std::move(log), origin), record_(std::move(record), origin, std::move(notice)) {}

    bool Started(const Json& options) {
        const auto now = std::chrono::system_clock::now();
        const bool logged = log_.Started(options, now);
        return Keep(logged, record_.Started(options, now));
    }
    bool Plate(const PlateResult& plate, const ResetOptions& options) {
        const bool logged = log_.Plate(plate, options);
        return Keep(logged, record_.Plate(plate, options));
    }
    bool Stopped(const Tally& tally, int exitCode, const std::string& why) {
        const auto now = std::chrono::system_clock::now();
        const bool logged = log_.Stopped(tally, exitCode, why, now);
        return Keep(logged, record_.Stopped(tally, exitCode, why, now));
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
