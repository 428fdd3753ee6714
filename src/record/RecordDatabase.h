#pragma once
// The record's SQLite connection and statements, shared by the files that implement
// ServiceRecord; not part of its interface.
#include "record/ServiceRecord.h"

#include <sqlite3.h>

#include <functional>
#include <string>

namespace reflash::record {

// A statement, finalized when it leaves the scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&&) = delete;
    Statement& operator=(Statement&&) = delete;

    bool ok() const { return statement_ != nullptr; }

    // Binds the parameters in order, from 1.
    void Text(const std::string& text) {
        sqlite3_bind_text(statement_, ++index_, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    void Text(const std::optional<std::string>& text) {
        if (text)
            Text(*text);
        else
            sqlite3_bind_null(statement_, ++index_);
    }
    void Integer(int64_t value) { sqlite3_bind_int64(statement_, ++index_, value); }
    void Integer(const std::optional<int64_t>& value) {
        if (value)
            Integer(*value);
        else
            sqlite3_bind_null(statement_, ++index_);
    }

    int Step() { return sqlite3_step(statement_); }
    // Ready to run again with new parameters, from the first.
    void Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
        index_ = 0;
    }

    std::string ColumnText(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text != nullptr
                   ? std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                   : std::string();
    }
    std::optional<std::string> ColumnOptionalText(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
            return std::nullopt;
        return ColumnText(column);
    }
    std::optional<int64_t> ColumnOptionalInteger(int column) const {
        if (sqlite3_column_type(statement_, column) == SQLITE_NULL)
            return std::nullopt;
        return sqlite3_column_int64(statement_, column);
    }

private:
    sqlite3_stmt* statement_ = nullptr;
    int index_ = 0;
};

struct ServiceRecord::Database {
    sqlite3* db = nullptr;
    int version = 0; // the schema's, once open
    ~Database() { sqlite3_close(db); }
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&&) = delete;
    Database& operator=(Database&&) = delete;

    std::string Reason() const { return sqlite3_errmsg(db); }

    // Statements without parameters (the schema, the pragmas, the transactions).
    bool Run(const char* sql) const {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    bool UserVersion(int& version) const {
        Statement statement(db, "PRAGMA user_version");
        if (!statement.ok() || statement.Step() != SQLITE_ROW)
            return false;
        version = static_cast<int>(statement.ColumnOptionalInteger(0).value_or(0));
        return true;
    }

    // Runs `body` in a transaction that commits when it returns true; else rolls back, with
    // SQLite's reason.
    bool Transaction(const std::function<bool()>& body, std::string& reason) const {
        if (!Run("BEGIN IMMEDIATE")) {
            reason = Reason();
            return false;
        }
        if (body() && Run("COMMIT"))
            return true;
        reason = Reason();
        Run("ROLLBACK");
        return false;
    }
};

// The row of a SELECT of kRoadColumns, from its column `first` on.
RoadRow ReadRoad(const Statement& select, int first = 0);
// Binds a road's fields as the parameters of an INSERT of kRoadColumns (RoadInsertSql), in order.
void BindRoad(Statement& insert, const RoadRow& road);
// Binds an event's fields after its id, from `time` to `bridge_library` in the table's order.
void BindEvent(Statement& insert, const StationEventRow& event);

// The statements of a report's roads and of its counts (RecordReport.cpp), with the filter's
// parameters ?1 to ?4: for the checks that the time_start index serves them.
std::string RoadsBetweenSql();
std::string CountRoadsSql();

// The columns of the roads table in RoadRow's order, for SELECT and INSERT.
inline constexpr const char* kRoadColumns =
    "road_id, command, time_start, time_end, station, host, version, serial, description, "
    "identity, card_type, chip_type, usb_id, firmware, fpga, value, value_before, read_back, "
    "outcome, reason, search_code, ret_code, exit_code, attempts, duration_ms, bridge_library";

// "INSERT INTO roads (kRoadColumns) VALUES (?, ...)", `insert` its first words ("INSERT" or
// "INSERT OR IGNORE").
inline std::string RoadInsertSql(const char* insert) {
    return std::string(insert) + " INTO roads (" + kRoadColumns +
           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
           "?)";
}

} // namespace reflash::record
