#pragma once
// reflash-cli report: the roads of a time range from the service record, or their counts per
// day and station.
#include "cli/Command.h"

#include <chrono>
#include <optional>
#include <string>

namespace reflash::cli {

class Printer;

struct ReportOptions {
    std::optional<std::string> record; // the record's file
    std::optional<std::string> since;  // as typed (TimeBound); none: from the first road
    std::optional<std::string> until;  // as typed; none: through the last road
    std::optional<std::string> station;
    std::optional<std::string> outcome; // ok, failed, skipped, interrupted
    bool summary = false;               // counts per UTC day and station instead of the roads
    bool pending = false;               // only how many roads wait for the site database
    bool csv = false;
    // What "today" and "yesterday" are taken from.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// A bound of a report's range as typed: "today", "yesterday", a date "YYYY-MM-DD" or a time
// "YYYY-MM-DDTHH:MM[:SS[.mmm]]" with an optional "Z", all UTC; as the record's text
// ("2027-01-02T00:00:00.000Z"). A start is the day's first moment or the time itself; an `until`
// is exclusive: a day's is the next day's start (through the end of that day), a time's is the
// time. None when the text is none of these.
std::optional<std::string> TimeBound(const std::string& typed, bool until,
                                     std::chrono::system_clock::time_point now);

// The roads that started in the range, oldest first, or with `summary` their counts, or with
// `pending` how many roads of the record wait for the site database; text, the
// JSON document, JSON lines or CSV. Exit 2 for a bound or an outcome that is not one, 11 when
// the record cannot be read; an empty range is no failure.
CommandResult RunReport(const ReportOptions& options, const Printer& printer);

} // namespace reflash::cli
