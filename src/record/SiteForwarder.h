#pragma once
// Store and forward: the rows that wait in the local record go to the site database from a
// thread of their own, with its own SQLite and ODBC connections, so that a site that is slow or
// down never holds up a plate. Oldest first, in batches, each batch one transaction at the site
// and taken off the waiting list only after the site's commit.
#include "record/ServiceRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace reflash::record {

// The local record's waiting rows, batch after batch until none waits or `enough` says so after
// a batch, through `site` (opened on `connectionString` when it is not; a connection that fails
// is opened again once, as the server may have restarted since). The count of rows sent; -1
// with `error` when the site or the record failed (what was sent before stays sent).
class SiteDatabase;
int64_t ForwardPending(ServiceRecord& local, SiteDatabase& site,
                       const std::string& connectionString, int timeoutSeconds, int batchRows,
                       const std::function<bool()>& enough, std::string& error);

class SiteForwarder {
public:
    // A line for the operator: called from the forwarder's thread.
    using Notice = std::function<void(const std::string&)>;

    struct Settings {
        int batchRows = 500;
        int timeoutSeconds = 5;                 // to connect, and for each statement
        std::chrono::milliseconds retry{30000}; // a try now and then while rows wait
    };

    // Starts the thread, which tries at once.
    SiteForwarder(std::string recordPath, std::string connectionString, Notice notice,
                  Settings settings);
    SiteForwarder(std::string recordPath, std::string connectionString, Notice notice)
        : SiteForwarder(std::move(recordPath), std::move(connectionString), std::move(notice),
                        Settings{}) {}
    // Finish(0) when it was not called.
    ~SiteForwarder();
    SiteForwarder(const SiteForwarder&) = delete;
    SiteForwarder& operator=(const SiteForwarder&) = delete;

    // A new row waits: try now.
    void Nudge();
    // The last try, sending until none waits or `limit` has passed (a statement under way ends
    // first, within the timeouts), and the thread's end.
    void Finish(std::chrono::milliseconds limit);

private:
    void Loop();
    void Try();
    bool PastTheLastTry();
    void Unreachable(const std::string& reason);
    void Reached();

    const std::string recordPath_;
    const std::string connectionString_;
    const Notice notice_;
    const Settings settings_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool nudged_ = false;
    bool finishing_ = false;
    std::chrono::steady_clock::time_point deadline_;

    // The thread's own.
    std::unique_ptr<ServiceRecord> local_;
    std::unique_ptr<SiteDatabase> site_;
    enum class Reach { Unknown, Reached, Unreachable } reach_ = Reach::Unknown;

    std::thread thread_; // last: started once the rest is in place
};

} // namespace reflash::record
