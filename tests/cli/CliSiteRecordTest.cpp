// The site database: a station's roads committed to the local record, then forwarded over ODBC
// to a real PostgreSQL server, each road arriving once, whatever the server did meanwhile. On
// Linux each test starts a server of its own; the Windows program, under wine, reaches the host's
// driver manager and the server that the suite's setup step started (tests/odbc).
#include "CliProcess.h"
#include "InProcessCli.h"
#include "cli/commands/StationCommand.h"
#include "platform/Odbc.h"
#include "record/ServiceRecord.h"
#include "record/SiteDatabase.h"
#include "record/SiteForwarder.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include "support/PostgresServer.h"
#endif

namespace reflash::test {
namespace {

using record::RoadRow;
using record::ServiceRecord;
using ::testing::HasSubstr;

constexpr int kTimeout = 10;

// Standard error as the station writes it, from the forwarder's thread too.
struct ErrLines {
    std::mutex mutex;
    std::vector<std::string> lines;

    void Add(const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    size_t Count(const std::string& part) {
        const std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    std::string All() {
        const std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const auto& line : lines)
            all += line + "\n";
        return all;
    }
};

constexpr const char* kUnreachable = "the site database cannot be reached";
constexpr const char* kReachedAgain = "the site database is reached again";

class CliSiteRecord : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        const char* file = std::getenv("REFLASH_TEST_ODBC_CONNECTION_FILE");
        if (file == nullptr)
            GTEST_SKIP() << "no server: the suite's setup step names its connection file in "
                            "REFLASH_TEST_ODBC_CONNECTION_FILE";
        std::ifstream in(file);
        ASSERT_TRUE(std::getline(in, site_)) << "cannot read " << file;
        state_ = std::filesystem::path(file).parent_path();
#else
        server_ = std::make_unique<PostgresServer>();
        if (!server_->Installed())
            GTEST_SKIP() << server_->Failure();
        ASSERT_TRUE(server_->Ready()) << server_->Failure();
        site_ = server_->ConnectionString();
#endif
    }

    // Stops the server (fast) or starts it again on the same folder and port. Under wine the
    // fixture's watcher does it on the Linux side, asked by a file and answering with another.
    bool StopServer() {
        return ServerRequest("stop");
    }
    bool StartServer() {
        return ServerRequest("start");
    }
    bool ServerRequest(const std::string& what) {
#if defined(_WIN32)
        const auto done = state_ / (what + "-done");
        std::filesystem::remove(done);
        std::ofstream(state_ / (what + "-request")).close();
        const auto deadline = In(std::chrono::seconds(90));
        while (!std::filesystem::exists(done) && !Passed(deadline))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool answered = std::filesystem::remove(done);
        EXPECT_TRUE(answered) << "the fixture's watcher did not " << what << " the server";
        return answered;
#else
        const bool ok = what == "stop" ? server_->Stop() : server_->Start();
        EXPECT_TRUE(ok) << server_->Failure();
        return ok;
#endif
    }

    // The site's rows for these ids: each id and how many rows carry it.
    std::map<std::string, int> AtTheSite(const char* table, const char* idColumn,
                                         const std::vector<std::string>& ids) {
        OdbcConnection db;
        EXPECT_TRUE(db.Connect(site_, kTimeout)) << db.Error();
        std::map<std::string, int> found;
        for (const std::string& id : ids) {
            std::vector<OdbcRow> rows;
            EXPECT_TRUE(db.Query(std::string("SELECT count(*) FROM ") + table + " WHERE " +
                                     idColumn + " = ?",
                                 {id}, rows))
                << db.Error();
            found[id] = rows.empty() ? -1 : std::stoi(rows[0][0].value_or("-1"));
        }
        return found;
    }

    // A station over three plates on the virtual clock, its record in record_ and the site.
    // `onResult` sees each result line's number (1 for the first).
    cli::CommandResult Station(ErrLines& err, const std::function<void(int)>& onResult = {}) {
        InProcessCli program;
        for (const char* serial : {"P1", "P2", "P3"}) {
            VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
            plate.serial = serial;
            AttachVirtualBridgePlate(program.bus, plate);
        }
        cli::PlateRunner runner = program.Runner();
        cli::StationOptions options;
        options.count = 3;
        options.reset.request.verify = true;
        options.record = record_;
        options.site = site_;
        options.name = station_;
        int results = 0;
        cli::RunOutput output;
        output.out = [&](const std::string&) {
            if (onResult)
                onResult(++results);
            return true;
        };
        output.err = [&](const std::string& line) { err.Add(line); };
        return cli::RunStation(options, runner, cli::Printer(output));
    }

    std::vector<RoadRow> LocalRoads() {
        std::string error;
        auto kept = ServiceRecord::OpenForReading(record_, error);
        std::vector<RoadRow> roads;
        EXPECT_TRUE(kept) << error;
        for (const char* serial : {"P1", "P2", "P3"}) {
            if (kept) {
                EXPECT_TRUE(kept->Roads(serial, roads)) << kept->Error();
            }
        }
        return roads;
    }

    int64_t Pending() {
        std::string error;
        auto kept = ServiceRecord::Open(record_, error);
        EXPECT_TRUE(kept) << error;
        return kept ? kept->PendingRoads() : -1;
    }

    // The rows of any kind that wait (the roads, the station's events).
    size_t Waiting() {
        std::string error;
        auto kept = ServiceRecord::Open(record_, error);
        std::vector<ServiceRecord::Pending> rows;
        EXPECT_TRUE(kept && kept->PendingRows(1000, rows)) << error;
        return rows.size();
    }

    static std::vector<std::string> Ids(const std::vector<RoadRow>& roads) {
        std::vector<std::string> ids;
        for (const auto& road : roads)
            ids.push_back(road.roadId);
        return ids;
    }

    static std::map<std::string, int> Once(const std::vector<std::string>& ids) {
        std::map<std::string, int> once;
        for (const auto& id : ids)
            once[id] = 1;
        return once;
    }

#if defined(_WIN32)
    std::filesystem::path state_; // the fixture's folder: its connection file and requests
#else
    std::unique_ptr<PostgresServer> server_;
#endif
    std::string site_;
    // The station's name in the rows, the test's own: on Windows the tests share one server.
    std::string station_ =
        std::string("bench ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TempFolder folder_;
    std::string record_ = (folder_ / "record.db").string();
};

RoadRow Road(const std::string& id, const std::string& serial) {
    RoadRow road;
    road.roadId = id;
    road.command = "station";
    road.timeStart = road.timeEnd = "2027-01-02T10:00:00.000Z";
    road.station = road.host = road.version = "x";
    road.serial = serial;
    return road;
}

TEST_F(CliSiteRecord, EachRoadArrivesOnceWithItsFieldsAndNoneWaits) {
    ErrLines err;
    const cli::CommandResult result = Station(err);
    ASSERT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_EQ(err.Count(kUnreachable), 0u) << err.All();
    const std::vector<RoadRow> roads = LocalRoads();
    ASSERT_EQ(roads.size(), 3u);
    EXPECT_EQ(AtTheSite("roads", "road_id", Ids(roads)), Once(Ids(roads)));
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(Waiting(), 0u) << "the start and stop too";

    OdbcConnection db;
    ASSERT_TRUE(db.Connect(site_, kTimeout)) << db.Error();
    std::vector<OdbcRow> rows;
    ASSERT_TRUE(db.Query("SELECT serial, station, command, outcome, value, read_back, exit_code, "
                         "identity, attempts, reason FROM roads WHERE road_id = ?",
                         {roads[1].roadId}, rows))
        << db.Error();
    ASSERT_EQ(rows.size(), 1u);
    const OdbcRow expected = {roads[1].serial,
                              station_,
                              "station",
                              "ok",
                              std::to_string(*roads[1].value),
                              std::to_string(*roads[1].readBack),
                              "0",
                              roads[1].identity,
                              roads[1].attempts,
                              std::nullopt};
    EXPECT_EQ(rows[0], expected);
    // The station's start and stop go too, by the ids the local record gave them.
    rows.clear();
    ASSERT_TRUE(db.Query("SELECT event, why FROM station_events WHERE station = ? ORDER BY time, "
                         "event DESC",
                         {station_}, rows))
        << db.Error();
    EXPECT_EQ(rows, (std::vector<OdbcRow>{{"start", std::nullopt}, {"stop", "count"}}));
}

// A batch that reached the site whose acknowledgement was lost (the site committed, the local
// record still holds the rows as waiting): sent again, it adds nothing.
TEST_F(CliSiteRecord, ABatchSentAgainAfterALostAcknowledgementAddsNothing) {
    std::string error;
    auto local = ServiceRecord::Open(record_, error);
    ASSERT_TRUE(local) << error;
    std::vector<std::string> ids;
    // Ids of this test's own: on Windows the tests share one server.
    for (int i = 0; i < 3; ++i) {
        ids.push_back("resent-" + std::to_string(i) + "-" + record_);
        ASSERT_TRUE(local->AddRoad(Road(ids.back(), "P1"), /*forward=*/true)) << local->Error();
    }
    const std::string kept = "kept-" + record_;
    ASSERT_TRUE(local->AddRoad(Road(kept, "P9"))) << "not forwarded: it never waits";
    record::StationEventRow event;
    event.time = "t";
    event.command = event.station = event.host = event.version = "x";
    event.event = "start";
    ASSERT_TRUE(local->AddStationEvent(event, /*forward=*/true)) << local->Error();
    EXPECT_EQ(local->PendingRoads(), 3);

    std::vector<ServiceRecord::Pending> batch;
    ASSERT_TRUE(local->PendingRows(100, batch)) << local->Error();
    ASSERT_EQ(batch.size(), 4u) << "three roads and the event, oldest first";
    EXPECT_TRUE(batch[0].road && batch[2].road && batch[3].event);
    record::SiteDatabase site;
    ASSERT_TRUE(site.Open(site_, kTimeout)) << site.Error();
    int64_t added = -1;
    ASSERT_TRUE(site.Send(batch, added)) << site.Error();
    EXPECT_EQ(added, 4);
    ASSERT_TRUE(site.Send(batch, added)) << site.Error();
    EXPECT_EQ(added, 0) << "the acknowledgement lost: the same batch again";

    // The forwarder sends them again too, and takes them off the waiting list.
    const int64_t sent = record::ForwardPending(
        *local, site, site_, kTimeout, 2, [] { return false; }, error);
    EXPECT_EQ(sent, 4) << error;
    EXPECT_EQ(local->PendingRoads(), 0);
    EXPECT_EQ(AtTheSite("roads", "road_id", ids), Once(ids));
    EXPECT_EQ(AtTheSite("roads", "road_id", {kept}), (std::map<std::string, int>{{kept, 0}}));
}

// The server stopped between two plates and started again before the last: the station goes
// on, says once that the record is held locally and once that the site is back; at the end
// every road is at the site once and none waits.
TEST_F(CliSiteRecord, AStoppedSiteHoldsTheRecordLocallyUntilItIsBack) {
    ErrLines err;
    const cli::CommandResult result = Station(err, [&](int line) {
        if (line == 1) {
            ASSERT_TRUE(StopServer());
        } else if (line == 2) {
            // P2 was reset while the site was down: the forwarder's try for it fails. A bounded
            // wait for that thread, in real time; nothing here waits on the virtual clock.
            const auto deadline = In(std::chrono::seconds(30));
            while (err.Count(kUnreachable) == 0 && !Passed(deadline))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(StartServer());
        }
    });
    ASSERT_EQ(result.exitCode, cli::exit_code::kDone) << result.error << "\n" << err.All();
    EXPECT_EQ(err.Count(kUnreachable), 1u) << err.All();
    EXPECT_EQ(err.Count("the record is held locally, "), 1u) << err.All();
    EXPECT_EQ(err.Count(kReachedAgain), 1u) << err.All();
    const std::vector<RoadRow> roads = LocalRoads();
    ASSERT_EQ(roads.size(), 3u);
    EXPECT_EQ(AtTheSite("roads", "road_id", Ids(roads)), Once(Ids(roads)));
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(Waiting(), 0u);
}

// A site down for the whole run: the station is not held up, every road stays waiting locally,
// and the next run that names the site sends them.
TEST_F(CliSiteRecord, RoadsLeftWaitingGoWithTheNextRun) {
    ASSERT_TRUE(StopServer());
    ErrLines err;
    cli::CommandResult result = Station(err);
    ASSERT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_EQ(err.Count(kUnreachable), 1u) << err.All();
    EXPECT_EQ(err.Count("3 roads wait for the site database in " + record_), 1u) << err.All();
    EXPECT_EQ(Pending(), 3);
    const std::vector<std::string> ids = Ids(LocalRoads());

    ASSERT_TRUE(StartServer());
    ErrLines next;
    result = Station(next);
    ASSERT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_EQ(next.Count(kUnreachable), 0u) << next.All();
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(AtTheSite("roads", "road_id", ids), Once(ids));
    EXPECT_EQ(LocalRoads().size(), 6u);
}

// A single plate's reset, run as the program: its road alone goes to the site, through the file
// named beside it.
TEST_F(CliSiteRecord, ASingleResetSendsItsRoad) {
    CliFolder folder("[plate]\nserial = P1\n");
    const std::string record = folder.Path("record.db").string();
    const CliRun run =
        folder.Run({"reset", "--serial", "P1", "--record", "odbc:" + site_, "--record", record});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string error;
    auto kept = ServiceRecord::Open(record, error);
    ASSERT_TRUE(kept) << error;
    std::vector<RoadRow> roads;
    ASSERT_TRUE(kept->Roads("P1", roads)) << kept->Error();
    ASSERT_EQ(roads.size(), 1u);
    EXPECT_EQ(roads[0].command, "reset");
    EXPECT_EQ(kept->PendingRoads(), 0);
    EXPECT_EQ(AtTheSite("roads", "road_id", Ids(roads)), Once(Ids(roads)));
}

// A password in the connection string is nowhere the program writes: not on its outputs, not in
// its log, its trace or its local record; nor in the line that says the site cannot be reached,
// whose reason the server gives with the database's name (here the password itself).
TEST_F(CliSiteRecord, APasswordIsNeverWrittenAnywhere) {
    const std::string password =
        "s3cret-pw-" + std::to_string(std::hash<std::string>{}(record_) % 1000000);
    CliFolder folder("[plate]\nserial = P1\n[plate]\nserial = P2\n");
    const std::string record = folder.Path("record.db").string();
    const std::string log = folder.Path("station.jsonl").string();
    const std::string trace = folder.Path("station.trace").string();
    const std::string reached = "odbc:" + site_ + "PWD=" + password + ";";
    std::string refused = site_;
    const auto at = refused.find("Database=records;");
    ASSERT_NE(at, std::string::npos) << refused;
    refused.replace(at, std::string("Database=records;").size(), "Database=" + password + ";");
    refused = "odbc:" + refused + "Pwd={" + password + "};";
    std::string written;
    for (const std::string& site : {reached, refused}) {
        const CliRun run =
            folder.Run({"station", "--count", "2", "--interval", "20", "--record", record,
                        "--record", site, "--log", log, "--trace", trace, "--json-lines"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        written += run.out + run.err;
    }
    EXPECT_THAT(written, HasSubstr(kUnreachable)) << "the second run's site refuses it";
    EXPECT_THAT(written, HasSubstr("does not exist")) << "the server's reason, masked";
    for (const std::string& file : {log, trace, record, record + "-wal"})
        written += ReadBytes(file);
    const auto leak = written.find(password);
    EXPECT_EQ(leak, std::string::npos)
        << written.substr(leak == std::string::npos ? 0 : (leak > 300 ? leak - 300 : 0), 400);
    EXPECT_THAT(ReadBytes(trace), HasSubstr("Pwd=***")) << "the trace names the masked form";
}

} // namespace
} // namespace reflash::test
