// reflash-cli history: a plate's roads from the service record, oldest first.
#include "cli/commands/HistoryCommand.h"
#include "cli/CommandLine.h"
#include "cli/Printer.h"
#include "cli/commands/RecordTables.h"
#include "record/RecordPlace.h"
#include "record/ServiceRecord.h"

namespace reflash::cli {

namespace {

std::string Csv(const std::vector<record::RoadRow>& roads) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(roads.size());
    for (const record::RoadRow& road : roads)
        rows.push_back({road.timeStart, road.station, CsvText(road.outcome), CsvText(road.reason),
                        CsvText(road.value), CsvText(road.valueBefore), CsvText(road.readBack),
                        road.roadId});
    return CsvTable(
        {"time", "station", "outcome", "reason", "value", "value_before", "read_back", "road_id"},
        rows);
}

class HistoryCommand final : public Command {
public:
    const char* Name() const override { return "history"; }
    bool UsesBridge() const override { return false; }

    void Register(CLI::App& program) override {
        CLI::App& history =
            AddSubcommand(program, "List a plate's roads from the service record, oldest first");
        history.add_option("serial", serial_, "The plate's bridge serial number")
            ->required()
            ->check(NotEmpty("the serial number"));
        recordOption_ = history
                            .add_option("--record", record_,
                                        "Read the service record in FILE (default the per-user "
                                        "record)")
                            ->option_text("FILE")
                            ->check(NotAnOption(program))
                            ->check(NotEmpty("the record file's name"));
        history.add_flag("--csv", csv_, "Write the roads as CSV (RFC 4180) with a header row");
    }

    std::string Check(const CommonOptions& common) override {
        if (csv_ && (common.json || common.jsonLines))
            return "--csv and --json or --json-lines: choose one";
        return {};
    }

    CommandResult Run(CommandEnvironment& environment) override {
        HistoryOptions options;
        options.serial = serial_;
        options.csv = csv_;
        if (recordOption_->count() > 0) {
            options.record = record_;
        } else {
            std::string error;
            options.record = record::DefaultRecordPath(error);
            if (!options.record) {
                CommandResult result;
                result.json = CommandDocument("history");
                result.json["serial"] = serial_;
                result.json["roads"] = Json::array();
                result.json["summary"] = {{"roads", 0}};
                return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                                       "the service record has no place: " + error));
            }
        }
        return RunHistory(options, environment.printer);
    }

private:
    std::string serial_;
    std::string record_;
    CLI::Option* recordOption_ = nullptr;
    bool csv_ = false;
};

} // namespace

CommandResult RunHistory(const HistoryOptions& options, const Printer& printer) {
    CommandResult result;
    result.json = CommandDocument("history");
    result.json["serial"] = options.serial;
    result.json["roads"] = Json::array();
    result.json["summary"] = {{"roads", 0}};
    std::string error;
    const auto kept = record::ServiceRecord::OpenForReading(options.record.value_or(""), error);
    std::vector<record::RoadRow> roads;
    if (!kept || !kept->Roads(options.serial, roads))
        return Documented(Fail(std::move(result), exit_code::kRecordFailed,
                               "the service record " + options.record.value_or("") +
                                   " cannot be read: " + (kept ? kept->Error() : error)));
    for (const record::RoadRow& road : roads) {
        const Json document = RoadDocument(road);
        result.json["roads"].push_back(document);
        if (printer.Format() == OutputFormat::JsonLines) {
            Json line = document;
            line["command"] = "history";
            line["serial"] = road.serial;
            printer.Result("", line);
        }
    }
    result.json["summary"]["roads"] = roads.size();
    if (options.csv) {
        result.text = Csv(roads);
    } else {
        for (const record::RoadRow& road : roads)
            result.text += (result.text.empty() ? "" : "\n") + RoadLine(road, /*withSerial=*/false);
        if (roads.empty())
            result.text = "no road of plate " + options.serial + " in the record";
    }
    return Documented(std::move(result));
}

std::unique_ptr<Command> MakeHistoryCommand() {
    return std::make_unique<HistoryCommand>();
}

} // namespace reflash::cli
