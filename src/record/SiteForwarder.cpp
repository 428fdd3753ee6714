#include "record/SiteForwarder.h"

#include "record/SiteDatabase.h"

namespace reflash::record {

namespace {

std::string RoadsWait(int64_t roads) {
    if (roads < 0)
        return "the roads wait";
    return std::to_string(roads) + (roads == 1 ? " road waits" : " roads wait");
}

} // namespace

int64_t ForwardPending(ServiceRecord& local, SiteDatabase& site,
                       const std::string& connectionString, int timeoutSeconds, int batchRows,
                       const std::function<bool()>& enough, std::string& error) {
    int64_t sent = 0;
    bool reopened = false;
    for (;;) {
        std::vector<ServiceRecord::Pending> rows;
        if (!local.PendingRows(batchRows, rows)) {
            error = "the local record: " + local.Error();
            return -1;
        }
        if (rows.empty())
            return sent;
        const bool wasOpen = site.IsOpen();
        if (!wasOpen && !site.Open(connectionString, timeoutSeconds)) {
            error = site.Error();
            return -1;
        }
        int64_t added = 0;
        if (!site.Send(rows, added)) {
            error = site.Error();
            if (!wasOpen || reopened)
                return -1;
            reopened = true;
            continue;
        }
        // Committed at the site: should this fail, the batch is sent again and adds nothing.
        if (!local.Forwarded(rows.back().sequence)) {
            error = "the local record: " + local.Error();
            return -1;
        }
        sent += static_cast<int64_t>(rows.size());
        if (enough())
            return sent;
    }
}

SiteForwarder::SiteForwarder(std::string recordPath, std::string connectionString, Notice notice,
                             Settings settings)
    : recordPath_(std::move(recordPath)), connectionString_(std::move(connectionString)),
      notice_(std::move(notice)), settings_(settings), nudged_(true),
      site_(std::make_unique<SiteDatabase>()), thread_([this] { Loop(); }) {}

SiteForwarder::~SiteForwarder() {
    Finish(std::chrono::milliseconds(0));
}

void SiteForwarder::Nudge() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        nudged_ = true;
    }
    wake_.notify_one();
}

void SiteForwarder::Finish(std::chrono::milliseconds limit) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!finishing_) {
            finishing_ = true;
            deadline_ = std::chrono::steady_clock::now() + limit;
        }
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void SiteForwarder::Loop() {
    for (;;) {
        bool last = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, settings_.retry, [&] { return nudged_ || finishing_; });
            nudged_ = false;
            last = finishing_;
        }
        Try();
        if (last)
            break;
    }
    site_->Close();
}

bool SiteForwarder::PastTheLastTry() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return finishing_ && std::chrono::steady_clock::now() >= deadline_;
}

void SiteForwarder::Try() {
    std::string error;
    if (!local_) {
        local_ = ServiceRecord::Open(recordPath_, error);
        if (!local_) {
            Unreachable("the local record " + recordPath_ + ": " + error);
            return;
        }
    }
    if (ForwardPending(
            *local_, *site_, connectionString_, settings_.timeoutSeconds, settings_.batchRows,
            [this] { return PastTheLastTry(); }, error) < 0)
        Unreachable(error);
    else
        Reached();
}

void SiteForwarder::Unreachable(const std::string& reason) {
    if (reach_ == Reach::Unreachable)
        return;
    reach_ = Reach::Unreachable;
    if (notice_)
        notice_("reflash-cli: the site database cannot be reached (" + reason +
                "); the record is held locally, " +
                RoadsWait(local_ ? local_->PendingRoads() : -1));
}

void SiteForwarder::Reached() {
    if (reach_ == Reach::Unreachable && notice_)
        notice_("reflash-cli: the site database is reached again; the record held locally is "
                "sent");
    reach_ = Reach::Reached;
}

} // namespace reflash::record
