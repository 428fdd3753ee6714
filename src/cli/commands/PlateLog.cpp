#include "cli/commands/PlateLog.h"

#include "cli/Version.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <cstdio>
#include <ctime>
#include <random>

namespace reflash::cli {

namespace {

// The system's reason as UTF-8 (Windows gives it in its 8-bit code page).
std::string Utf8Reason(const std::string& reason) {
    return IsUtf8(reason) ? reason : Cp1252ToUtf8(reason);
}

// A field of the plate's result, null when the result has none.
Json Field(const Json& json, const char* key) {
    const auto found = json.find(key);
    return found != json.end() ? *found : Json(nullptr);
}

// A field of the plate's document, null when there is none.
Json PlateField(const Json& json, const char* key) {
    const auto plate = json.find("plate");
    return plate != json.end() && plate->is_object() ? Field(*plate, key) : Json(nullptr);
}

} // namespace

std::string UtcTimeText(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms));
    return text;
}

std::string NewRoadId() {
    // Seeded once from the system's entropy; the ids only need to differ, not to be secret.
    static std::mt19937_64 generator{[] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }()};
    uint64_t high = generator();
    uint64_t low = generator();
    high = (high & ~0xF000ULL) | 0x4000ULL;               // version 4
    low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48); // RFC 4122 variant
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

PlateLog::PlateLog(std::optional<std::string> path, LogOrigin origin)
    : path_(std::move(path)), origin_(std::move(origin)) {}

Json PlateLog::Line(const char* event, const std::string& time) const {
    Json line;
    line["event"] = event;
    line["command"] = origin_.command;
    line["time"] = time;
    line["station"] = origin_.station;
    line["host"] = origin_.host;
    line["version"] = REFLASH_VERSION;
    return line;
}

bool PlateLog::Started(const Json& options, std::chrono::system_clock::time_point time) {
    Json line = Line("start", UtcTimeText(time));
    line["options"] = options;
    line["bridge_library"] = origin_.library;
    return Append(line, "the station's start");
}

bool PlateLog::Plate(const PlateResult& plate, const ResetOptions& options) {
    const Json& json = plate.result.json;
    Json line = Line("plate", UtcTimeText(plate.started));
    line["time_end"] = UtcTimeText(plate.ended);
    line["road_id"] = plate.roadId;
    line["serial"] = plate.serial;
    line["description"] = PlateField(json, "description");
    line["identity"] = Field(json, "identity");
    line["card_type"] = PlateField(json, "card_type");
    line["chip_type"] = PlateField(json, "chip_type");
    line["usb_id"] = PlateField(json, "usb_id");
    line["firmware"] = PlateField(json, "firmware");
    line["fpga"] = PlateField(json, "fpga");
    line["value"] = options.request.value;
    line["value_before"] = Field(json, "value_before");
    line["read_back"] = Field(json, "read_back");
    line["outcome"] = Field(json, "outcome");
    line["reason"] = Field(json, "reason");
    line["search_code"] = Field(json, "search_code");
    line["ret_code"] = Field(json, "ret_code");
    line["exit_code"] = plate.result.exitCode;
    line["attempts"] = Field(json, "attempts");
    line["duration_ms"] = plate.durationMs;
    line["bridge_library"] = origin_.library;
    return Append(line, "the record of plate " + plate.serial);
}

bool PlateLog::Stopped(const Tally& tally, int exitCode, const std::string& why,
                       std::chrono::system_clock::time_point time) {
    Json line = Line("stop", UtcTimeText(time));
    line["summary"] = tally.Document();
    line["exit_code"] = exitCode;
    line["why"] = why;
    return Append(line, "the station's stop");
}

bool PlateLog::Append(const Json& line, const std::string& what) {
    if (!path_)
        return true;
    const AppendResult appended = AppendRecord(*path_, Compact(line) + "\n");
    if (appended.outcome == AppendResult::Appended)
        return true;
    error_ = what + " could not be written to " + *path_ + ": " + Utf8Reason(appended.reason);
    return false;
}

} // namespace reflash::cli
