#include "record/ServiceRecord.h"
#include "record/RecordDatabase.h"

#include <algorithm>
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

// Version 1 to 2: the rows that wait for the site database, oldest first. The station's events
// get an id of their own that the site knows them by (those kept before, one made up now);
// nothing kept before a site was named waits for one.
const char* const kVersion2 = R"sql(
ALTER TABLE station_events ADD COLUMN event_id TEXT;
UPDATE station_events SET event_id = lower(hex(randomblob(16)));
CREATE UNIQUE INDEX station_events_event_id ON station_events (event_id);
CREATE TABLE pending (
    sequence INTEGER PRIMARY KEY,
    road_id TEXT UNIQUE,
    event_id TEXT UNIQUE,
    CHECK ((road_id IS NULL) <> (event_id IS NULL))
);
)sql";

// The steps of the schema: kMigrations[i] takes a file of version i to version i + 1.
const char* const kMigrations[] = {kVersion1, kVersion2};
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
    database->version = kSchemaVersion;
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
    // Version 1 differs only by what waits for a site: its roads read the same.
    if (version < 1 || version > kSchemaVersion) {
        error = version == 0
                    ? std::string("it holds no service record")
                    : "its schema is of version " + std::to_string(version) +
                          ", this program reads versions 1 to " + std::to_string(kSchemaVersion);
        return nullptr;
    }
    database->version = version;
    return std::unique_ptr<ServiceRecord>(new ServiceRecord(std::move(database)));
}

void BindRoad(Statement& insert, const RoadRow& road) {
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
}

void BindEvent(Statement& insert, const StationEventRow& event) {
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
}

bool ServiceRecord::AddRoad(const RoadRow& road, bool forward) {
    const bool added = database_->Transaction(
        [&] {
            Statement insert(database_->db, RoadInsertSql("INSERT").c_str());
            if (!insert.ok())
                return false;
            BindRoad(insert, road);
            if (insert.Step() != SQLITE_DONE)
                return false;
            if (!forward)
                return true;
            Statement pending(database_->db, "INSERT INTO pending (road_id) VALUES (?)");
            pending.Text(road.roadId);
            return pending.ok() && pending.Step() == SQLITE_DONE;
        },
        error_);
    return added;
}

bool ServiceRecord::AddStationEvent(const StationEventRow& event, bool forward) {
    const bool added = database_->Transaction(
        [&] {
            // The id made here when the caller gives none.
            Statement insert(
                database_->db,
                "INSERT INTO station_events (event_id, time, command, station, host, version, "
                "event, options, summary, exit_code, why, bridge_library) VALUES "
                "(coalesce(?, lower(hex(randomblob(16)))), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "RETURNING event_id");
            if (!insert.ok())
                return false;
            insert.Text(event.eventId.empty() ? std::nullopt
                                              : std::optional<std::string>(event.eventId));
            BindEvent(insert, event);
            if (insert.Step() != SQLITE_ROW)
                return false;
            const std::string id = insert.ColumnText(0);
            if (insert.Step() != SQLITE_DONE)
                return false;
            if (!forward)
                return true;
            Statement pending(database_->db, "INSERT INTO pending (event_id) VALUES (?)");
            pending.Text(id);
            return pending.ok() && pending.Step() == SQLITE_DONE;
        },
        error_);
    return added;
}

RoadRow ReadRoad(const Statement& select, int first) {
    RoadRow road;
    int c = first;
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

int64_t ServiceRecord::PendingRoads() {
    if (database_->version < 2)
        return 0; // kept before any site could be named
    Statement count(database_->db, "SELECT count(*) FROM pending WHERE road_id IS NOT NULL");
    if (!count.ok() || count.Step() != SQLITE_ROW) {
        error_ = database_->Reason();
        return -1;
    }
    return count.ColumnOptionalInteger(0).value_or(0);
}

namespace {

StationEventRow ReadEvent(const Statement& select, int first) {
    StationEventRow event;
    int c = first;
    event.eventId = select.ColumnText(c++);
    event.time = select.ColumnText(c++);
    event.command = select.ColumnText(c++);
    event.station = select.ColumnText(c++);
    event.host = select.ColumnText(c++);
    event.version = select.ColumnText(c++);
    event.event = select.ColumnText(c++);
    event.options = select.ColumnOptionalText(c++);
    event.summary = select.ColumnOptionalText(c++);
    event.exitCode = select.ColumnOptionalInteger(c++);
    event.why = select.ColumnOptionalText(c++);
    event.library = select.ColumnOptionalText(c++);
    return event;
}

} // namespace

bool ServiceRecord::PendingRows(int limit, std::vector<Pending>& rows) {
    // Two joins, each in the waiting order; merged by the sequence below.
    const std::string roadsSql = std::string("SELECT pending.sequence, ") + kRoadColumns +
                                 " FROM pending JOIN roads USING (road_id) ORDER BY "
                                 "pending.sequence LIMIT ?";
    Statement roads(database_->db, roadsSql.c_str());
    Statement events(database_->db,
                     "SELECT pending.sequence, event_id, time, command, station, host, version, "
                     "event, options, summary, exit_code, why, bridge_library FROM pending JOIN "
                     "station_events USING (event_id) ORDER BY pending.sequence LIMIT ?");
    if (!roads.ok() || !events.ok()) {
        error_ = database_->Reason();
        return false;
    }
    roads.Integer(limit);
    events.Integer(limit);
    std::vector<Pending> found;
    int step = SQLITE_ROW;
    while ((step = roads.Step()) == SQLITE_ROW) {
        Pending row;
        row.sequence = roads.ColumnOptionalInteger(0).value_or(0);
        row.road = ReadRoad(roads, 1);
        found.push_back(std::move(row));
    }
    if (step == SQLITE_DONE) {
        while ((step = events.Step()) == SQLITE_ROW) {
            Pending row;
            row.sequence = events.ColumnOptionalInteger(0).value_or(0);
            row.event = ReadEvent(events, 1);
            found.push_back(std::move(row));
        }
    }
    if (step != SQLITE_DONE) {
        error_ = database_->Reason();
        return false;
    }
    std::sort(found.begin(), found.end(),
              [](const Pending& a, const Pending& b) { return a.sequence < b.sequence; });
    if (found.size() > static_cast<size_t>(limit))
        found.resize(static_cast<size_t>(limit));
    for (auto& row : found)
        rows.push_back(std::move(row));
    return true;
}

bool ServiceRecord::Forwarded(int64_t sequence) {
    return database_->Transaction(
        [&] {
            Statement remove(database_->db, "DELETE FROM pending WHERE sequence <= ?");
            remove.Integer(sequence);
            return remove.ok() && remove.Step() == SQLITE_DONE;
        },
        error_);
}

} // namespace reflash::record
