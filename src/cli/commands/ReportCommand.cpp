// reflash-cli report: the roads of a time range from the service record, or their counts.
#include "cli/commands/ReportCommand.h"
#include "cli/CommandLine.h"
#include "cli/Outcomes.h"
#include "cli/Printer.h"
#include "cli/commands/RecordTables.h"
#include "record/RecordPlace.h"
#include "record/ServiceRecord.h"

#include <array>
#include <cstdio>
#include <map>

namespace reflash::cli {

namespace {

namespace chrono = std::chrono;

constexpr std::array<Outcome, 4> kOutcomes = {Outcome::Ok, Outcome::Failed, Outcome::Skipped,
                                              Outcome::Interrupted};

bool IsOutcome(const std::string& word) {
    for (const Outcome outcome : kOutcomes)
        if (word == OutcomeWord(outcome))
            return true;
    return false;
}

// `count` decimal digits at `text[at]`; false when they are not all there.
bool Digits(const std::string& text, size_t at, size_t count, int& value) {
    if (at + count > text.size())
        return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

std::string TimeText(chrono::year_month_day day, int hour, int minute, int second, int ms) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()), hour, minute, second, ms);
    return text;
}

// "YYYY-MM-DD" at the text's start; none when it is no day of the calendar.
std::optional<chrono::year_month_day> DateAt(const std::string& text) {
    int year = 0, month = 0, day = 0;
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' ||
        !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day))
        return std::nullopt;
    const chrono::year_month_day date{chrono::year(year),
                                      chrono::month(static_cast<unsigned>(month)),
                                      chrono::day(static_cast<unsigned>(day))};
    return date.ok() ? std::optional(date) : std::nullopt;
}

// A day's bound: its start, or for `until` the next day's.
std::string DayBound(chrono::year_month_day day, bool until) {
    return TimeText(until ? chrono::year_month_day(chrono::sys_days(day) + chrono::days(1)) : day,
                    0, 0, 0, 0);
}

// The bound's text for a time after the date: "THH:MM[:SS[.mmm]][Z]".
std::optional<std::string> TimeOfDay(const std::string& typed, chrono::year_month_day day) {
    int hour = 0, minute = 0, second = 0, ms = 0;
    if (typed[10] != 'T' || !Digits(typed, 11, 2, hour) || typed.size() < 16 || typed[13] != ':' ||
        !Digits(typed, 14, 2, minute) || hour > 23 || minute > 59)
        return std::nullopt;
    size_t at = 16;
    if (at < typed.size() && typed[at] == ':') {
        if (!Digits(typed, at + 1, 2, second) || second > 59)
            return std::nullopt;
        at += 3;
        if (at < typed.size() && typed[at] == '.') {
            if (!Digits(typed, at + 1, 3, ms))
                return std::nullopt;
            at += 4;
        }
    }
    if (at < typed.size() && typed[at] == 'Z')
        ++at;
    if (at != typed.size())
        return std::nullopt;
    return TimeText(day, hour, minute, second, ms);
}

// The filter's bounds as the record compares them; `error` names a bound that is none.
bool Bounds(const ReportOptions& options, record::ServiceRecord::RoadFilter& filter,
            std::string& error) {
    if (options.since) {
        const auto since = TimeBound(*options.since, false, options.now);
        if (!since) {
            error = "--since " + *options.since + " is not a time (today, yesterday, " +
                    "YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS[.mmm]][Z], UTC)";
            return false;
        }
        filter.since = *since;
    }
    if (options.until) {
        const auto until = TimeBound(*options.until, true, options.now);
        if (!until) {
            error = "--until " + *options.until + " is not a time (today, yesterday, " +
                    "YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS[.mmm]][Z], UTC)";
            return false;
        }
        filter.until = *until;
    }
    if (options.outcome && !IsOutcome(*options.outcome)) {
        error = "--outcome " + *options.outcome + " is none of ok, failed, skipped, interrupted";
        return false;
    }
    filter.station = options.station;
    filter.outcome = options.outcome;
    return true;
}

Json RowDocument(const record::RoadRow& road) {
    Json json = RoadDocument(road);
    json["serial"] = road.serial;
    json["host"] = road.host;
    json["duration_ms"] = road.durationMs;
    return json;
}

std::string RowsCsv(const std::vector<record::RoadRow>& roads) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(roads.size());
    for (const record::RoadRow& road : roads)
        rows.push_back({road.timeStart, road.timeEnd, road.station, road.host, road.serial,
                        road.command, CsvText(road.outcome), CsvText(road.reason),
                        CsvText(road.value), CsvText(road.valueBefore), CsvText(road.readBack),
                        std::to_string(road.durationMs), road.roadId});
    return CsvTable({"time", "time_end", "station", "host", "serial", "command", "outcome",
                     "reason", "value", "value_before", "read_back", "duration_ms", "road_id"},
                    rows);
}

// The counts of one day and station, or of the whole range.
struct Counts {
    int64_t roads = 0;
    std::map<std::string, int64_t> outcomes; // of the four words, each there
    std::map<std::string, int64_t> failedBy; // a failed road's reason -> roads
    Counts() {
        for (const Outcome outcome : kOutcomes)
            outcomes[OutcomeWord(outcome)] = 0;
    }

    void Add(const record::ServiceRecord::RoadCount& count) {
        roads += count.roads;
        if (count.outcome && outcomes.count(*count.outcome) > 0)
            outcomes[*count.outcome] += count.roads;
        if (count.outcome == std::string(OutcomeWord(Outcome::Failed)))
            failedBy[count.reason.value_or("none")] += count.roads;
    }

    void Into(Json& json) const {
        json["roads"] = roads;
        for (const Outcome outcome : kOutcomes)
            json[OutcomeWord(outcome)] = outcomes.at(OutcomeWord(outcome));
    }

    // "roads 3: ok 1, failed 2 (read_back_differs 1, timeout 1), skipped 0, interrupted 0".
    std::string Text() const {
        std::string text = "roads " + std::to_string(roads) + ":";
        for (const Outcome outcome : kOutcomes) {
            const std::string word = OutcomeWord(outcome);
            text += (outcome == Outcome::Ok ? " " : ", ") + word + " " +
                    std::to_string(outcomes.at(word));
            if (outcome == Outcome::Failed && !failedBy.empty()) {
                std::string reasons;
                for (const auto& [reason, roadsOf] : failedBy)
                    reasons +=
                        (reasons.empty() ? "" : ", ") + reason + " " + std::to_string(roadsOf);
                text += " (" + reasons + ")";
            }
        }
        return text;
    }

    // "read_back_differs=1 timeout=1".
    std::string ReasonsCsv() const {
        std::string text;
        for (const auto& [reason, roadsOf] : failedBy)
            text += (text.empty() ? "" : " ") + reason + "=" + std::to_string(roadsOf);
        return text;
    }
};

struct DayOfStation {
    std::string day;
    std::string station;
    Counts counts;
};

// The roads' counts, each day's stations in their order.
void Summarize(const std::vector<record::ServiceRecord::RoadCount>& counts, const Printer& printer,
               CommandResult& result, bool csv) {
    std::vector<DayOfStation> days;
    Counts total;
    for (const auto& count : counts) {
        if (days.empty() || days.back().day != count.day || days.back().station != count.station)
            days.push_back({count.day, count.station, {}});
        days.back().counts.Add(count);
        total.Add(count);
    }
    std::vector<std::vector<std::string>> rows;
    for (const DayOfStation& day : days) {
        Json json;
        json["day"] = day.day;
        json["station"] = day.station;
        day.counts.Into(json);
        json["failed_by_reason"] = Json::object();
        for (const auto& [reason, roads] : day.counts.failedBy)
            json["failed_by_reason"][reason] = roads;
        result.json["days"].push_back(json);
        if (printer.Format() == OutputFormat::JsonLines) {
            Json line = json;
            line["command"] = "report";
            printer.Result("", line);
        }
        const auto& outcomes = day.counts.outcomes;
        rows.push_back({day.day, day.station, std::to_string(day.counts.roads),
                        std::to_string(outcomes.at("ok")), std::to_string(outcomes.at("failed")),
                        std::to_string(outcomes.at("skipped")),
                        std::to_string(outcomes.at("interrupted")), day.counts.ReasonsCsv()});
        result.text += (result.text.empty() ? "" : "\n") + day.day + "  " + day.station + "  " +
                       day.counts.Text();
    }
    total.Into(result.json["summary"]);
    if (csv)
        result.text = CsvTable({"day", "station", "roads", "ok", "failed", "skipped", "interrupted",
                                "failed_by_reason"},
                               rows);
    else
        result.text += (result.text.empty() ? "" : "\n") + std::string("all  ") + total.Text();
}

// The document's start: the range and the filters as the record compares them.
Json ReportDocument(const ReportOptions& options, const record::ServiceRecord::RoadFilter& filter) {
    Json json = CommandDocument("report");
    json["since"] = filter.since.empty() ? Json(nullptr) : Json(filter.since);
    json["until"] = filter.until.empty() ? Json(nullptr) : Json(filter.until);
    json["station"] = OrNull(options.station);
    json["outcome"] = OrNull(options.outcome);
    if (options.summary) {
        json["days"] = Json::array();
        json["summary"] = Json::object();
        Counts().Into(json["summary"]);
    } else {
        json["roads"] = Json::array();
        json["summary"] = {{"roads", 0}};
    }
    return json;
}

// A bound as CLI11 checks it: the same rules as the run's, on any day.
CLI::Validator TimeValidator(bool until) {
    return CLI::Validator(
        [until](std::string& value) -> std::string {
            return TimeBound(value, until, chrono::system_clock::now())
                       ? std::string()
                       : value + " is not a time (today, yesterday, YYYY-MM-DD or "
                                 "YYYY-MM-DDTHH:MM[:SS[.mmm]][Z], UTC)";
        },
        "", "a time");
}

class ReportCommand final : public Command {
public:
    const char* Name() const override { return "report"; }
    bool UsesBridge() const override { return false; }

    void Register(CLI::App& program) override {
        CLI::App& report = AddSubcommand(
            program, "List the roads of a time range from the service record, or count them "
                     "per day and station (times in UTC)");
        recordOption_ = report
                            .add_option("--record", record_,
                                        "Read the service record in FILE (default the per-user "
                                        "record)")
                            ->option_text("FILE")
                            ->check(NotAnOption(program))
                            ->check(NotEmpty("the record file's name"));
        report
            .add_option("--since", since_,
                        "The roads that started at T or later: today, yesterday, YYYY-MM-DD or "
                        "YYYY-MM-DDTHH:MM[:SS[.mmm]][Z], UTC")
            ->option_text("T")
            ->check(TimeValidator(false));
        report
            .add_option("--until", until_,
                        "The roads that started before T; a date: through the end of that day "
                        "(UTC)")
            ->option_text("T")
            ->check(TimeValidator(true));
        report.add_option("--station", station_, "Only the roads of the station NAME")
            ->option_text("NAME")
            ->check(NotAnOption(program))
            ->check(NotEmpty("the station's name"));
        report
            .add_option("--outcome", outcome_,
                        "Only the roads that ended so: ok, failed, skipped or interrupted")
            ->option_text("X")
            ->check(CLI::IsMember({"ok", "failed", "skipped", "interrupted"}));
        report.add_flag("--summary", summary_,
                        "Count the roads per UTC day and station: ok, failed, skipped, "
                        "interrupted, and the failures by reason");
        report.add_flag("--csv", csv_, "Write the rows as CSV (RFC 4180) with a header row");
        pendingOption_ = report.add_flag(
            "--pending", pending_,
            "Say only how many roads of the record wait for the site database (odbc:)");
        for (const char* other :
             {"--since", "--until", "--station", "--outcome", "--summary", "--csv"})
            pendingOption_->excludes(other);
    }

    std::string Check(const CommonOptions& common) override {
        if (csv_ && (common.json || common.jsonLines))
            return "--csv and --json or --json-lines: choose one";
        return {};
    }

    CommandResult Run(CommandEnvironment& environment) override {
        ReportOptions options;
        options.since = since_;
        options.until = until_;
        options.station = station_;
        options.outcome = outcome_;
        options.summary = summary_;
        options.csv = csv_;
        options.pending = pending_;
        if (recordOption_->count() > 0) {
            options.record = record_;
        } else {
            std::string error;
            options.record = record::DefaultRecordPath(error);
            if (!options.record) {
                CommandResult result;
                result.json = ReportDocument(options, {});
                return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                                       "the service record has no place: " + error));
            }
        }
        return RunReport(options, environment.printer);
    }

private:
    std::string record_;
    CLI::Option* recordOption_ = nullptr;
    std::optional<std::string> since_;
    std::optional<std::string> until_;
    std::optional<std::string> station_;
    std::optional<std::string> outcome_;
    bool summary_ = false;
    bool csv_ = false;
    CLI::Option* pendingOption_ = nullptr;
    bool pending_ = false;
};

} // namespace

std::optional<std::string> TimeBound(const std::string& typed, bool until,
                                     chrono::system_clock::time_point now) {
    const auto today = chrono::year_month_day(chrono::floor<chrono::days>(now));
    if (typed == "today")
        return DayBound(today, until);
    if (typed == "yesterday")
        return DayBound(chrono::year_month_day(chrono::sys_days(today) - chrono::days(1)), until);
    const auto day = DateAt(typed);
    if (!day)
        return std::nullopt;
    if (typed.size() == 10)
        return DayBound(*day, until);
    return TimeOfDay(typed, *day);
}

namespace {

// How many roads of the record wait for the site database.
CommandResult PendingReport(const ReportOptions& options) {
    CommandResult result;
    result.json = CommandDocument("report");
    result.json["summary"] = {{"pending", 0}};
    std::string error;
    const auto kept = record::ServiceRecord::OpenForReading(options.record.value_or(""), error);
    const int64_t waiting = kept ? kept->PendingRoads() : -1;
    if (waiting < 0)
        return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                               "the service record " + options.record.value_or("") +
                                   " cannot be read: " + (kept ? kept->Error() : error)));
    result.json["summary"]["pending"] = waiting;
    result.text = waiting == 0   ? std::string("no road waits for the site database")
                  : waiting == 1 ? std::string("1 road waits for the site database")
                                 : std::to_string(waiting) + " roads wait for the site database";
    return Documented(std::move(result));
}

} // namespace

CommandResult RunReport(const ReportOptions& options, const Printer& printer) {
    if (options.pending)
        return PendingReport(options);
    CommandResult result;
    record::ServiceRecord::RoadFilter filter;
    std::string error;
    if (!Bounds(options, filter, error)) {
        result.json = ReportDocument(options, {});
        return Documented(Fail(std::move(result), exit_code::kUsage, error));
    }
    result.json = ReportDocument(options, filter);
    const auto kept = record::ServiceRecord::OpenForReading(options.record.value_or(""), error);
    const auto unreadable = [&] {
        return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                               "the service record " + options.record.value_or("") +
                                   " cannot be read: " + (kept ? kept->Error() : error)));
    };
    if (options.summary) {
        std::vector<record::ServiceRecord::RoadCount> counts;
        if (!kept || !kept->CountRoads(filter, counts))
            return unreadable();
        Summarize(counts, printer, result, options.csv);
        return Documented(std::move(result));
    }
    std::vector<record::RoadRow> roads;
    if (!kept || !kept->RoadsBetween(filter, roads))
        return unreadable();
    for (const record::RoadRow& road : roads) {
        const Json document = RowDocument(road);
        result.json["roads"].push_back(document);
        if (printer.Format() == OutputFormat::JsonLines) {
            Json line = document;
            line["command"] = "report";
            printer.Result("", line);
        }
    }
    result.json["summary"]["roads"] = roads.size();
    if (options.csv) {
        result.text = RowsCsv(roads);
    } else {
        for (const record::RoadRow& road : roads)
            result.text += (result.text.empty() ? "" : "\n") + RoadLine(road, /*withSerial=*/true);
        if (roads.empty())
            result.text = "no road in the record's range";
    }
    return Documented(std::move(result));
}

std::unique_ptr<Command> MakeReportCommand() {
    return std::make_unique<ReportCommand>();
}

} // namespace reflash::cli
