// report over the service record (ranges, filters, counts, CSV) and record import of station
// logs (idempotent, merged, bad lines, a real station's log against its own record).
#include "CliProcess.h"
#include "InProcessCli.h"
#include "cli/commands/RecordCommand.h"
#include "cli/commands/ReportCommand.h"
#include "cli/commands/StationCommand.h"
#include "record/RecordDatabase.h"
#include "record/ServiceRecord.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

#include <fstream>

namespace reflash::test {
namespace {

using record::RoadRow;
using record::ServiceRecord;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

std::chrono::system_clock::time_point At(int year, unsigned month, unsigned day, int hour) {
    using namespace std::chrono;
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day))) +
           hours(hour);
}

TEST(CliReportTime, BoundsAreUtcDaysAndTimesAndAnythingElseIsRefused) {
    const auto now = At(2028, 3, 1, 12); // the day after a leap day
    struct Case {
        const char* typed;
        bool until;
        const char* bound; // null: refused
    };
    const Case cases[] = {
        {"today", false, "2028-03-01T00:00:00.000Z"},
        {"today", true, "2028-03-02T00:00:00.000Z"},
        {"yesterday", false, "2028-02-29T00:00:00.000Z"},
        {"yesterday", true, "2028-03-01T00:00:00.000Z"},
        {"2027-12-31", false, "2027-12-31T00:00:00.000Z"},
        {"2027-12-31", true, "2028-01-01T00:00:00.000Z"},
        {"2027-01-02T10:30", false, "2027-01-02T10:30:00.000Z"},
        {"2027-01-02T10:30", true, "2027-01-02T10:30:00.000Z"},
        {"2027-01-02T10:30:05Z", true, "2027-01-02T10:30:05.000Z"},
        {"2027-01-02T23:59:59.999", false, "2027-01-02T23:59:59.999Z"},
        {"2027-02-29", false, nullptr},
        {"2027-1-02", false, nullptr},
        {"2027-01-02T24:00", false, nullptr},
        {"2027-01-02T10:60", false, nullptr},
        {"2027-01-02T10:30:60", false, nullptr},
        {"2027-01-02T10:30:5", false, nullptr},
        {"2027-01-02T10:30:05.12", false, nullptr},
        {"2027-01-02 10:30", false, nullptr},
        {"2027-01-02T10:30Zx", false, nullptr},
        {"2027-01-02Z", false, nullptr},
        {"2027-01-02T", false, nullptr},
        {"Today", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        const auto bound = cli::TimeBound(c.typed, c.until, now);
        EXPECT_EQ(bound.value_or("refused"), c.bound != nullptr ? c.bound : "refused")
            << c.typed << (c.until ? " (until)" : " (since)");
    }
}

RoadRow Road(const std::string& id, const std::string& time, const std::string& station,
             const std::string& outcome, std::optional<std::string> reason = std::nullopt) {
    RoadRow road;
    road.roadId = id;
    road.command = "station";
    road.timeStart = time;
    road.timeEnd = time;
    road.station = station;
    road.host = "host";
    road.version = "1";
    road.serial = "P-" + id;
    road.outcome = outcome;
    road.reason = std::move(reason);
    road.value = 3;
    road.valueBefore = 5;
    road.readBack = outcome == "ok" ? std::optional<int64_t>(3) : std::nullopt;
    return road;
}

const char* const kQuoted = "bench \"2\", left";

// Roads at the edges of 2 January, written out of their order; "now" is 3 January.
class CliReport : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto kept = ServiceRecord::Open(path, error);
        ASSERT_TRUE(kept) << error;
        for (const RoadRow& road : {
                 Road("r4", "2027-01-02T23:59:59.999Z", "A", "failed", "read_back_differs"),
                 Road("r1", "2027-01-01T23:59:59.999Z", "A", "ok"),
                 Road("r3", "2027-01-02T12:00:00.000Z", kQuoted, "failed", "timeout"),
                 Road("r2", "2027-01-02T00:00:00.000Z", "A", "failed", "read_back_differs"),
                 Road("r6", "2027-01-03T08:00:00.000Z", kQuoted, "interrupted", "interrupted"),
                 Road("r5", "2027-01-03T00:00:00.000Z", "A", "skipped", "other_card_type"),
             })
            ASSERT_TRUE(kept->AddRoad(road)) << kept->Error();
    }

    cli::CommandResult Report(cli::ReportOptions options) const {
        options.record = path;
        options.now = At(2027, 1, 3, 10);
        cli::RunOutput output;
        output.format = cli::OutputFormat::Json;
        output.out = [](const std::string&) { return true; };
        return cli::RunReport(options, cli::Printer(output));
    }

    std::vector<std::string> Ids(cli::ReportOptions options) const {
        const cli::CommandResult result = Report(std::move(options));
        EXPECT_EQ(result.exitCode, 0) << result.error;
        std::vector<std::string> ids;
        for (const auto& road : result.json["roads"])
            ids.push_back(road["road_id"].get<std::string>());
        return ids;
    }

    CliFolder folder;
    std::string path = folder.Path("record.db").string();
};

TEST_F(CliReport, TheRangeTakesItsStartAndAnUntilDaysLastMillisecondOldestFirst) {
    struct Case {
        std::optional<std::string> since, until, station, outcome;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{}, {}, {}, {}, {"r1", "r2", "r3", "r4", "r5", "r6"}},
        {"2027-01-02", "2027-01-02", {}, {}, {"r2", "r3", "r4"}},
        {"yesterday", "yesterday", {}, {}, {"r2", "r3", "r4"}},
        {"today", {}, {}, {}, {"r5", "r6"}},
        {{}, "2027-01-02T00:00", {}, {}, {"r1"}},
        {"2027-01-02T12:00:00.000Z", "today", {}, {}, {"r3", "r4", "r5", "r6"}},
        {{}, {}, "A", "failed", {"r2", "r4"}},
        {{}, {}, kQuoted, {}, {"r3", "r6"}},
        {{}, {}, "a", {}, {}},
        {"2027-01-04", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        cli::ReportOptions options;
        options.since = c.since;
        options.until = c.until;
        options.station = c.station;
        options.outcome = c.outcome;
        EXPECT_THAT(Ids(options), ElementsAreArray(c.ids))
            << c.since.value_or("-") << " .. " << c.until.value_or("-") << " "
            << c.station.value_or("-") << " " << c.outcome.value_or("-");
    }
}

TEST_F(CliReport, TheSummaryCountsEachDayAndStationAndTheFailuresByReason) {
    cli::ReportOptions options;
    options.summary = true;
    const cli::CommandResult all = Report(options);
    ASSERT_EQ(all.exitCode, 0) << all.error;
    std::vector<std::string> rows;
    for (const auto& day : all.json["days"])
        rows.push_back(day["day"].get<std::string>() + " " + day["station"].get<std::string>() +
                       " " + day.dump());
    const Json& days = all.json["days"];
    ASSERT_EQ(days.size(), 5u) << all.json.dump(1);
    EXPECT_EQ(days[0]["day"], "2027-01-01");
    EXPECT_EQ(days[1]["day"], "2027-01-02");
    EXPECT_EQ(days[1]["station"], "A");
    EXPECT_EQ(days[1]["roads"], 2);
    EXPECT_EQ(days[1]["failed"], 2);
    EXPECT_EQ(days[1]["ok"], 0);
    EXPECT_EQ(days[1]["failed_by_reason"], Json({{"read_back_differs", 2}}));
    EXPECT_EQ(days[2]["station"], kQuoted);
    EXPECT_EQ(days[2]["failed_by_reason"], Json({{"timeout", 1}}));
    EXPECT_EQ(days[4]["interrupted"], 1);
    EXPECT_EQ(days[4]["failed_by_reason"], Json::object()) << "only the failed are by reason";
    EXPECT_EQ(all.json["summary"],
              Json({{"roads", 6}, {"ok", 1}, {"failed", 3}, {"skipped", 1}, {"interrupted", 1}}));

    options.since = options.until = "2027-01-02";
    options.station = "A";
    const cli::CommandResult one = Report(options);
    ASSERT_EQ(one.json["days"].size(), 1u);
    EXPECT_EQ(one.text, "2027-01-02  A  roads 2: ok 0, failed 2 (read_back_differs 2), skipped "
                        "0, interrupted 0\nall  roads 2: ok 0, failed 2 (read_back_differs 2), "
                        "skipped 0, interrupted 0");
}

TEST_F(CliReport, BoundsAndOutcomesThatAreNoneAreUsageErrors) {
    for (const auto& [since, outcome] : std::vector<std::pair<std::string, std::string>>{
             {"2027-02-30", "ok"}, {"today", "good"}}) {
        cli::ReportOptions options;
        options.since = since;
        options.outcome = outcome;
        const cli::CommandResult result = Report(options);
        EXPECT_EQ(result.exitCode, cli::exit_code::kUsage) << since << " " << outcome;
        EXPECT_THAT(result.error, HasSubstr(since == "today" ? "--outcome good" : "--since"));
    }
    const CliRun bad = folder.Run({"report", "--record", path, "--until", "2027-01-02T25:00"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_THAT(bad.err, HasSubstr("2027-01-02T25:00 is not a time"));
    EXPECT_EQ(folder.Run({"report", "--record", path, "--outcome", "done"}).exitCode, 2);
    EXPECT_EQ(folder.Run({"report", "--record", path, "--csv", "--json"}).exitCode, 2);
    const CliRun missing =
        folder.Run({"report", "--record", folder.Path("none.db").string(), "--json"});
    EXPECT_EQ(missing.exitCode, 11);
    // Reading the record talks to no plate: no bridge library is needed.
    const CliFolder bare("[plate]\n", true, /*withLibrary=*/false);
    const CliRun alone = bare.Run({"--backend", "maker", "report", "--record", path});
    EXPECT_EQ(alone.exitCode, 0) << alone.err;
}

// The program's own output: each JSON form against the schema (the runs check it), CSV quoted.
TEST_F(CliReport, EachFormatOfTheProgramFollowsTheSchemaAndCsvIsQuoted) {
    for (const char* summary : {"", "--summary"}) {
        for (const char* format : {"--json", "--json-lines"}) {
            std::vector<std::string> arguments = {"report", "--record", path, format};
            if (*summary != '\0')
                arguments.push_back(summary);
            const CliRun run = folder.Run(arguments);
            EXPECT_EQ(run.exitCode, 0) << summary << format << run.err;
        }
    }
    const CliRun lines = folder.Run({"report", "--record", path, "--json-lines", "--summary"});
    EXPECT_EQ(Lines(lines.out).size(), 6u) << "a line per day and station, then the summary";

#if defined(_WIN32)
    const std::string bom = "\xEF\xBB\xBF", end = "\n";
#else
    const std::string bom, end = "\r\n";
#endif
    const CliRun csv = folder.Run(
        {"report", "--record", path, "--csv", "--station", kQuoted, "--until", "2027-01-02"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out, bom +
                           "time,time_end,station,host,serial,command,outcome,reason,value,"
                           "value_before,read_back,duration_ms,road_id" +
                           end +
                           "2027-01-02T12:00:00.000Z,2027-01-02T12:00:00.000Z,\"bench \"\"2\"\", "
                           "left\",host,P-r3,station,failed,timeout,3,5,,0,r3" +
                           end);
    const CliRun counts = folder.Run({"report", "--record", path, "--csv", "--summary", "--since",
                                      "2027-01-02", "--until", "2027-01-02"});
    ASSERT_EQ(counts.exitCode, 0) << counts.err;
    EXPECT_EQ(counts.out, bom + "day,station,roads,ok,failed,skipped,interrupted,failed_by_reason" +
                              end + "2027-01-02,A,2,0,2,0,0,read_back_differs=2" + end +
                              "2027-01-02,\"bench \"\"2\"\", left\",1,0,1,0,0,timeout=1" + end);
}

// --pending: the roads kept for a site that has not committed them yet; none in a record that
// never named a site.
TEST_F(CliReport, PendingCountsTheRoadsThatWaitForTheSite) {
    const CliRun none = folder.Run({"report", "--record", path, "--pending"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "no road waits for the site database\n");
    {
        std::string error;
        auto kept = ServiceRecord::Open(path, error);
        ASSERT_TRUE(kept) << error;
        for (const char* id : {"w1", "w2"})
            ASSERT_TRUE(kept->AddRoad(Road(id, "2027-01-03T09:00:00.000Z", "A", "ok"), true));
        ASSERT_TRUE(kept->AddRoad(Road("w3", "2027-01-03T09:00:00.000Z", "A", "ok"), false));
    }
    const CliRun text = folder.Run({"report", "--record", path, "--pending"});
    EXPECT_EQ(text.out, "2 roads wait for the site database\n") << text.err;
    const CliRun json = folder.Run({"report", "--record", path, "--pending", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(Json::parse(json.out)["summary"]["pending"], 2);
    const CliRun lines = folder.Run({"report", "--record", path, "--pending", "--json-lines"});
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    EXPECT_EQ(Json::parse(lines.out)["pending"], 2);
    // A count of every road that waits: a range, a filter or another form is refused.
    for (const char* other : {"--summary", "--csv", "--station"}) {
        std::vector<std::string> arguments = {"report", "--record", path, "--pending", other};
        if (std::string(other) == "--station")
            arguments.push_back("A");
        EXPECT_EQ(folder.Run(arguments).exitCode, 2) << other;
    }
    EXPECT_EQ(
        folder.Run({"report", "--record", folder.Path("none.db").string(), "--pending"}).exitCode,
        11);
}

// A range and the counts go by the time_start index, never through every road.
TEST_F(CliReport, TheRangesQueriesUseTheTimeIndex) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const std::string& sql : {record::RoadsBetweenSql(), record::CountRoadsSql()}) {
        sqlite3_stmt* plan = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db);
        std::string details;
        while (sqlite3_step(plan) == SQLITE_ROW)
            details +=
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3))) + "\n";
        sqlite3_finalize(plan);
        EXPECT_THAT(details, HasSubstr("USING INDEX roads_time_start (time_start>? AND "
                                       "time_start<?)"))
            << sql;
    }
    sqlite3_close(db);
}

// --- record import ---

Json LogLine(const char* event, const std::string& station, const std::string& time) {
    return {{"event", event},     {"command", "station"}, {"time", time},
            {"station", station}, {"host", "host"},       {"version", "1.0.0"}};
}

Json PlateLine(const std::string& station, const std::string& time, const std::string& id,
               const std::string& serial) {
    Json line = LogLine("plate", station, time);
    line["time_end"] = time;
    line["road_id"] = id;
    line["serial"] = serial;
    for (const char* key : {"description", "chip_type", "usb_id", "firmware", "fpga", "reason",
                            "search_code", "ret_code", "attempts"})
        line[key] = nullptr;
    line["identity"] = {0, 1, 88, 0, 0, 1, 0, 255};
    line["value"] = 3;
    line["value_before"] = 5;
    line["read_back"] = 3;
    line["outcome"] = "ok";
    line["exit_code"] = 0;
    line["duration_ms"] = 12;
    line["bridge_library"] = {{"kind", "virtual"}, {"path", "x"}, {"version", nullptr}};
    return line;
}

// A station's log: its start, its plates and its stop.
std::string StationLog(const std::string& station, const std::vector<std::string>& ids) {
    Json start = LogLine("start", station, "2027-01-02T08:00:00.000Z");
    start["options"] = {{"value", 3}};
    start["bridge_library"] = {{"kind", "virtual"}, {"path", "x"}, {"version", nullptr}};
    std::string log = start.dump() + "\n";
    for (size_t i = 0; i < ids.size(); ++i)
        log += PlateLine(station, "2027-01-02T08:00:0" + std::to_string(i + 1) + ".000Z", ids[i],
                         "S" + ids[i])
                   .dump() +
               "\n";
    Json stop = LogLine("stop", station, "2027-01-02T09:00:00.000Z");
    stop["summary"] = {{"done", ids.size()}, {"failed", 0}, {"skipped", 0}, {"interrupted", 0}};
    stop["exit_code"] = 0;
    stop["why"] = "done";
    return log + stop.dump() + "\n";
}

struct Imported {
    cli::CommandResult result;
    std::string err;
};

Imported Import(const std::string& record, const std::vector<std::string>& logs) {
    cli::ImportOptions options;
    options.record = record;
    options.logs = logs;
    Imported imported;
    cli::RunOutput output;
    output.out = [](const std::string&) { return true; };
    output.err = [&](const std::string& line) { imported.err += line + "\n"; };
    imported.result = cli::RunImport(options, cli::Printer(output));
    return imported;
}

std::vector<std::string> RoadIds(const std::string& record) {
    std::string error;
    const auto kept = ServiceRecord::OpenForReading(record, error);
    std::vector<RoadRow> roads;
    if (!kept || !kept->RoadsBetween({}, roads))
        ADD_FAILURE() << (kept ? kept->Error() : error);
    std::vector<std::string> ids;
    for (const RoadRow& road : roads)
        ids.push_back(road.roadId + "@" + road.station);
    return ids;
}

// Two stations' logs merge; a second import adds nothing. Both stations started at the same
// moment: their starts are two events, not one.
TEST(CliRecordImport, MergesStationsLogsAndAddsNothingTwice) {
    TempFolder folder;
    const std::string record = (folder / "record.db").string();
    const std::string a = (folder / "a.log").string(), b = (folder / "b.log").string();
    WriteBytes(a, StationLog("A", {"a1", "a2"}));
    WriteBytes(b, StationLog("B", {"b1"}));
    const Imported first = Import(record, {a, b});
    ASSERT_EQ(first.result.exitCode, 0) << first.result.error;
    EXPECT_EQ(first.result.json["summary"], Json({{"files", 2},
                                                  {"roads_added", 3},
                                                  {"roads_there", 0},
                                                  {"events_added", 4},
                                                  {"events_there", 0},
                                                  {"lines_refused", 0}}));
    EXPECT_THAT(RoadIds(record), ElementsAre("a1@A", "b1@B", "a2@A"));

    const Imported again = Import(record, {b, a});
    ASSERT_EQ(again.result.exitCode, 0) << again.result.error;
    EXPECT_EQ(again.result.json["summary"]["roads_added"], 0);
    EXPECT_EQ(again.result.json["summary"]["roads_there"], 3);
    EXPECT_EQ(again.result.json["summary"]["events_added"], 0);
    EXPECT_EQ(again.result.json["summary"]["events_there"], 4);
    EXPECT_THAT(RoadIds(record), ElementsAre("a1@A", "b1@B", "a2@A"));
    // Each imported event has an id of its own, as a station's own events do: a site knows
    // an event by it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(record.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* ids = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(DISTINCT event_id), count(*) FROM station_events "
                                 "WHERE length(event_id) = 32",
                                 -1, &ids, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(ids), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(ids, 0), 4);
    EXPECT_EQ(sqlite3_column_int(ids, 1), 4);
    sqlite3_finalize(ids);
    sqlite3_close(db);

    std::string error;
    const auto kept = ServiceRecord::OpenForReading(record, error);
    std::vector<RoadRow> roads;
    ASSERT_TRUE(kept && kept->RoadsBetween({}, roads));
    EXPECT_EQ(roads[0].identity, "00015800000100ff") << "the log's bytes as the record's hex";
    EXPECT_EQ(roads[0].bridgeLibrary, R"({"kind":"virtual","path":"x","version":null})");
    EXPECT_FALSE(roads[0].attempts) << "null stays null";
}

// A line that is no log line is skipped with its file and line; the rest of the file goes in.
TEST(CliRecordImport, ALineThatIsNoLogLineIsSkippedNamedAndFailsTheExitCode) {
    TempFolder folder;
    const std::string record = (folder / "record.db").string();
    const std::string log = (folder / "bad.log").string();
    Json badValue = PlateLine("A", "2027-01-02T08:00:03.000Z", "x3", "S");
    badValue["value"] = "three";
    Json badTime = PlateLine("A", "2027-01-02 08:00:04", "x4", "S");
    Json noId = PlateLine("A", "2027-01-02T08:00:05.000Z", "", "S");
    Json badEvent = LogLine("pause", "A", "2027-01-02T08:00:06.000Z");
    const std::string torn = PlateLine("A", "2027-01-02T08:00:09.000Z", "x9", "S").dump();
    WriteBytes(log, PlateLine("A", "2027-01-02T08:00:01.000Z", "x1", "S").dump() + "\n" +
                        "not json at all\n" + "[1, 2]\n" + badValue.dump() + "\n" + badTime.dump() +
                        "\n\n" + noId.dump() + "\n" + badEvent.dump() + "\n" +
                        std::string(2 << 20, 'x') + "\n" +
                        PlateLine("A", "2027-01-02T08:00:08.000Z", "x8", "S").dump() + "\r\n" +
                        torn.substr(0, torn.size() / 2));
    const Imported imported = Import(record, {log, (folder / "missing.log").string()});
    EXPECT_EQ(imported.result.exitCode, cli::exit_code::kSomeFailed);
    EXPECT_THAT(RoadIds(record), ElementsAre("x1@A", "x8@A"));
    const Json& file = imported.result.json["files"][0];
    EXPECT_EQ(file["imported"], true);
    EXPECT_EQ(file["lines_refused"], 8);
    std::vector<std::string> refused;
    for (const auto& line : file["refused"])
        refused.push_back(std::to_string(line["line"].get<int>()) + " " +
                          line["reason"].get<std::string>());
    EXPECT_THAT(refused, ElementsAre("2 not JSON", "3 not a log line (a JSON object)",
                                     "4 value is neither a whole number nor null",
                                     "5 time is not a UTC time to the millisecond "
                                     "(2027-01-02T15:04:05.123Z)",
                                     "7 road_id is empty", "8 event is none of start, plate, stop",
                                     "9 longer than 1048576 bytes", "11 not JSON"));
    EXPECT_THAT(imported.err, HasSubstr(log + ":2: not JSON: line skipped"));
    const Json& missing = imported.result.json["files"][1];
    EXPECT_EQ(missing["imported"], false);
    EXPECT_THAT(missing["error"].get<std::string>(), HasSubstr("missing.log cannot be read"));
    EXPECT_THAT(imported.result.error, HasSubstr("missing.log cannot be read"));

    // A record that cannot be opened: nothing is read, exit 11.
    const Imported nowhere = Import(folder.Folder(), {log});
    EXPECT_EQ(nowhere.result.exitCode, cli::exit_code::kRecordFailed);
}

// The program's own documents of an import, a refused line among its lines, follow the schema
// (the runs check it).
TEST(CliRecordImport, TheProgramsDocumentsFollowTheSchema) {
    CliFolder folder;
    const std::string record = folder.Path("record.db").string();
    const std::string log = folder.Path("a.log").string();
    WriteBytes(log, StationLog("A", {"a1", "a2"}) + "{\"event\": \"plate\"}\n");
    const CliRun json = folder.Run({"record", "import", "--record", record, log, "--json"});
    EXPECT_EQ(json.exitCode, 10) << json.err;
    EXPECT_THAT(json.err, HasSubstr(log + ":5: command is missing or not a text: line skipped"));
    const CliRun lines = folder.Run({"record", "import", "--json-lines", "--record", record, log});
    EXPECT_EQ(lines.exitCode, 10) << lines.err;
    EXPECT_EQ(Lines(lines.out).size(), 2u) << "a line for the log, then the summary";
    const CliRun text = folder.Run({"record", "import", "--record", record, log});
    EXPECT_THAT(text.out, HasSubstr("0 roads added, 2 already there, 0 events added, 1 lines "
                                    "refused"));
    EXPECT_EQ(folder.Run({"record", "--record", record}).exitCode, 2) << "import is required";
}

// An import goes in whole or not at all.
TEST(CliRecordImport, AnImportThatFailsLeavesNothingBehind) {
    TempFolder folder;
    const std::string path = (folder / "record.db").string();
    std::string error;
    auto kept = ServiceRecord::Open(path, error);
    ASSERT_TRUE(kept) << error;
    ServiceRecord::ImportCounts counts;
    counts.roadsAdded = 7;
    EXPECT_FALSE(kept->Import(
        [](ServiceRecord::Importer& importer) {
            return importer.Road(Road("r1", "2027-01-02T00:00:00.000Z", "A", "ok")) &&
                   importer.Road(Road("r2", "2027-01-02T00:00:01.000Z", "A", "ok")) && false;
        },
        counts));
    EXPECT_EQ(counts.roadsAdded, 7) << "left as they were";
    EXPECT_THAT(RoadIds(path), ElementsAre());
}

// A real station's log, loaded into a record of its own, gives the rows the station recorded.
TEST(CliRecordImport, AStationsLogImportsToTheRowsItsRecordHolds) {
    TempFolder folder;
    const std::string log = (folder / "station.log").string();
    const std::string recorded = (folder / "station.db").string();
    const std::string imported = (folder / "imported.db").string();
    InProcessCli program;
    for (const char* serial : {"P1", "P2", "P3"}) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
        plate.serial = serial;
        AttachVirtualBridgePlate(program.bus, plate);
    }
    cli::PlateRunner runner = program.Runner();
    cli::StationOptions options;
    options.count = 3;
    options.reset.request.value = 6;
    options.reset.request.verify = true;
    options.log = log;
    options.record = recorded;
    options.name = "bench, 2";
    cli::RunOutput output;
    output.out = [](const std::string&) { return true; };
    output.library = {{"kind", "virtual"}, {"path", "libftd2xx.so"}, {"version", "1.0.0"}};
    const cli::CommandResult station = cli::RunStation(options, runner, cli::Printer(output));
    ASSERT_EQ(station.exitCode, cli::exit_code::kDone) << station.error;

    const Imported loaded = Import(imported, {log});
    ASSERT_EQ(loaded.result.exitCode, 0) << loaded.result.error << loaded.err;
    EXPECT_EQ(loaded.result.json["summary"]["roads_added"], 3);
    EXPECT_EQ(loaded.result.json["summary"]["events_added"], 2);

    const auto rows = [](const std::string& path) {
        std::string error;
        const auto kept = ServiceRecord::OpenForReading(path, error);
        std::vector<RoadRow> roads;
        EXPECT_TRUE(kept && kept->RoadsBetween({}, roads)) << error;
        return roads;
    };
    const std::vector<RoadRow> expected = rows(recorded), got = rows(imported);
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const RoadRow& want = expected[i];
        EXPECT_EQ(want.cardType, "88");
        const auto fields = [](const RoadRow& r) {
            return std::tuple(r.roadId, r.command, r.timeStart, r.timeEnd, r.station, r.host,
                              r.version, r.serial, r.description, r.identity, r.cardType,
                              r.chipType, r.usbId, r.firmware, r.fpga, r.value, r.valueBefore,
                              r.readBack, r.outcome, r.reason, r.searchCode, r.retCode, r.exitCode,
                              r.attempts, r.durationMs, r.bridgeLibrary);
        };
        EXPECT_EQ(fields(got[i]), fields(want)) << "road " << i << " " << got[i].serial;
    }
    EXPECT_TRUE(got[0].identity);
    EXPECT_TRUE(got[0].attempts);
    EXPECT_THAT(got[0].bridgeLibrary.value_or(""), HasSubstr("libftd2xx.so"));

    // The log into the station's own record: its roads and its start and stop are there (the log
    // and the record tell each event's one moment).
    const Imported again = Import(recorded, {log});
    ASSERT_EQ(again.result.exitCode, 0) << again.result.error << again.err;
    EXPECT_EQ(again.result.json["summary"]["roads_added"], 0);
    EXPECT_EQ(again.result.json["summary"]["events_added"], 0);
}

} // namespace
} // namespace reflash::test
