// The service record: the station's and reset's rows in SQLite, each committed before the line
// that reports its road, and history reading a plate's roads back.
#include "CliProcess.h"
#include "InProcessCli.h"
#include "cli/commands/StationCommand.h"
#include "record/ServiceRecord.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

#include <fstream>

namespace reflash::test {
namespace {

using record::RoadRow;
using record::ServiceRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<RoadRow> RoadsOf(const std::string& path, const std::string& serial) {
    std::string error;
    const auto kept = ServiceRecord::OpenForReading(path, error);
    std::vector<RoadRow> roads;
    if (!kept || !kept->Roads(serial, roads))
        ADD_FAILURE() << "cannot read " << path << ": " << (kept ? kept->Error() : error);
    return roads;
}

RoadRow Road(const std::string& id, const std::string& serial, const std::string& time) {
    RoadRow road;
    road.roadId = id;
    road.command = "station";
    road.timeStart = time;
    road.timeEnd = time;
    road.station = "bench";
    road.host = "host";
    road.version = "1";
    road.serial = serial;
    road.outcome = "ok";
    road.value = 3;
    road.valueBefore = 5;
    road.readBack = 3;
    return road;
}

void Add(ServiceRecord& kept, const RoadRow& road) {
    EXPECT_TRUE(kept.AddRoad(road)) << kept.Error();
}

// A missing file and an empty one (version 0) are both brought to the current schema; a serial
// full of SQL's quotes is a value, not SQL.
TEST(CliServiceRecord, OpensFromVersion0AndKeepsAnySerialAsItsValue) {
    TempFolder folder;
    const std::string empty = (folder / "empty.db").string();
    std::ofstream(empty).close();
    for (const std::string& path : {(folder / "missing.db").string(), empty}) {
        std::string error;
        auto kept = ServiceRecord::Open(path, error);
        ASSERT_TRUE(kept) << path << ": " << error;
        const std::string serial = "P'1\"; DROP TABLE roads; --";
        Add(*kept, Road("a", serial, "2027-01-02T10:00:00.000Z"));
        Add(*kept, Road("b", "P2", "2027-01-02T10:00:01.000Z"));
        const std::vector<RoadRow> roads = RoadsOf(path, serial);
        ASSERT_EQ(roads.size(), 1u) << path;
        EXPECT_EQ(roads[0].serial, serial);
        EXPECT_EQ(roads[0].roadId, "a");
        EXPECT_FALSE(roads[0].reason) << "null stays null";
        EXPECT_FALSE(kept->AddRoad(Road("a", "P3", "t"))) << "a road's id is its key";
        // Opened again: already current, nothing migrated twice.
        kept.reset();
        ASSERT_TRUE(ServiceRecord::Open(path, error)) << error;
        EXPECT_EQ(RoadsOf(path, "P2").size(), 1u);
    }
    std::string error;
    EXPECT_FALSE(ServiceRecord::OpenForReading(empty + ".none", error));
    std::ofstream(folder / "text.db") << "not a database, plainly not\n";
    EXPECT_FALSE(ServiceRecord::Open((folder / "text.db").string(), error));
    EXPECT_THAT(error, HasSubstr("not a database"));
}

struct StationPlates {
    InProcessCli program;
    StationPlates() {
        for (const char* serial : {"P1", "P2", "P3"}) {
            VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
            plate.serial = serial;
            AttachVirtualBridgePlate(program.bus, plate);
        }
    }
};

TEST(CliServiceRecord, EachRoadsRowIsCommittedBeforeItsResultIsPrinted) {
    TempFolder folder;
    const std::string path = (folder / "record.db").string();
    StationPlates plates;
    cli::PlateRunner runner = plates.program.Runner();
    cli::StationOptions options;
    options.count = 3;
    options.reset.request.value = 6;
    options.reset.request.verify = true;
    options.record = path;
    options.name = "bench, 2";
    std::vector<size_t> recorded; // the roads in the record as each result line is printed
    cli::RunOutput output;
    output.out = [&](const std::string&) {
        size_t roads = 0;
        for (const char* serial : {"P1", "P2", "P3"})
            roads += RoadsOf(path, serial).size();
        recorded.push_back(roads);
        return true;
    };
    const cli::CommandResult result = cli::RunStation(options, runner, cli::Printer(output));
    EXPECT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_THAT(recorded, ElementsAre(1u, 2u, 3u));
    const std::vector<RoadRow> roads = RoadsOf(path, "P2");
    ASSERT_EQ(roads.size(), 1u);
    EXPECT_EQ(roads[0].station, "bench, 2");
    EXPECT_EQ(roads[0].command, "station");
    EXPECT_EQ(roads[0].outcome, "ok");
    EXPECT_EQ(roads[0].value, 6);
    EXPECT_EQ(roads[0].readBack, 6);
    EXPECT_TRUE(roads[0].valueBefore);
    EXPECT_EQ(roads[0].exitCode, 0);
    EXPECT_EQ(roads[0].identity.value_or("").size(), 16u) << "8 bytes in hexadecimal";
    EXPECT_THAT(roads[0].attempts.value_or(""), HasSubstr("["));
    EXPECT_EQ(roads[0].roadId.size(), 36u);
}

// A record that cannot be opened (a folder in its place): no plate is taken, exit 11.
TEST(CliServiceRecord, ARecordThatCannotBeWrittenStopsTheStationWith11) {
    TempFolder folder;
    const std::string path = (folder / "record.db").string();
    std::filesystem::create_directory(path);
    StationPlates plates;
    cli::PlateRunner runner = plates.program.Runner();
    cli::StationOptions options;
    options.count = 3;
    options.record = path;
    size_t printed = 0;
    cli::RunOutput output;
    output.out = [&](const std::string&) { return ++printed, true; };
    const cli::CommandResult result = cli::RunStation(options, runner, cli::Printer(output));
    EXPECT_EQ(result.exitCode, cli::exit_code::kRecordFailed);
    EXPECT_THAT(result.error, HasSubstr("the station's start could not be written to " + path));
    EXPECT_THAT(result.error, HasSubstr("; the station did not start"));
    EXPECT_EQ(printed, 0u) << "no plate taken";
}

// reset keeps the record only when asked: over several plates each road with the run's start
// and stop, a single plate its road alone.
TEST(CliServiceRecord, ResetRecordsEachRoad) {
    CliFolder folder("[plate]\nserial = P1\n[plate]\nserial = P2\n");
    const std::string path = folder.Path("record.db").string();
    const CliRun run = folder.Run({"reset", "--all", "--record", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char* serial : {"P1", "P2"}) {
        const std::vector<RoadRow> roads = RoadsOf(path, serial);
        ASSERT_EQ(roads.size(), 1u) << serial;
        EXPECT_EQ(roads[0].command, "reset");
        EXPECT_EQ(roads[0].outcome, "ok");
    }
    const CliRun one = folder.Run({"reset", "--serial", "P1", "--value", "5", "--record", path});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const std::vector<RoadRow> roads = RoadsOf(path, "P1");
    ASSERT_EQ(roads.size(), 2u);
    EXPECT_EQ(roads[1].command, "reset");
    EXPECT_EQ(roads[1].value, 5);
    EXPECT_EQ(roads[1].outcome, "ok");
    EXPECT_NE(roads[1].roadId, roads[0].roadId);
}

// A single reset whose record cannot be opened (a folder in its place) touches no plate: exit 11,
// its document as the schema has it.
TEST(CliServiceRecord, ASingleResetWhoseRecordCannotBeOpenedResetsNothing) {
    CliFolder folder("[plate]\nserial = P1\n");
    const std::string path = folder.Path("record.db").string();
    std::filesystem::create_directory(path);
    const CliRun run = folder.Run({"reset", "--value", "5", "--record", path, "--json"});
    EXPECT_EQ(run.exitCode, 11) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the service record " + path + " could not be opened: "));
    EXPECT_EQ(nlohmann::json::parse(run.out)["reason"], "record_failed") << run.out;
    EXPECT_THAT(folder.Cells16(), ElementsAre(0));
}

// --record takes one file and one site at most; each refusal is a usage error, nothing reset.
TEST(CliServiceRecord, RecordOptionsThatAreRefused) {
    CliFolder folder("[plate]\nserial = P1\n");
    const std::string path = folder.Path("record.db").string();
    const struct {
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {{"reset", "--record", path, "--record", path + "2"}, "--record names one file"},
        {{"station", "--record", "odbc:DSN=a", "--record", "odbc:DSN=b"},
         "--record names one site database"},
        {{"reset", "--all", "--record", "odbc:"}, "--record odbc: needs a connection string"},
        {{"reset", "--dry-run", "--record", path}, "--dry-run writes nothing"},
        {{"station", "--no-record", "--record", "odbc:DSN=a"}, "--no-record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.says));
    }
    EXPECT_THAT(folder.Cells16(), ElementsAre(0));
    EXPECT_FALSE(std::filesystem::exists(path));
}

#if !defined(_WIN32)
std::string Shell(const CliFolder& folder, const std::string& sql) {
    const CliRun run =
        RunProcess("/usr/bin/sqlite3", {folder.Path("record.db").string(), sql}, folder.Path("."));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// The program's file as SQLite's own shell sees it; and a file of a later schema is refused.
TEST(CliServiceRecord, TheStationsRecordOpensInTheSqliteShell) {
    CliFolder folder("[plate]\nserial = P1\n[plate]\nserial = P2\n");
    const std::string path = folder.Path("record.db").string();
    const CliRun run =
        folder.Run({"station", "--count", "2", "--interval", "20", "--record", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Shell(folder, "select count(*) from roads"), "2\n");
    EXPECT_EQ(Shell(folder, "select event from station_events order by id"), "start\nstop\n");
    EXPECT_EQ(Shell(folder, "pragma user_version"), "2\n");
    EXPECT_EQ(Shell(folder, "pragma journal_mode"), "wal\n");

    Shell(folder, "pragma user_version = 3");
    const CliRun later =
        folder.Run({"station", "--count", "1", "--interval", "20", "--record", path});
    EXPECT_EQ(later.exitCode, 11);
    EXPECT_THAT(later.err, HasSubstr("its schema is of version 3, later than this program's 2"));
}
// A file of version 1, as the program wrote it before a site could be named: brought to version
// 2 with its rows kept, its events given ids, and nothing of it waiting for a site.
TEST(CliServiceRecord, AVersion1FileKeepsItsRowsThroughTheMigration) {
    CliFolder folder;
    const std::string path = folder.Path("record.db").string();
    Shell(folder, R"sql(
CREATE TABLE roads (road_id TEXT PRIMARY KEY NOT NULL, command TEXT NOT NULL,
    time_start TEXT NOT NULL, time_end TEXT NOT NULL, station TEXT NOT NULL, host TEXT NOT NULL,
    version TEXT NOT NULL, serial TEXT NOT NULL, description TEXT, identity TEXT, card_type TEXT,
    chip_type INTEGER, usb_id TEXT, firmware TEXT, fpga TEXT, value INTEGER, value_before INTEGER,
    read_back INTEGER, outcome TEXT, reason TEXT, search_code INTEGER, ret_code INTEGER,
    exit_code INTEGER NOT NULL, attempts TEXT, duration_ms INTEGER NOT NULL, bridge_library TEXT);
CREATE INDEX roads_serial ON roads (serial);
CREATE INDEX roads_time_start ON roads (time_start);
CREATE TABLE station_events (id INTEGER PRIMARY KEY, time TEXT NOT NULL, command TEXT NOT NULL,
    station TEXT NOT NULL, host TEXT NOT NULL, version TEXT NOT NULL, event TEXT NOT NULL,
    options TEXT, summary TEXT, exit_code INTEGER, why TEXT, bridge_library TEXT);
INSERT INTO roads (road_id, command, time_start, time_end, station, host, version, serial,
    value, read_back, outcome, exit_code, duration_ms)
    VALUES ('old', 'station', 't0', 't1', 'bench', 'host', '0.9', 'P1', 4, 4, 'ok', 0, 1710);
INSERT INTO station_events (time, command, station, host, version, event)
    VALUES ('t0', 'station', 'bench', 'host', '0.9', 'start'),
           ('t2', 'station', 'bench', 'host', '0.9', 'stop');
PRAGMA user_version = 1;
)sql");
    {
        std::string error;
        const auto before = ServiceRecord::OpenForReading(path, error);
        ASSERT_TRUE(before) << "version 1 reads as it is: " << error;
        EXPECT_EQ(before->PendingRoads(), 0);
    }
    EXPECT_EQ(RoadsOf(path, "P1").size(), 1u);
    std::string error;
    auto kept = ServiceRecord::Open(path, error);
    ASSERT_TRUE(kept) << error;
    EXPECT_EQ(Shell(folder, "pragma user_version"), "2\n");
    const std::vector<RoadRow> roads = RoadsOf(path, "P1");
    ASSERT_EQ(roads.size(), 1u);
    EXPECT_EQ(roads[0].roadId, "old");
    EXPECT_EQ(roads[0].readBack, 4);
    EXPECT_EQ(roads[0].durationMs, 1710);
    EXPECT_EQ(Shell(folder, "select count(distinct event_id) from station_events where "
                            "length(event_id) = 32"),
              "2\n");
    EXPECT_EQ(kept->PendingRoads(), 0) << "kept before any site was named";
    ASSERT_TRUE(kept->AddRoad(Road("new", "P1", "t3"), /*forward=*/true)) << kept->Error();
    EXPECT_EQ(kept->PendingRoads(), 1);
    EXPECT_EQ(RoadsOf(path, "P1").size(), 2u);
}
#endif

// A record of two plates, P1's roads written newest first.
class CliHistory : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto kept = ServiceRecord::Open(path, error);
        ASSERT_TRUE(kept) << error;
        RoadRow second = Road("r2", "P1", "2027-01-02T11:00:00.000Z");
        second.station = "bench \"2\", left";
        second.outcome = "failed";
        second.reason = "read_back_differs";
        second.readBack = 4;
        Add(*kept, second);
        RoadRow first = Road("r1", "P1", "2027-01-02T10:00:00.000Z");
        first.valueBefore.reset();
        first.readBack.reset();
        Add(*kept, first);
        Add(*kept, Road("r3", "P2", "2027-01-02T10:30:00.000Z"));
    }

    CliFolder folder;
    std::string path = folder.Path("record.db").string();
};

TEST_F(CliHistory, ListsThePlatesRoadsOldestFirstInEachFormat) {
    const CliRun text = folder.Run({"history", "P1", "--record", path});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out,
              "2027-01-02T10:00:00.000Z  bench  ok  value 3, before -, read back -\n"
              "2027-01-02T11:00:00.000Z  bench \"2\", left  failed (read_back_differs)  value "
              "3, before 5, read back 4\n");

    const CliRun json = folder.Run({"history", "P1", "--record", path, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto document = nlohmann::json::parse(json.out);
    ASSERT_EQ(document["roads"].size(), 2u);
    EXPECT_EQ(document["roads"][0]["road_id"], "r1");
    EXPECT_TRUE(document["roads"][0]["value_before"].is_null());
    EXPECT_EQ(document["roads"][1]["reason"], "read_back_differs");
    EXPECT_EQ(document["summary"]["roads"], 2);

    const CliRun lines = folder.Run({"history", "P1", "--record", path, "--json-lines"});
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    const auto each = Lines(lines.out);
    ASSERT_EQ(each.size(), 3u) << lines.out;
    EXPECT_THAT(each[1], HasSubstr("\"road_id\":\"r2\""));

    const CliRun csv = folder.Run({"history", "P1", "--record", path, "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
#if defined(_WIN32)
    // The run's output comes with the CR LF of the console's text mode folded into LF.
    const std::string bom = "\xEF\xBB\xBF", end = "\n";
#else
    const std::string bom, end = "\r\n";
#endif
    EXPECT_EQ(csv.out, bom + "time,station,outcome,reason,value,value_before,read_back,road_id" +
                           end + "2027-01-02T10:00:00.000Z,bench,ok,,3,,,r1" + end +
                           "2027-01-02T11:00:00.000Z,\"bench \"\"2\"\", left\",failed," +
                           "read_back_differs,3,5,4,r2" + end);
}

TEST_F(CliHistory, APlateWithoutRoadsIsNoFailureAndAMissingRecordIs11) {
    const CliRun none = folder.Run({"history", "P9", "--record", path, "--json"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(nlohmann::json::parse(none.out)["roads"].size(), 0u);

    const std::string missing = folder.Path("missing.db").string();
    const CliRun run = folder.Run({"history", "P1", "--record", missing, "--json"});
    EXPECT_EQ(run.exitCode, 11);
    EXPECT_THAT(run.err, HasSubstr("the service record " + missing + " cannot be read"));
    EXPECT_FALSE(std::filesystem::exists(missing)) << "reading creates nothing";

    EXPECT_EQ(folder.Run({"history", "P1", "--record", path, "--csv", "--json"}).exitCode, 2);
}

// Reading the record talks to no plate: no bridge library is needed.
TEST(CliHistoryAlone, ReadsTheRecordWithoutABridgeLibrary) {
    CliFolder folder("[plate]\n", true, /*withLibrary=*/false);
    const std::string path = folder.Path("record.db").string();
    {
        std::string error;
        auto record = ServiceRecord::Open(path, error);
        ASSERT_TRUE(record) << error;
        Add(*record, Road("r1", "P1", "2027-01-02T10:00:00.000Z"));
    }
    const CliRun run = folder.Run({"--backend", "maker", "history", "P1", "--record", path});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("2027-01-02T10:00:00.000Z  bench  ok"));
}

} // namespace
} // namespace reflash::test
