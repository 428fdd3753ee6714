// The record's reports (roads and counts over a time range) and its imports (station logs).
#include "record/RecordDatabase.h"
#include "record/ServiceRecord.h"

#include <utility>

namespace reflash::record {

namespace {

// Above every ISO 8601 time: the upper bound of a range without one ('~' sorts after digits).
constexpr const char* kNoUntil = "~";

// The range's bounds and the filters, bound to ?1 to ?4 of RangeSql's condition.
void BindFilter(Statement& statement, const ServiceRecord::RoadFilter& filter) {
    statement.Text(filter.since);
    statement.Text(filter.until.empty() ? std::string(kNoUntil) : filter.until);
    statement.Text(filter.station);
    statement.Text(filter.outcome);
}

// A range of time_start, which its index serves; the filters only narrow what it finds.
constexpr const char* kRangeCondition =
    " WHERE time_start >= ?1 AND time_start < ?2 AND (?3 IS NULL OR station = ?3) AND "
    "(?4 IS NULL OR outcome = ?4)";

} // namespace

std::string RoadsBetweenSql() {
    return std::string("SELECT ") + kRoadColumns + " FROM roads" + kRangeCondition +
           " ORDER BY time_start, rowid";
}

std::string CountRoadsSql() {
    return std::string("SELECT substr(time_start, 1, 10) AS day, station, outcome, reason, "
                       "count(*) FROM roads") +
           kRangeCondition + " GROUP BY day, station, outcome, reason ORDER BY day, station";
}

bool ServiceRecord::RoadsBetween(const RoadFilter& filter, std::vector<RoadRow>& roads) {
    const std::string sql = RoadsBetweenSql();
    Statement select(database_->db, sql.c_str());
    if (!select.ok()) {
        error_ = database_->Reason();
        return false;
    }
    BindFilter(select, filter);
    int step = SQLITE_ROW;
    while ((step = select.Step()) == SQLITE_ROW)
        roads.push_back(ReadRoad(select));
    if (step != SQLITE_DONE) {
        error_ = database_->Reason();
        return false;
    }
    return true;
}

bool ServiceRecord::CountRoads(const RoadFilter& filter, std::vector<RoadCount>& counts) {
    const std::string sql = CountRoadsSql();
    Statement select(database_->db, sql.c_str());
    if (!select.ok()) {
        error_ = database_->Reason();
        return false;
    }
    BindFilter(select, filter);
    int step = SQLITE_ROW;
    while ((step = select.Step()) == SQLITE_ROW) {
        RoadCount count;
        count.day = select.ColumnText(0);
        count.station = select.ColumnText(1);
        count.outcome = select.ColumnOptionalText(2);
        count.reason = select.ColumnOptionalText(3);
        count.roads = select.ColumnOptionalInteger(4).value_or(0);
        counts.push_back(std::move(count));
    }
    if (step != SQLITE_DONE) {
        error_ = database_->Reason();
        return false;
    }
    return true;
}

// The import's two statements, prepared once for all its rows.
struct ServiceRecord::Importer::Statements {
    sqlite3* db;
    Statement road;
    Statement event;
    explicit Statements(sqlite3* database)
        : db(database), road(database, RoadInsertSql("INSERT OR IGNORE").c_str()),
          event(database,
                // A log line carries no id: each event added gets its own, as a station's do.
                "INSERT INTO station_events (event_id, time, command, station, host, version, "
                "event, options, summary, exit_code, why, bridge_library) SELECT "
                "lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 WHERE "
                "NOT EXISTS (SELECT 1 FROM station_events WHERE time = ?1 AND command = ?2 AND "
                "station = ?3 AND host = ?4 AND event = ?6)") {}
};

ServiceRecord::Importer::Importer(ServiceRecord& record, ImportCounts& counts)
    : statements_(std::make_unique<Statements>(record.database_->db)), counts_(counts) {}
ServiceRecord::Importer::~Importer() = default;

bool ServiceRecord::Importer::Road(const RoadRow& road) {
    Statement& insert = statements_->road;
    insert.Reset();
    BindRoad(insert, road);
    if (insert.Step() != SQLITE_DONE)
        return false;
    ++(sqlite3_changes(statements_->db) > 0 ? counts_.roadsAdded : counts_.roadsThere);
    return true;
}

bool ServiceRecord::Importer::Event(const StationEventRow& event) {
    Statement& insert = statements_->event;
    insert.Reset();
    BindEvent(insert, event);
    if (insert.Step() != SQLITE_DONE)
        return false;
    ++(sqlite3_changes(statements_->db) > 0 ? counts_.eventsAdded : counts_.eventsThere);
    return true;
}

bool ServiceRecord::Import(const std::function<bool(Importer& importer)>& rows,
                           ImportCounts& counts) {
    ImportCounts added;
    const bool imported = database_->Transaction(
        [&] {
            Importer importer(*this, added);
            if (!importer.statements_->road.ok() || !importer.statements_->event.ok())
                return false;
            return rows(importer);
        },
        error_);
    if (imported)
        counts = added;
    return imported;
}

} // namespace reflash::record
