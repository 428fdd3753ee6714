#include "record/ServiceRecord.h"
#include "record/RecordDatabase.h"

#include <utility>

namespace reflash::record {

namespace {

// Version 0 (an empty file) to 1: the roads and the stations' starts and stops.
const char* const kVersion1 = R"sql(
CREATE TABLE roads (
    road_id TEXT PRIMARY KEY NOT NULL,
    command TEXT NOT NULL,
    time_start TEXT NOT NULL,
    time_end TEXT NOT NULL,
    station TEXT NOT NULL,
    host TEXT NOT NULL,
    version TEXT NOT NULL,
    serial TEXT NOT NULL,
    description TEXT,
    identity TEXT,
    card_type TEXT,
    chip_type INTEGER,
    usb_id TEXT,
    firmware TEXT,
    fpga TEXT,
    value INTEGER,
    value_before INTEGER,
    read_back INTEGER,
    outcome TEXT,
    reason TEXT,
    search_code INTEGER,
    ret_code INTEGER,
    exit_code INTEGER NOT NULL,
    attempts TEXT,
    duration_ms INTEGER NOT NULL,
    bridge_library TEXT
);
CREATE INDEX roads_serial ON roads (serial);
CREATE INDEX roads_time_start ON roads (time_start);
CREATE TABLE station_events (
    id INTEGER PRIMARY KEY,
    time TEXT NOT NULL,
    command TEXT NOT NULL,
    station TEXT NOT NULL,
    host TEXT NOT NULL,
    version TEXT NOT NULL,
    event TEXT NOT NULL,
    options TEXT,
    summary TEXT,
    exit_code INTEGER,
    why TEXT,
    bridge_library TEXT
);
)sql";

// The steps of the schema: kMigrations[i] takes a file of version i to version i + 1.
const char* const kMigrations[] = {kVersion1};
static_assert(std::size(kMigrations) == ServiceRecord::kSchemaVersion);

} // namespace

ServiceRecord::ServiceRecord(std::unique_ptr<Database> database) : database_(std::move(database)) {}
ServiceRecord::~ServiceRecord() = default;
ServiceRecord::ServiceRecord(ServiceRecord&&) noexcept = default;
ServiceRecord& ServiceRecord::operator=(ServiceRecord&&) noexcept = default;

namespace {

// Brings the file's schema from its version up to the current one, each step in a transaction
// with the version it reaches.
bool Migrate(sqlite3* db, int from, std::string& error) {
    for (int version = from; version < ServiceRecord::kSchemaVersion; ++version) {
        const std::string step = std::string("BEGIN IMMEDIATE;") + kMigrations[version] +
                                 "PRAGMA user_version = " + std::to_string(version + 1) +
                                 ";COMMIT;";
        char* message = nullptr;
        if (sqlite3_exec(db, step.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = "its schema could not be brought to version " + std::to_string(version + 1) +
                    ": " + (message != nullptr ? message : "unknown error");
            sqlite3_free(message);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    }
    return true;
}

} // namespace

std::unique_ptr<ServiceRecord> ServiceRecord::Open(const std::string& path, std::string& error) {
    auto database = std::make_unique<Database>();
    if (sqlite3_open_v2(path.c_str(), &database->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        error = database->db != nullptr ? database->Reason() : "out of memory";
        return nullptr;
    }
    sqlite3_busy_timeout(database->db, 5000);
    // WAL keeps readers (history) from blocking a station; FULL syncs the log at every commit.
    int version = 0;
    if (!database->Run("PRAGMA journal_mode=WAL") || !database->Run("PRAGMA synchronous=FULL") ||
        !database->UserVersion(version)) {
        error = database->Reason();
        return nullptr;
    }
    if (version > kSchemaVersion) {
        error = "its schema is of version " + std::to_string(version) +
                ", later than this program's " + std::to_string(kSchemaVersion);
        return nullptr;
    }
    if (!Migrate(database->db, version, error))
        return nullptr;
    return std::unique_ptr<ServiceRecord>(new ServiceRecord(std::move(database)));
}

std::unique_ptr<ServiceRecord> ServiceRecord::OpenForReading(const std::string& path,
                                                             std::string& error) {
    auto database = std::make_unique<Database>();
    if (sqlite3_open_v2(path.c_str(), &database->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = database->db != nullptr ? database->Reason() : "out of memory";
        return nullptr;
    }
    sqlite3_busy_timeout(database->db, 5000);
    int version = 0;
    if (!database->UserVersion(version)) {
        error = database->Reason();
        return nullptr;
    }
    if (version != kSchemaVersion) {
        error = version == 0 ? std::string("it holds no service record")
                             : "its schema is of version " + std::to_string(version) +
                                   ", this program reads version " + std::to_string(kSchemaVersion);
        return nullptr;
    }
    return std::unique_ptr<ServiceRecord>(new ServiceRecord(std::move(database)));
}

bool ServiceRecord::AddRoad(const RoadRow& road) {
    const bool added = database_->Transaction(
        [&] {
            Statement insert(database_->db,
                             "INSERT INTO roads (road_id, command, time_start, time_end, station, "
                             "host, version, serial, description, identity, card_type, chip_type, "
                             "usb_id, firmware, fpga, value, value_before, read_back, outcome, "
                             "reason, search_code, ret_code, exit_code, attempts, duration_ms, "
                             "bridge_library) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            if (!insert.ok())
                return false;
            insert.Text(road.roadId);
            insert.Text(road.command);
            insert.Text(road.timeStart);
            insert.Text(road.timeEnd);
            insert.Text(road.station);
            insert.Text(road.host);
            insert.Text(road.version);
            insert.Text(road.serial);
            insert.Text(road.description);
            insert.Text(road.identity);
            insert.Text(road.cardType);
            insert.Integer(road.chipType);
            insert.Text(road.usbId);
            insert.Text(road.firmware);
            insert.Text(road.fpga);
            insert.Integer(road.value);
            insert.Integer(road.valueBefore);
            insert.Integer(road.readBack);
            insert.Text(road.outcome);
            insert.Text(road.reason);
            insert.Integer(road.searchCode);
            insert.Integer(road.retCode);
            insert.Integer(road.exitCode);
            insert.Text(road.attempts);
            insert.Integer(road.durationMs);
            insert.Text(road.bridgeLibrary);
            return insert.Step() == SQLITE_DONE;
        },
        error_);
    return added;
}

bool ServiceRecord::AddStationEvent(const StationEventRow& event) {
    const bool added = database_->Transaction(
        [&] {
            Statement insert(
                database_->db,
                "INSERT INTO station_events (time, command, station, host, version, "
                "event, options, summary, exit_code, why, bridge_library) VALUES (?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, ?)");
            if (!insert.ok())
                return false;
            insert.Text(event.time);
            insert.Text(event.command);
            insert.Text(event.station);
            insert.Text(event.host);
            insert.Text(event.version);
            insert.Text(event.event);
            insert.Text(event.options);
            insert.Text(event.summary);
            insert.Integer(event.exitCode);
            insert.Text(event.why);
            insert.Text(event.library);
            return insert.Step() == SQLITE_DONE;
        },
        error_);
    return added;
}

RoadRow ReadRoad(const Statement& select) {
    RoadRow road;
    int c = 0;
    road.roadId = select.ColumnText(c++);
    road.command = select.ColumnText(c++);
    road.timeStart = select.ColumnText(c++);
    road.timeEnd = select.ColumnText(c++);
    road.station = select.ColumnText(c++);
    road.host = select.ColumnText(c++);
    road.version = select.ColumnText(c++);
    road.serial = select.ColumnText(c++);
    road.description = select.ColumnOptionalText(c++);
    road.identity = select.ColumnOptionalText(c++);
    road.cardType = select.ColumnOptionalText(c++);
    road.chipType = select.ColumnOptionalInteger(c++);
    road.usbId = select.ColumnOptionalText(c++);
    road.firmware = select.ColumnOptionalText(c++);
    road.fpga = select.ColumnOptionalText(c++);
    road.value = select.ColumnOptionalInteger(c++);
    road.valueBefore = select.ColumnOptionalInteger(c++);
    road.readBack = select.ColumnOptionalInteger(c++);
    road.outcome = select.ColumnOptionalText(c++);
    road.reason = select.ColumnOptionalText(c++);
    road.searchCode = select.ColumnOptionalInteger(c++);
    road.retCode = select.ColumnOptionalInteger(c++);
    road.exitCode = select.ColumnOptionalInteger(c++).value_or(0);
    road.attempts = select.ColumnOptionalText(c++);
    road.durationMs = select.ColumnOptionalInteger(c++).value_or(0);
    road.bridgeLibrary = select.ColumnOptionalText(c++);
    return road;
}

bool ServiceRecord::Roads(const std::string& serial, std::vector<RoadRow>& roads) {
    const std::string sql = std::string("SELECT ") + kRoadColumns +
                            " FROM roads WHERE serial = ? ORDER BY time_start, rowid";
    Statement select(database_->db, sql.c_str());
    if (!select.ok()) {
        error_ = database_->Reason();
        return false;
    }
    select.Text(serial);
    int step = SQLITE_ROW;
    while ((step = select.Step()) == SQLITE_ROW) {
        roads.push_back(ReadRoad(select));
    }
    if (step != SQLITE_DONE) {
        error_ = database_->Reason();
        return false;
    }
    return true;
}

} // namespace reflash::record
