// reflash-cli record: the service record's own tasks; import loads station logs into it.
#include "cli/commands/RecordCommand.h"
#include "cli/CommandLine.h"
#include "cli/Printer.h"
#include "platform/FileSystem.h"
#include "record/RecordPlace.h"
#include "record/ServiceRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace reflash::cli {

namespace {

// A log line longer than this is no line the station wrote: refused, and not held in memory.
constexpr size_t kMaxLine = 1 << 20;
// The refused lines a file's result names; the rest are counted.
constexpr size_t kNamedRefusals = 20;

// The fields of one log line, read as the record holds them; the first fault says why the line
// is not one.
class LineFields {
public:
    explicit LineFields(const Json& line) : line_(line) {}

    const std::string& Fault() const { return fault_; }

    std::string Text(const char* key) {
        const Json* field = Find(key);
        if (field == nullptr || !field->is_string())
            return Refuse(key, "is missing or not a text"), std::string();
        return field->get<std::string>();
    }
    std::optional<std::string> OptionalText(const char* key) {
        const Json* field = Find(key);
        if (field == nullptr || field->is_null())
            return std::nullopt;
        if (!field->is_string())
            return Refuse(key, "is neither a text nor null"), std::nullopt;
        return field->get<std::string>();
    }
    std::optional<int64_t> OptionalInteger(const char* key) {
        const Json* field = Find(key);
        if (field == nullptr || field->is_null())
            return std::nullopt;
        if (!field->is_number_integer())
            return Refuse(key, "is neither a whole number nor null"), std::nullopt;
        return field->get<int64_t>();
    }
    int64_t Integer(const char* key) {
        const Json* field = Find(key);
        if (field == nullptr || !field->is_number_integer())
            return Refuse(key, "is missing or not a whole number"), 0;
        return field->get<int64_t>();
    }
    // A JSON field as its compact text, as the record keeps the structured ones.
    std::optional<std::string> JsonText(const char* key) {
        const Json* field = Find(key);
        if (field == nullptr || field->is_null())
            return std::nullopt;
        return Compact(*field);
    }
    // The identity's bytes as the record holds them: hexadecimal, two digits a byte.
    std::optional<std::string> Identity() {
        const Json* field = Find("identity");
        if (field == nullptr || field->is_null())
            return std::nullopt;
        std::string text;
        if (field->is_array()) {
            for (const Json& byte : *field) {
                if (!byte.is_number_integer() || byte.get<int64_t>() < 0 ||
                    byte.get<int64_t>() > 255)
                    return Refuse("identity", "holds something that is not a byte"), std::nullopt;
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02x", byte.get<int>());
                text += digits;
            }
            return text;
        }
        return Refuse("identity", "is neither a list of bytes nor null"), std::nullopt;
    }
    // The card type as the record holds it, a text: a number is written in decimal.
    std::optional<std::string> CardType() {
        const Json* field = Find("card_type");
        if (field != nullptr && field->is_number_integer())
            return std::to_string(field->get<int64_t>());
        return OptionalText("card_type");
    }
    // A time as the log writes it: "2027-01-02T15:04:05.123Z"; the report's ranges compare them
    // as texts.
    std::string Time(const char* key) {
        std::string time = Text(key);
        static constexpr const char* kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
        bool shaped = time.size() == std::strlen(kShape);
        for (size_t i = 0; shaped && i < time.size(); ++i)
            shaped = kShape[i] == 'd' ? time[i] >= '0' && time[i] <= '9' : time[i] == kShape[i];
        if (!shaped && fault_.empty())
            Refuse(key, "is not a UTC time to the millisecond (2027-01-02T15:04:05.123Z)");
        return time;
    }

    void Refuse(const std::string& key, const std::string& why) {
        if (fault_.empty())
            fault_ = key + " " + why;
    }

private:
    const Json* Find(const char* key) const {
        const auto found = line_.find(key);
        return found != line_.end() ? &*found : nullptr;
    }

    const Json& line_;
    std::string fault_;
};

// What a log line holds for the record.
struct LogRow {
    std::optional<record::RoadRow> road;
    std::optional<record::StationEventRow> event;
};

// A log line as the record's row; empty, with `fault`, when it is none.
LogRow RowOf(const std::string& text, std::string& fault) {
    const Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded()) {
        fault = "not JSON";
        return {};
    }
    if (!line.is_object()) {
        fault = "not a log line (a JSON object)";
        return {};
    }
    LineFields fields(line);
    const std::string event = fields.Text("event");
    const std::string command = fields.Text("command");
    if (fields.Fault().empty() && event != "start" && event != "plate" && event != "stop")
        fields.Refuse("event", "is none of start, plate, stop");
    if (fields.Fault().empty() && command != "station" && command != "reset")
        fields.Refuse("command", "is neither station nor reset");
    LogRow row;
    if (event == "plate") {
        record::RoadRow road;
        road.command = command;
        road.timeStart = fields.Time("time");
        road.timeEnd = fields.Time("time_end");
        road.roadId = fields.Text("road_id");
        if (fields.Fault().empty() && road.roadId.empty())
            fields.Refuse("road_id", "is empty");
        road.station = fields.Text("station");
        road.host = fields.Text("host");
        road.version = fields.Text("version");
        road.serial = fields.Text("serial");
        road.description = fields.OptionalText("description");
        road.identity = fields.Identity();
        road.cardType = fields.CardType();
        road.chipType = fields.OptionalInteger("chip_type");
        road.usbId = fields.OptionalText("usb_id");
        road.firmware = fields.OptionalText("firmware");
        road.fpga = fields.OptionalText("fpga");
        road.value = fields.OptionalInteger("value");
        road.valueBefore = fields.OptionalInteger("value_before");
        road.readBack = fields.OptionalInteger("read_back");
        road.outcome = fields.OptionalText("outcome");
        if (road.outcome && *road.outcome != "ok" && *road.outcome != "failed" &&
            *road.outcome != "skipped" && *road.outcome != "interrupted")
            fields.Refuse("outcome", "is none of ok, failed, skipped, interrupted");
        road.reason = fields.OptionalText("reason");
        road.searchCode = fields.OptionalInteger("search_code");
        road.retCode = fields.OptionalInteger("ret_code");
        road.exitCode = fields.Integer("exit_code");
        road.attempts = fields.JsonText("attempts");
        road.durationMs = fields.Integer("duration_ms");
        road.bridgeLibrary = fields.JsonText("bridge_library");
        row.road = std::move(road);
    } else {
        record::StationEventRow station;
        station.event = event;
        station.command = command;
        station.time = fields.Time("time");
        station.station = fields.Text("station");
        station.host = fields.Text("host");
        station.version = fields.Text("version");
        station.options = fields.JsonText("options");
        station.summary = fields.JsonText("summary");
        station.exitCode = fields.OptionalInteger("exit_code");
        station.why = fields.OptionalText("why");
        station.library = fields.JsonText("bridge_library");
        row.event = std::move(station);
    }
    if (!fields.Fault().empty()) {
        fault = fields.Fault();
        return {};
    }
    return row;
}

// One log's lines, each handed to `line` with its number; a line too long for one the station
// writes is handed over empty with `tooLong`.
bool ReadLines(
    const std::string& path, std::string& reason,
    const std::function<bool(size_t number, const std::string& text, bool tooLong)>& line) {
    std::FILE* file = OpenFile(path, "rb");
    if (file == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    std::string text;
    bool tooLong = false;
    size_t number = 0;
    char buffer[65536];
    bool going = true;
    size_t read = 0;
    while (going && (read = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        for (size_t i = 0; going && i < read; ++i) {
            if (buffer[i] != '\n') {
                if (text.size() < kMaxLine)
                    text += buffer[i];
                else
                    tooLong = true;
                continue;
            }
            going = line(++number, text, tooLong);
            text.clear();
            tooLong = false;
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        reason = "it could not be read to its end";
        return false;
    }
    if (going && (!text.empty() || tooLong))
        line(++number, text, tooLong);
    return true;
}

struct FileImport {
    std::string file;
    bool imported = false;
    record::ServiceRecord::ImportCounts counts;
    size_t refused = 0;
    Json refusals = Json::array(); // the first ones: line and reason
    std::string error;
};

// A log line's text as the station wrote it: without a byte order mark an editor left at the
// file's start, or the CR of a line end made on Windows.
std::string Trimmed(size_t number, std::string text) {
    if (number == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// Adds one log line to the import, or counts it refused; false when the record refused its row.
bool AddLine(record::ServiceRecord::Importer& importer, FileImport& file, const Printer& printer,
             size_t number, const std::string& text, bool tooLong) {
    if (text.empty() && !tooLong)
        return true; // a blank line: nothing to record
    std::string fault = "longer than " + std::to_string(kMaxLine) + " bytes";
    const LogRow row = tooLong ? LogRow{} : RowOf(text, fault);
    if (row.road)
        return importer.Road(*row.road);
    if (row.event)
        return importer.Event(*row.event);
    ++file.refused;
    if (file.refusals.size() < kNamedRefusals) {
        file.refusals.push_back({{"line", number}, {"reason", fault}});
        printer.Err(file.file + ":" + std::to_string(number) + ": " + fault + ": line skipped");
    }
    return true;
}

FileImport ImportFile(record::ServiceRecord& kept, const std::string& path, const Printer& printer,
                      int& exitCode) {
    FileImport file;
    file.file = path;
    std::string reason;
    bool readable = true;
    bool written = true;
    const bool committed = kept.Import(
        [&](record::ServiceRecord::Importer& importer) {
            readable = ReadLines(path, reason, [&](size_t number, std::string text, bool tooLong) {
                written = AddLine(importer, file, printer, number, Trimmed(number, std::move(text)),
                                  tooLong);
                return written;
            });
            return readable && written;
        },
        file.counts);
    if (!readable) {
        file.error = "the log " + path + " cannot be read: " + reason;
        exitCode = std::max(exitCode, static_cast<int>(exit_code::kSomeFailed));
    } else if (!committed) {
        file.error = "the log " + path + " could not be written to the record: " + kept.Error();
        exitCode = exit_code::kRecordFailed;
    } else {
        file.imported = true;
        if (file.refused > 0 && exitCode == exit_code::kDone)
            exitCode = exit_code::kSomeFailed;
    }
    if (file.refused > file.refusals.size())
        printer.Err(path + ": " + std::to_string(file.refused - file.refusals.size()) +
                    " more lines skipped");
    return file;
}

Json FileDocument(const FileImport& file) {
    Json json;
    json["file"] = file.file;
    json["imported"] = file.imported;
    json["roads_added"] = file.counts.roadsAdded;
    json["roads_there"] = file.counts.roadsThere;
    json["events_added"] = file.counts.eventsAdded;
    json["events_there"] = file.counts.eventsThere;
    json["lines_refused"] = file.refused;
    json["refused"] = file.refusals;
    if (!file.error.empty())
        json["error"] = file.error;
    return json;
}

// "12 roads added, 3 already there, 2 events added, 0 lines refused".
std::string CountsText(const Json& counts) {
    return std::to_string(counts["roads_added"].get<int64_t>()) + " roads added, " +
           std::to_string(counts["roads_there"].get<int64_t>()) + " already there, " +
           std::to_string(counts["events_added"].get<int64_t>()) + " events added, " +
           std::to_string(counts["lines_refused"].get<int64_t>()) + " lines refused";
}

Json ImportDocument(const std::optional<std::string>& record) {
    Json json = CommandDocument("record import");
    json["record"] = record ? Json(*record) : Json(nullptr);
    json["files"] = Json::array();
    json["summary"] = {{"files", 0},        {"roads_added", 0},  {"roads_there", 0},
                       {"events_added", 0}, {"events_there", 0}, {"lines_refused", 0}};
    return json;
}

class RecordCommand final : public Command {
public:
    const char* Name() const override { return "record"; }
    bool UsesBridge() const override { return false; }

    void Register(CLI::App& program) override {
        CLI::App& record = AddSubcommand(program, "The service record's own tasks");
        record.require_subcommand(1, 1);
        import_ = record.add_subcommand(
            "import", "Load station logs (station --log, reset --log) into the service record");
        import_->footer(CommonFooter());
        recordOption_ = import_
                            ->add_option("--record", record_,
                                         "Write into the service record in FILE, created when "
                                         "missing (default the per-user record)")
                            ->option_text("FILE")
                            ->check(NotAnOption(program))
                            ->check(NotEmpty("the record file's name"));
        import_->add_option("logs", logs_, "The logs to load, JSON lines")
            ->required()
            ->check(NotEmpty("the log file's name"));
    }

    CommandResult Run(CommandEnvironment& environment) override {
        ImportOptions options;
        options.logs = logs_;
        if (recordOption_->count() > 0) {
            options.record = record_;
        } else {
            std::string error;
            options.record = record::DefaultRecordPath(error);
            if (!options.record) {
                CommandResult result;
                result.json = ImportDocument(std::nullopt);
                return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                                       "the service record has no place: " + error));
            }
        }
        return RunImport(options, environment.printer);
    }

private:
    CLI::App* import_ = nullptr;
    std::string record_;
    CLI::Option* recordOption_ = nullptr;
    std::vector<std::string> logs_;
};

} // namespace

CommandResult RunImport(const ImportOptions& options, const Printer& printer) {
    CommandResult result;
    result.json = ImportDocument(options.record);
    std::string error;
    const auto kept = record::ServiceRecord::Open(options.record.value_or(""), error);
    if (!kept)
        return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                               "the service record " + options.record.value_or("") +
                                   " cannot be opened: " + error));
    int exitCode = exit_code::kDone;
    std::vector<std::string> errors;
    Json& summary = result.json["summary"];
    for (const std::string& log : options.logs) {
        const FileImport file = ImportFile(*kept, log, printer, exitCode);
        const Json document = FileDocument(file);
        result.json["files"].push_back(document);
        if (printer.Format() == OutputFormat::JsonLines) {
            Json line = document;
            line["command"] = "record import";
            printer.Result("", line);
        }
        summary["files"] = summary["files"].get<int64_t>() + 1;
        for (const char* key :
             {"roads_added", "roads_there", "events_added", "events_there", "lines_refused"})
            summary[key] = summary[key].get<int64_t>() + document[key].get<int64_t>();
        result.text += (result.text.empty() ? "" : "\n") + log + ": " +
                       (file.imported ? CountsText(document) : "not imported");
        if (!file.error.empty())
            errors.push_back(file.error);
    }
    result.text +=
        "\nall " + std::to_string(options.logs.size()) + " files: " + CountsText(summary);
    if (exitCode == exit_code::kDone)
        return Documented(std::move(result));
    std::string message;
    for (const std::string& each : errors)
        message += (message.empty() ? "" : "; ") + each;
    if (message.empty())
        message = std::to_string(summary["lines_refused"].get<int64_t>()) +
                  " lines were not log lines and were skipped";
    return Documented(Fail(std::move(result), exitCode, message));
}

std::unique_ptr<Command> MakeRecordCommand() {
    return std::make_unique<RecordCommand>();
}

} // namespace reflash::cli
