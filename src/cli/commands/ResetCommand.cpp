// reflash-cli reset: cell 16 of one plate (the window's road), of several plates in turn
// (--all, --serial more than once), or read without writing (--dry-run).
#include "app/BusCensus.h"
#include "cli/CommandLine.h"
#include "cli/Documents.h"
#include "cli/commands/PlateJobs.h"
#include "cli/commands/PlateRecord.h"
#include "cli/commands/PlateReset.h"
#include "cli/commands/ResetSeveral.h"
#include "cli/commands/SeveralPlatesRun.h"
#include "cli/commands/StationCommand.h"
#include "platform/ExecutablePath.h"
#include "record/RecordPlace.h"

#include <chrono>
#include <set>

namespace reflash::cli {

namespace {

// A single reset that did not start because its record has no place or cannot be opened: exit
// 11, the document a reset's result has.
CommandResult RecordRefused(const ResetOptions& options, const std::string& error) {
    CommandResult refused;
    refused.json = CommandDocument("reset");
    refused.json["value"] = options.request.value;
    refused.json["serial"] = TypedOrNull(options.serial);
    refused.json["verify"] = options.request.verify;
    refused.json["dry_run"] = false;
    refused = WithOutcome(Documented(Fail(std::move(refused), exit_code::kRecordFailed, error)));
    refused.json["attempts"] = Json::array({AttemptDocument(refused)});
    return refused;
}

// One plate's road with its record: the record opened before anything is sent (a record that
// cannot be opened resets nothing), the road's row committed before its result is printed. A
// single reset keeps no start and stop rows: its road's row names the command, the time, the
// station and the library already, and there is no tally to keep.
CommandResult RecordedReset(const ResetOptions& options, const RecordPlaces& places,
                            PlateRunner& runner, const Printer& printer) {
    PlateRecord record(places, RunOrigin("reset", std::nullopt, printer),
                       [&printer](const std::string& line) { printer.Err(line); });
    if (!record.Open())
        return RecordRefused(options, "the service record " + places.file.value_or("") +
                                          " could not be opened: " + record.Error() +
                                          "; nothing was reset");
    PlateResult plate;
    plate.roadId = NewRoadId();
    plate.started = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    plate.result = runner.Run([&] { return RunReset(options, runner.Context()); });
    plate.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    plate.ended = std::chrono::system_clock::now();
    plate.outcome = OutcomeOf(plate.result.exitCode, ReasonOf(plate.result));
    // The serial the plate answered with; else the one asked, else none.
    const Json& found = plate.result.json.contains("plate") ? plate.result.json["plate"] : Json();
    plate.serial = found.is_object() && found.contains("serial") && found["serial"].is_string()
                       ? found["serial"].get<std::string>()
                       : options.serial.value_or("");
    const bool recorded = record.Plate(plate, options);
    record.Finish();
    if (!recorded) {
        plate.result.exitCode = exit_code::kRecordFailed;
        plate.result.error = record.Error() + "; the plate's road ended, its record is lost";
        plate.result.json["reason"] = "record_failed";
        plate.result = WithOutcome(Documented(std::move(plate.result)));
    }
    return plate.result;
}

class ResetCommand final : public Command {
public:
    const char* Name() const override { return "reset"; }

    void Register(CLI::App& program) override {
        CLI::App& reset =
            AddSubcommand(program, "Write a value into EEPROM cell 16, as the window's \"Raz \"");
        reset.add_option("--value", options_.request.value, "The value, 0 to 10 (default 3)")
            ->option_text("N")
            ->transform(Decimal(0, 10));
        reset
            .add_option("--serial", serials_,
                        "Take the plate whose bridge serial number is S; given more than once, "
                        "each of those plates in turn")
            ->option_text("S")
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->check(NotAnOption(program));
        reset.add_flag("--all", all_,
                       "Every plate of card type 88 on the bus, in the list's order");
        reset.add_flag("--verify", options_.request.verify,
                       "Read cell 16 back before closing the plate; a difference fails");
        reset.add_flag("--dry-run", options_.dryRun,
                       "Find and identify the plate and read cell 16, without writing");
        logOption_ = reset
                         .add_option("--log", logPath_,
                                     "With --all or several --serial: append a JSON line per "
                                     "plate to FILE (created if missing)")
                         ->option_text("FILE")
                         ->check(NotAnOption(program))
                         ->check(NotEmpty("the log file's name"));
        jobsOption_ =
            reset
                .add_option("--jobs", jobs_,
                            "With --all or several --serial: take up to N plates at once, each "
                            "in a program of its own; 0: every plate found at once (at most " +
                                std::to_string(kMaxJobs) + "); default 1, one after another")
                ->option_text("N")
                ->transform(Decimal(0, static_cast<long>(kMaxJobs)));
        recordOption_ = reset
                            .add_option("--record", recordValues_,
                                        "Keep the road's service record in FILE (SQLite, created "
                                        "if missing); odbc:CONNECTION sends it on to the site "
                                        "database too, through FILE or the per-user record")
                            ->option_text("FILE|odbc:CONNECTION")
                            ->expected(1)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                            ->check(NotAnOption(program))
                            ->check(NotEmpty("the record file's name"));
    }

    std::string Check(const CommonOptions&) override {
        if (options_.dryRun && options_.request.verify)
            return "--dry-run writes nothing, so there is nothing to --verify";
        if (all_ && !serials_.empty())
            return "--all takes every plate: give it no --serial";
        if (SeveralPlates() && options_.dryRun)
            return "--dry-run takes one plate";
        if (jobsOption_->count() > 0 && !SeveralPlates())
            return "--jobs takes several plates at once: give --all or --serial more than once";
        if (logOption_->count() > 0) {
            if (!SeveralPlates())
                return "--log records a run over several plates: give --all or --serial more "
                       "than once";
            std::string reason;
            if (!CheckLogFile(logPath_, reason))
                return reason;
            log_ = logPath_;
        }
        if (recordOption_->count() > 0) {
            if (options_.dryRun)
                return "--dry-run writes nothing, so there is no road to --record";
            if (std::string refusal = ReadRecordValues(recordValues_, places_); !refusal.empty())
                return refusal;
            // A site alone goes through the per-user record.
            if (!places_.file)
                places_.file = record::DefaultRecordPath(placeError_);
        }
        // Each plate once: a serial given twice would be written twice.
        std::set<std::string> asked;
        for (const std::string& serial : serials_)
            if (!asked.insert(PlateSerial(serial)).second)
                return "--serial " + serial + " is given twice: each plate is reset once";
        if (serials_.size() == 1) {
            options_.serial = serials_.front();
            options_.request.serial = PlateSerial(serials_.front());
        }
        return {};
    }

    bool SeveralPlates() const override { return all_ || serials_.size() > 1; }
    std::string TraceSerial() const override { return options_.serial.value_or(""); }

    CommandResult Run(CommandEnvironment& environment) override {
        PlateRunner& runner = environment.runner;
        if (recordOption_->count() > 0 && !places_.file) {
            const std::string error = "the service record has no place: " + placeError_ +
                                      " (give --record FILE as well); nothing was reset";
            return SeveralPlates() ? SeveralPlatesResult("reset", Tally{}, Json::array(),
                                                         exit_code::kRecordFailed, error)
                                   : RecordRefused(options_, error);
        }
        if (!SeveralPlates()) {
            if (recordOption_->count() > 0)
                return RecordedReset(options_, places_, runner, environment.printer);
            return runner.Run([&] { return RunReset(options_, runner.Context()); });
        }
        ResetSeveralOptions several;
        several.reset = options_;
        several.all = all_;
        for (const std::string& serial : serials_)
            several.serials.push_back(PlateSerial(serial));
        several.typedSerials = serials_;
        several.log = log_;
        several.record = places_.file;
        several.site = places_.site;
        several.jobs = jobs_;
        if (jobs_ != 1) {
            several.program = ExecutablePath();
            several.childArguments = [this,
                                      &common = environment.common](const std::string& serial) {
                return ChildArguments(options_, common, serial);
            };
            several.timeoutSeconds = environment.common.timeoutSeconds;
            several.retries = environment.common.retries;
        }
        return RunResetSeveral(several, runner, environment.printer);
    }

private:
    ResetOptions options_;
    std::vector<std::string> serials_;
    bool all_ = false;
    std::optional<std::string> log_;
    std::string logPath_;
    CLI::Option* logOption_ = nullptr;
    size_t jobs_ = 1;
    CLI::Option* jobsOption_ = nullptr;
    std::vector<std::string> recordValues_;
    RecordPlaces places_;
    std::string placeError_; // why the per-user record has no place
    CLI::Option* recordOption_ = nullptr;
};

} // namespace

std::unique_ptr<Command> MakeResetCommand() {
    return std::make_unique<ResetCommand>();
}

} // namespace reflash::cli
