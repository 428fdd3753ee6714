// reflash-cli reset: cell 16 of one plate (the window's road), of several plates in turn
// (--all, --serial more than once), or read without writing (--dry-run).
#include "app/BusCensus.h"
#include "cli/CommandLine.h"
#include "cli/Documents.h"
#include "cli/commands/PlateLog.h"
#include "cli/commands/PlateReset.h"
#include "cli/commands/StationCommand.h"
#include "platform/Host.h"

#include <set>

namespace reflash::cli {

namespace {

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
    }

    std::string Check(const CommonOptions&) override {
        if (options_.dryRun && options_.request.verify)
            return "--dry-run writes nothing, so there is nothing to --verify";
        if (all_ && !serials_.empty())
            return "--all takes every plate: give it no --serial";
        if (SeveralPlates() && options_.dryRun)
            return "--dry-run takes one plate";
        if (logOption_->count() > 0) {
            if (!SeveralPlates())
                return "--log records a run over several plates: give --all or --serial more "
                       "than once";
            std::string reason;
            if (!CheckLogFile(logPath_, reason))
                return reason;
            log_ = logPath_;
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
        if (!SeveralPlates())
            return runner.Run([&] { return RunReset(options_, runner.Context()); });
        return RunEach(runner, environment.printer);
    }

private:
    // A plate to take: its serial as the plate spells it, or a device listed that did not open.
    struct Target {
        std::string serial;
        std::optional<uint32_t> busyDevice;
    };

    // The plates to take: the bus's plate chips, each serial once, and the devices that would
    // not open (busy: they may be plates); or those asked.
    std::vector<Target> Targets() const {
        std::vector<Target> targets;
        if (serials_.empty()) {
            std::set<std::string> listed;
            for (const DeviceInfo& device : TakeCensus()) {
                if (!device.opened)
                    targets.push_back({"", device.index});
                else if (IsPlateChip(device) && listed.insert(device.serial).second)
                    targets.push_back({device.serial, std::nullopt});
            }
        } else {
            for (const std::string& serial : serials_)
                targets.push_back({PlateSerial(serial), std::nullopt});
        }
        return targets;
    }

    PlateResult Take(const Target& target, PlateRunner& runner) const {
        if (target.busyDevice)
            return BusyDevice(*target.busyDevice, options_);
        return ResetPlate(options_, target.serial, runner);
    }

    // Exit 0 when every plate attempted succeeded, the plate's own code when one was attempted,
    // 3 when none was, else 10; 128 + the signal when an ending cut a road short, 11 when a
    // record could not be written.
    CommandResult RunEach(PlateRunner& runner, const Printer& printer) {
        LogOrigin origin;
        origin.command = "reset";
        origin.host = HostName();
        origin.station = origin.host;
        origin.library = printer.Library();
        PlateLog log(log_, origin);
        Tally tally;
        Json results = Json::array();
        const bool keepResults = printer.Format() == OutputFormat::Json;
        if (!log.Started(LogOptions()))
            return Ended(log, tally, std::move(results), exit_code::kRecordFailed, log.Error(),
                         printer);
        std::optional<PlateResult> last; // the last plate attempted
        for (const Target& target : Targets()) {
            if (runner.Context().interruptRequested.load())
                return Ended(log, tally, std::move(results), runner.Context().interruptExitCode(),
                             "interrupted between plates", printer);
            PlateResult plate = Take(target, runner);
            tally.Count(plate.outcome);
            const bool recorded = log.Plate(plate, options_);
            Report(plate, options_, printer);
            if (keepResults)
                results.push_back(plate.result.json);
            if (!recorded)
                return Ended(log, tally, std::move(results), exit_code::kRecordFailed,
                             log.Error() + "; the run stopped", printer);
            if (plate.outcome == Outcome::Interrupted)
                return Ended(log, tally, std::move(results), plate.result.exitCode,
                             "interrupted; the plate was closed", printer);
            if (plate.outcome != Outcome::Skipped)
                last = std::move(plate);
        }
        if (tally.attempted() == 0)
            return Ended(log, tally, std::move(results), exit_code::kNoPlate,
                         "no plate of card type 88 found", printer);
        if (tally.attempted() == 1)
            return Ended(log, tally, std::move(results), last->result.exitCode,
                         last->result.error, printer);
        const int code = tally.failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
        return Ended(log, tally, std::move(results), code,
                     code == exit_code::kDone ? "" : "one or more plates failed", printer);
    }

    Json LogOptions() const {
        Json json;
        json["value"] = options_.request.value;
        json["verify"] = options_.request.verify;
        json["all"] = all_;
        json["serials"] = serials_;
        json["log"] = TypedOrNull(log_);
        return json;
    }

    static CommandResult Ended(PlateLog& log, const Tally& tally, Json results, int code,
                               std::string error, const Printer& printer) {
        const char* why = code == exit_code::kRecordFailed ? "record_failed"
                          : code >= 128                    ? "interrupted"
                                                           : "done";
        if (!log.Stopped(tally, code, why) && code != exit_code::kRecordFailed) {
            code = exit_code::kRecordFailed;
            error = log.Error();
        }
        printer.Err(tally.Line());
        return SeveralPlatesResult("reset", tally, std::move(results), code, error);
    }

    ResetOptions options_;
    std::vector<std::string> serials_;
    bool all_ = false;
    std::optional<std::string> log_;
    std::string logPath_;
    CLI::Option* logOption_ = nullptr;
};

} // namespace

std::unique_ptr<Command> MakeResetCommand() {
    return std::make_unique<ResetCommand>();
}

} // namespace reflash::cli
