#pragma once
// The site's shared database, reached over ODBC: the same two tables as the local record (roads
// by road_id, station_events by event_id), created when missing, each row added only where the
// site lacks it, so that a batch sent again after a lost acknowledgement adds nothing.
#include "platform/Odbc.h"
#include "record/ServiceRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace reflash::record {

class SiteDatabase {
public:
    // Connects (giving up after `timeoutSeconds`, the statements too) and creates the tables
    // that are missing. False with Error(), the connection closed.
    bool Open(const std::string& connectionString, int timeoutSeconds);
    bool IsOpen() const { return connection_.Connected(); }
    void Close() { connection_.Disconnect(); }

    // The rows in one transaction, each one the site does not hold yet; `added` counts those.
    // False with Error(), nothing kept.
    bool Send(const std::vector<ServiceRecord::Pending>& rows, int64_t& added);

    // The driver's reason, passwords masked.
    const std::string& Error() const { return error_; }

private:
    bool CreateMissingTables();
    bool Fail();

    OdbcConnection connection_;
    std::string keyType_;  // the ids'
    std::string textType_; // every other text's
    std::string error_;
};

} // namespace reflash::record
