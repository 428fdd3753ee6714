#include "record/SiteDatabase.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace reflash::record {

namespace {

enum class Kind { Key, Text, Integer };

struct Column {
    const char* name;
    Kind kind;
    bool required;
};

// The local record's columns, in RoadRow's order; the first is the row's id.
constexpr Column kRoadColumns[] = {
    {"road_id", Kind::Key, true},
    {"command", Kind::Text, true},
    {"time_start", Kind::Text, true},
    {"time_end", Kind::Text, true},
    {"station", Kind::Text, true},
    {"host", Kind::Text, true},
    {"version", Kind::Text, true},
    {"serial", Kind::Text, true},
    {"description", Kind::Text, false},
    {"identity", Kind::Text, false},
    {"card_type", Kind::Text, false},
    {"chip_type", Kind::Integer, false},
    {"usb_id", Kind::Text, false},
    {"firmware", Kind::Text, false},
    {"fpga", Kind::Text, false},
    {"value", Kind::Integer, false},
    {"value_before", Kind::Integer, false},
    {"read_back", Kind::Integer, false},
    {"outcome", Kind::Text, false},
    {"reason", Kind::Text, false},
    {"search_code", Kind::Integer, false},
    {"ret_code", Kind::Integer, false},
    {"exit_code", Kind::Integer, true},
    {"attempts", Kind::Text, false},
    {"duration_ms", Kind::Integer, true},
    {"bridge_library", Kind::Text, false},
};

constexpr Column kEventColumns[] = {
    {"event_id", Kind::Key, true},  {"time", Kind::Text, true},
    {"command", Kind::Text, true},  {"station", Kind::Text, true},
    {"host", Kind::Text, true},     {"version", Kind::Text, true},
    {"event", Kind::Text, true},    {"options", Kind::Text, false},
    {"summary", Kind::Text, false}, {"exit_code", Kind::Integer, false},
    {"why", Kind::Text, false},     {"bridge_library", Kind::Text, false},
};

// The types that differ between the engines, by the DBMS name the driver reports; any other
// engine gets the standard's (PostgreSQL's).
struct Dialect {
    const char* engine;
    const char* key;
    const char* text;
};
constexpr Dialect kDialects[] = {
    {"Microsoft SQL Server", "NVARCHAR(64)", "NVARCHAR(MAX)"},
    {"PostgreSQL", "VARCHAR(64)", "TEXT"},
};

// Rows per INSERT: SQL Server takes at most 2,100 parameters and 1,000 rows a statement.
constexpr size_t kRowsPerInsert = 40;
// Ids per look for those the site holds already.
constexpr size_t kIdsPerLook = 200;

OdbcValue Value(const std::string& text) {
    return text;
}
OdbcValue Value(const std::optional<std::string>& text) {
    return text ? OdbcValue(*text) : OdbcValue(nullptr);
}
OdbcValue Value(int64_t number) {
    return number;
}
OdbcValue Value(const std::optional<int64_t>& number) {
    return number ? OdbcValue(*number) : OdbcValue(nullptr);
}

std::vector<OdbcValue> Values(const RoadRow& r) {
    return {Value(r.roadId),      Value(r.command),      Value(r.timeStart), Value(r.timeEnd),
            Value(r.station),     Value(r.host),         Value(r.version),   Value(r.serial),
            Value(r.description), Value(r.identity),     Value(r.cardType),  Value(r.chipType),
            Value(r.usbId),       Value(r.firmware),     Value(r.fpga),      Value(r.value),
            Value(r.valueBefore), Value(r.readBack),     Value(r.outcome),   Value(r.reason),
            Value(r.searchCode),  Value(r.retCode),      Value(r.exitCode),  Value(r.attempts),
            Value(r.durationMs),  Value(r.bridgeLibrary)};
}

std::vector<OdbcValue> Values(const StationEventRow& e) {
    return {Value(e.eventId), Value(e.time),     Value(e.command), Value(e.station),
            Value(e.host),    Value(e.version),  Value(e.event),   Value(e.options),
            Value(e.summary), Value(e.exitCode), Value(e.why),     Value(e.library)};
}

template <size_t N> std::string ColumnList(const Column (&columns)[N]) {
    std::string list;
    for (const Column& column : columns)
        list += std::string(list.empty() ? "" : ", ") + column.name;
    return list;
}

std::string Markers(size_t count) {
    std::string markers;
    for (size_t i = 0; i < count; ++i)
        markers += i == 0 ? "?" : ", ?";
    return markers;
}

// One table's rows: their ids and values, and the statements that look for and add them.
struct TableRows {
    const char* table;
    const char* idColumn;
    std::string columns;
    size_t width;
    std::vector<std::string> ids;
    std::vector<std::vector<OdbcValue>> values;
};

// The ids of the table's rows that the site holds already: a batch sent before whose
// acknowledgement was lost.
bool HeldIds(OdbcConnection& connection, const TableRows& table, std::set<std::string>& held) {
    for (size_t at = 0; at < table.ids.size(); at += kIdsPerLook) {
        const size_t count = std::min(kIdsPerLook, table.ids.size() - at);
        const auto first = table.ids.begin() + static_cast<std::ptrdiff_t>(at);
        const std::vector<OdbcValue> ids(first, first + static_cast<std::ptrdiff_t>(count));
        std::vector<OdbcRow> found;
        if (!connection.Query(std::string("SELECT ") + table.idColumn + " FROM " + table.table +
                                  " WHERE " + table.idColumn + " IN (" + Markers(count) + ")",
                              ids, found))
            return false;
        for (const OdbcRow& id : found)
            if (!id.empty() && id[0])
                held.insert(*id[0]);
    }
    return true;
}

// Inserts the rows whose ids are not held, several a statement; how many, -1 on a failure.
int64_t InsertMissing(OdbcConnection& connection, const TableRows& table,
                      std::set<std::string> held) {
    std::vector<const std::vector<OdbcValue>*> missing;
    for (size_t i = 0; i < table.ids.size(); ++i)
        if (held.insert(table.ids[i]).second) // an id twice in the batch goes once
            missing.push_back(&table.values[i]);
    for (size_t at = 0; at < missing.size(); at += kRowsPerInsert) {
        const size_t count = std::min(kRowsPerInsert, missing.size() - at);
        std::string sql =
            std::string("INSERT INTO ") + table.table + " (" + table.columns + ") VALUES ";
        std::vector<OdbcValue> parameters;
        parameters.reserve(count * table.width);
        for (size_t i = 0; i < count; ++i) {
            sql += (i == 0 ? "(" : ", (") + Markers(table.width) + ")";
            const auto& values = *missing[at + i];
            parameters.insert(parameters.end(), values.begin(), values.end());
        }
        if (!connection.Execute(sql, parameters))
            return -1;
    }
    return static_cast<int64_t>(missing.size());
}

} // namespace

bool SiteDatabase::Fail() {
    error_ = connection_.Error();
    connection_.Disconnect();
    return false;
}

bool SiteDatabase::Open(const std::string& connectionString, int timeoutSeconds) {
    if (!connection_.Connect(connectionString, timeoutSeconds)) {
        error_ = connection_.Error();
        return false;
    }
    connection_.SetQueryTimeout(timeoutSeconds);
    const std::string engine = connection_.DbmsName();
    const Dialect* dialect = &kDialects[std::size(kDialects) - 1];
    for (const Dialect& known : kDialects)
        if (engine == known.engine)
            dialect = &known;
    keyType_ = dialect->key;
    textType_ = dialect->text;
    if (!CreateMissingTables())
        return false;
    // Each batch is a transaction of its own.
    return connection_.SetAutocommit(false) || Fail();
}

bool SiteDatabase::CreateMissingTables() {
    const auto create = [&](const char* table, const auto& columns) {
        // A look that fails is a table that is not there (autocommit: nothing else is undone).
        std::vector<OdbcRow> none;
        if (connection_.Query(std::string("SELECT ") + columns[0].name + " FROM " + table +
                                  " WHERE 1 = 0",
                              {}, none))
            return true;
        std::string sql = std::string("CREATE TABLE ") + table + " (";
        for (const Column& column : columns) {
            sql += column.name;
            sql += ' ';
            sql += column.kind == Kind::Key    ? keyType_
                   : column.kind == Kind::Text ? textType_
                                               : std::string("BIGINT");
            sql += column.required ? " NOT NULL" : "";
            sql += column.kind == Kind::Key ? " PRIMARY KEY, " : ", ";
        }
        sql.resize(sql.size() - 2);
        sql += ")";
        // Another station may have made it meanwhile: then the look finds it.
        return connection_.Execute(sql) ||
               connection_.Query(std::string("SELECT ") + columns[0].name + " FROM " + table +
                                     " WHERE 1 = 0",
                                 {}, none);
    };
    return (create("roads", kRoadColumns) && create("station_events", kEventColumns)) || Fail();
}

bool SiteDatabase::Send(const std::vector<ServiceRecord::Pending>& rows, int64_t& added) {
    added = 0;
    if (!IsOpen()) {
        error_ = "not connected";
        return false;
    }
    TableRows roads{"roads", "road_id", ColumnList(kRoadColumns), std::size(kRoadColumns), {}, {}};
    TableRows events{"station_events",         "event_id", ColumnList(kEventColumns),
                     std::size(kEventColumns), {},         {}};
    for (const auto& row : rows) {
        if (row.road) {
            roads.ids.push_back(row.road->roadId);
            roads.values.push_back(Values(*row.road));
        } else if (row.event) {
            events.ids.push_back(row.event->eventId);
            events.values.push_back(Values(*row.event));
        }
    }
    const auto send = [&](const TableRows& table) {
        std::set<std::string> held;
        if (!HeldIds(connection_, table, held))
            return false;
        const int64_t inserted = InsertMissing(connection_, table, held);
        added += std::max<int64_t>(inserted, 0);
        return inserted >= 0;
    };
    if (send(roads) && send(events) && connection_.Commit())
        return true;
    error_ = connection_.Error();
    connection_.Rollback();
    connection_.Disconnect();
    added = 0;
    return false;
}

} // namespace reflash::record
