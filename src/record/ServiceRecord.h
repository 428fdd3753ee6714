#pragma once
// The service record: every plate's road and every station's start and stop, in an SQLite file
// that the service line keeps. One transaction per row, committed (and synced) before the line
// that reports it is printed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reflash::record {

// One road, as the record holds it. Times are UTC ISO 8601 to the millisecond; the JSON fields
// are JSON texts; what the road's result lacks is empty.
struct RoadRow {
    std::string roadId; // a UUID, the primary key
    std::string command;
    std::string timeStart;
    std::string timeEnd;
    std::string station;
    std::string host;
    std::string version;
    std::string serial; // UTF-8, as typed or read
    std::optional<std::string> description;
    std::optional<std::string> identity; // lower-case hexadecimal, two digits a byte
    std::optional<std::string> cardType;
    std::optional<int64_t> chipType;
    std::optional<std::string> usbId;
    std::optional<std::string> firmware;
    std::optional<std::string> fpga;
    std::optional<int64_t> value;
    std::optional<int64_t> valueBefore;
    std::optional<int64_t> readBack;
    std::optional<std::string> outcome;
    std::optional<std::string> reason;
    std::optional<int64_t> searchCode;
    std::optional<int64_t> retCode;
    int64_t exitCode = 0;
    std::optional<std::string> attempts; // JSON
    int64_t durationMs = 0;
    std::optional<std::string> bridgeLibrary; // JSON
};

// A station's (or a run's) start or stop.
struct StationEventRow {
    std::string eventId; // a random id, what the site knows it by; given when the row is added
    std::string time;
    std::string command;
    std::string station;
    std::string host;
    std::string version;
    std::string event;                  // "start" or "stop"
    std::optional<std::string> options; // JSON, at the start
    std::optional<std::string> summary; // JSON, at the stop
    std::optional<int64_t> exitCode;    // at the stop
    std::optional<std::string> why;     // at the stop
    std::optional<std::string> library; // JSON, the bridge library in use
};

class ServiceRecord {
public:
    // The schema's version that this program writes; PRAGMA user_version holds a file's.
    static constexpr int kSchemaVersion = 2;

    ~ServiceRecord();
    ServiceRecord(const ServiceRecord&) = delete;
    ServiceRecord& operator=(const ServiceRecord&) = delete;
    ServiceRecord(ServiceRecord&&) noexcept;
    ServiceRecord& operator=(ServiceRecord&&) noexcept;

    // Opens the file, creating it when missing (not its folder), and brings its schema up to the
    // current version. Null, with `error` saying why, when it cannot; a file of a later version
    // than this program knows is refused.
    static std::unique_ptr<ServiceRecord> Open(const std::string& path, std::string& error);
    // Opens an existing file for reading only; no migration, refused when it is of a version
    // this program does not read (none, or a later one).
    static std::unique_ptr<ServiceRecord> OpenForReading(const std::string& path,
                                                         std::string& error);

    // Each commits its row in a transaction of its own; false, with Error(), when it could not.
    // With `forward` the row waits for the site database too, in the same transaction.
    bool AddRoad(const RoadRow& road, bool forward = false);
    bool AddStationEvent(const StationEventRow& event, bool forward = false);

    // How many roads wait for the site database; -1, with Error(), when it cannot be read.
    int64_t PendingRoads();

    // A row that waits for the site: a road or a station's event, in the order they were kept.
    struct Pending {
        int64_t sequence = 0;
        std::optional<RoadRow> road;
        std::optional<StationEventRow> event;
    };
    // The oldest waiting rows, at most `limit`.
    bool PendingRows(int limit, std::vector<Pending>& rows);
    // The site holds every waiting row up to `sequence`: they wait no more.
    bool Forwarded(int64_t sequence);

    // The roads of this serial number, oldest first.
    bool Roads(const std::string& serial, std::vector<RoadRow>& roads);

    const std::string& Error() const { return error_; }

private:
    struct Database;
    explicit ServiceRecord(std::unique_ptr<Database> database);

    std::unique_ptr<Database> database_;
    std::string error_;
};

} // namespace reflash::record
