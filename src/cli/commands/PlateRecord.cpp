#include "cli/commands/PlateRecord.h"

#include "cli/Version.h"

#include <cstdio>

namespace reflash::cli {

namespace {

const Json* Find(const Json& json, const char* key) {
    if (!json.is_object())
        return nullptr;
    const auto found = json.find(key);
    return found != json.end() && !found->is_null() ? &*found : nullptr;
}

const Json* PlateFind(const Json& json, const char* key) {
    const Json* plate = Find(json, "plate");
    return plate != nullptr ? Find(*plate, key) : nullptr;
}

std::optional<std::string> TextOf(const Json* field) {
    if (field == nullptr || !field->is_string())
        return std::nullopt;
    return field->get<std::string>();
}

std::optional<int64_t> IntegerOf(const Json* field) {
    if (field == nullptr || !field->is_number_integer())
        return std::nullopt;
    return field->get<int64_t>();
}

std::optional<std::string> JsonTextOf(const Json* field) {
    if (field == nullptr)
        return std::nullopt;
    return Compact(*field);
}

// The identity's bytes as hexadecimal text, two digits a byte.
std::optional<std::string> HexOf(const Json* identity) {
    if (identity == nullptr || !identity->is_array())
        return std::nullopt;
    std::string text;
    for (const Json& byte : *identity) {
        if (!byte.is_number_integer())
            return std::nullopt;
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte.get<int>() & 0xFF);
        text += digits;
    }
    return text;
}

} // namespace

record::RoadRow RoadRowOf(const PlateResult& plate, const ResetOptions& options,
                          const LogOrigin& origin) {
    const Json& json = plate.result.json;
    record::RoadRow row;
    row.roadId = plate.roadId;
    row.command = origin.command;
    row.timeStart = UtcTimeText(plate.started);
    row.timeEnd = UtcTimeText(plate.ended);
    row.station = origin.station;
    row.host = origin.host;
    row.version = REFLASH_VERSION;
    row.serial = plate.serial;
    row.description = TextOf(PlateFind(json, "description"));
    row.identity = HexOf(Find(json, "identity"));
    const Json* cardType = PlateFind(json, "card_type");
    row.cardType = cardType != nullptr && cardType->is_number_integer()
                       ? std::optional<std::string>(std::to_string(cardType->get<int64_t>()))
                       : TextOf(cardType);
    row.chipType = IntegerOf(PlateFind(json, "chip_type"));
    row.usbId = TextOf(PlateFind(json, "usb_id"));
    row.firmware = TextOf(PlateFind(json, "firmware"));
    row.fpga = TextOf(PlateFind(json, "fpga"));
    row.value = options.request.value;
    row.valueBefore = IntegerOf(Find(json, "value_before"));
    row.readBack = IntegerOf(Find(json, "read_back"));
    row.outcome = TextOf(Find(json, "outcome"));
    row.reason = TextOf(Find(json, "reason"));
    row.searchCode = IntegerOf(Find(json, "search_code"));
    row.retCode = IntegerOf(Find(json, "ret_code"));
    row.exitCode = plate.result.exitCode;
    row.attempts = JsonTextOf(Find(json, "attempts"));
    row.durationMs = plate.durationMs;
    row.bridgeLibrary = JsonTextOf(&origin.library);
    return row;
}

std::string ReadRecordValues(const std::vector<std::string>& values, RecordPlaces& places) {
    constexpr std::string_view kSite = "odbc:";
    for (const std::string& value : values) {
        if (value.compare(0, kSite.size(), kSite) == 0) {
            if (places.site)
                return "--record names one site database: give odbc: once";
            places.site = value.substr(kSite.size());
            if (places.site->find_first_not_of(" \t") == std::string::npos)
                return "--record odbc: needs a connection string (DSN=NAME, or Driver={...};...)";
        } else {
            if (places.file)
                return "--record names one file: give a FILE once (and odbc:... for a site)";
            places.file = value;
        }
    }
    return {};
}

PlateRecord::PlateRecord(RecordPlaces places, LogOrigin origin, Notice notice)
    : path_(std::move(places.file)), site_(std::move(places.site)), origin_(std::move(origin)),
      notice_(std::move(notice)) {}

record::StationEventRow PlateRecord::Event(const char* event,
                                           std::chrono::system_clock::time_point time) const {
    record::StationEventRow row;
    row.time = UtcTimeText(time);
    row.command = origin_.command;
    row.station = origin_.station;
    row.host = origin_.host;
    row.version = REFLASH_VERSION;
    row.event = event;
    row.library = Compact(origin_.library);
    return row;
}

bool PlateRecord::Failed(const std::string& what, const std::string& reason) {
    error_ = what + " could not be written to " + *path_ + ": " + reason;
    return false;
}

bool PlateRecord::Open() {
    if (!path_)
        return true;
    std::string reason;
    record_ = record::ServiceRecord::Open(*path_, reason);
    if (!record_) {
        error_ = reason;
        return false;
    }
    if (site_)
        forwarder_ = std::make_unique<record::SiteForwarder>(*path_, *site_, notice_);
    return true;
}

bool PlateRecord::Started(const Json& options, std::chrono::system_clock::time_point time) {
    if (!path_)
        return true;
    if (!Open())
        return Failed("the station's start", error_);
    record::StationEventRow row = Event("start", time);
    row.options = Compact(options);
    if (!record_->AddStationEvent(row, forwarder_ != nullptr))
        return Failed("the station's start", record_->Error());
    if (forwarder_)
        forwarder_->Nudge();
    return true;
}

bool PlateRecord::Plate(const PlateResult& plate, const ResetOptions& options) {
    if (!record_)
        return true;
    if (!record_->AddRoad(RoadRowOf(plate, options, origin_), forwarder_ != nullptr))
        return Failed("the record of plate " + plate.serial, record_->Error());
    if (forwarder_)
        forwarder_->Nudge();
    return true;
}

bool PlateRecord::Stopped(const Tally& tally, int exitCode, const std::string& why,
                          std::chrono::system_clock::time_point time) {
    if (!record_)
        return true;
    record::StationEventRow row = Event("stop", time);
    row.summary = Compact(tally.Document());
    row.exitCode = exitCode;
    row.why = why;
    const bool added = record_->AddStationEvent(row, forwarder_ != nullptr);
    Finish();
    return added || Failed("the station's stop", record_->Error());
}

void PlateRecord::Finish() {
    if (!forwarder_)
        return;
    forwarder_->Finish(kSiteLastTry);
    forwarder_.reset();
    const int64_t waiting = record_->PendingRoads();
    if (waiting > 0 && notice_)
        notice_("reflash-cli: " + std::to_string(waiting) +
                (waiting == 1 ? " road waits" : " roads wait") + " for the site database in " +
                *path_ + "; the next run that names it sends " + (waiting == 1 ? "it" : "them"));
}

} // namespace reflash::cli
