#include "cli/commands/RecordTables.h"

#include <string_view>

namespace reflash::cli {

namespace {

std::string Dash(const std::optional<int64_t>& value) {
    return value ? std::to_string(*value) : "-";
}

} // namespace

std::string RoadLine(const record::RoadRow& road, bool withSerial) {
    std::string line = road.timeStart + "  " + road.station + "  " +
                       (withSerial ? road.serial + "  " : std::string()) +
                       road.outcome.value_or("-");
    if (road.reason)
        line += " (" + *road.reason + ")";
    return line + "  value " + Dash(road.value) + ", before " + Dash(road.valueBefore) +
           ", read back " + Dash(road.readBack);
}

namespace {

// RFC 4180's CRLF. Windows' standard output is in text mode: its C library ends each line with
// CR LF itself.
#if defined(_WIN32)
constexpr const char* kCsvLineEnd = "\n";
constexpr const char* kCsvStart = "\xEF\xBB\xBF"; // the BOM spreadsheets there look for
#else
constexpr const char* kCsvLineEnd = "\r\n";
constexpr const char* kCsvStart = "";
#endif

void AppendRow(std::string& text, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            text += ',';
        text += CsvField(fields[i]);
    }
}

} // namespace

Json OrNull(const std::optional<int64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}
Json OrNull(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json RoadDocument(const record::RoadRow& road) {
    Json json;
    json["road_id"] = road.roadId;
    json["time"] = road.timeStart;
    json["time_end"] = road.timeEnd;
    json["command"] = road.command;
    json["station"] = road.station;
    json["outcome"] = OrNull(road.outcome);
    json["reason"] = OrNull(road.reason);
    json["value"] = OrNull(road.value);
    json["value_before"] = OrNull(road.valueBefore);
    json["read_back"] = OrNull(road.readBack);
    return json;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

std::string CsvText(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}
std::string CsvText(const std::optional<int64_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

std::string CsvTable(const std::vector<std::string>& header,
                     const std::vector<std::vector<std::string>>& rows) {
    std::string text = kCsvStart;
    AppendRow(text, header);
    for (const std::vector<std::string>& row : rows) {
        text += kCsvLineEnd;
        AppendRow(text, row);
    }
    // The printer ends the last line with its line feed.
    return kCsvLineEnd == std::string_view("\r\n") ? text + "\r" : text;
}

} // namespace reflash::cli
