// reflash-cli reset: cell 16 of one plate (the window's road), of several plates in turn
// (--all, --serial more than once), or read without writing (--dry-run).
#include "app/BusCensus.h"
#include "cli/CommandLine.h"
#include "cli/commands/PlateReset.h"
#include "cli/commands/ResetSeveral.h"
#include "cli/commands/StationCommand.h"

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
        recordOption_ = reset
                            .add_option("--record", recordPath_,
                                        "With --all or several --serial: keep the service "
                                        "record in FILE (SQLite, created if missing)")
                            ->option_text("FILE")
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
            if (!SeveralPlates())
                return "--record records a run over several plates: give --all or --serial more "
                       "than once";
            record_ = recordPath_;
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
        ResetSeveralOptions several;
        several.reset = options_;
        several.all = all_;
        for (const std::string& serial : serials_)
            several.serials.push_back(PlateSerial(serial));
        several.typedSerials = serials_;
        several.log = log_;
        several.record = record_;
        return RunResetSeveral(several, runner, environment.printer);
    }

private:
    ResetOptions options_;
    std::vector<std::string> serials_;
    bool all_ = false;
    std::optional<std::string> log_;
    std::string logPath_;
    CLI::Option* logOption_ = nullptr;
    std::optional<std::string> record_;
    std::string recordPath_;
    CLI::Option* recordOption_ = nullptr;
};

} // namespace

std::unique_ptr<Command> MakeResetCommand() {
    return std::make_unique<ResetCommand>();
}

} // namespace reflash::cli
