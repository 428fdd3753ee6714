#pragma once
// The log of a run over several plates (station --log, reset --log): a JSON line when it starts,
// one per plate, one when it stops, each flushed to the disk before the result it records is
// printed.
#include "cli/commands/PlateReset.h"

#include <chrono>
#include <optional>
#include <string>

namespace reflash::cli {

// What every line names: the command, the station and the machine. Its moves are
// nlohmann::json's, noexcept: the check takes the library's invariant assertion for a throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct LogOrigin {
    const char* command = "station";
    std::string station; // --name, else the host's name
    std::string host;
    Json library; // the bridge library in use
};

class PlateLog {
public:
    // No path: a log that records nothing and never fails.
    PlateLog(std::optional<std::string> path, LogOrigin origin);

    // Each appends its line and flushes it to the disk; false, with Error() saying why, when it
    // could not.
    // `time`: the event's, shared with the record's row so that the two tell one moment.
    bool Started(const Json& options, std::chrono::system_clock::time_point time);
    bool Plate(const PlateResult& plate, const ResetOptions& options);
    // `why`: "count", "interrupted", "record_failed", "done" (the plates asked are done).
    bool Stopped(const Tally& tally, int exitCode, const std::string& why,
                 std::chrono::system_clock::time_point time);

    // "the record of plate P1 could not be written to FILE: <the system's reason>".
    const std::string& Error() const { return error_; }

private:
    Json Line(const char* event, const std::string& time) const;
    bool Append(const Json& line, const std::string& what);

    std::optional<std::string> path_;
    LogOrigin origin_;
    std::string error_;
};

// A time as the log writes it: UTC, ISO 8601, to the millisecond ("2027-01-02T15:04:05.123Z").
std::string UtcTimeText(std::chrono::system_clock::time_point time);

// A road's identity: a random (version 4) UUID, "8-4-4-4-12" hexadecimal digits.
std::string NewRoadId();

} // namespace reflash::cli
