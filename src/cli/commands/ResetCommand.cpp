// reflash-cli reset: cell 16 of one plate (the window's road), of several plates in turn
// (--all, --serial more than once), or read without writing (--dry-run).
#include "app/BusCensus.h"
#include "cli/CommandLine.h"
#include "cli/commands/PlateReset.h"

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
    }

    std::string Check(const CommonOptions&) override {
        if (options_.dryRun && options_.request.verify)
            return "--dry-run writes nothing, so there is nothing to --verify";
        if (all_ && !serials_.empty())
            return "--all takes every plate: give it no --serial";
        if (SeveralPlates() && options_.dryRun)
            return "--dry-run takes one plate";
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
    // The plates to take, as they spell their serials: the bus's plate chips, or those asked.
    std::vector<std::string> PlateSerials() const {
        std::vector<std::string> plates;
        if (serials_.empty()) {
            for (const DeviceInfo& device : TakeCensus())
                if (IsPlateChip(device))
                    plates.push_back(device.serial);
        } else {
            for (const std::string& serial : serials_)
                plates.push_back(PlateSerial(serial));
        }
        return plates;
    }

    // Exit 0 when every plate attempted succeeded, the plate's own code when one was attempted,
    // 3 when none was, else 10.
    CommandResult RunEach(PlateRunner& runner, const Printer& printer) {
        Tally tally;
        Json results = Json::array();
        const PlateResult* last = nullptr; // the last plate attempted
        std::vector<PlateResult> plates;
        const std::vector<std::string> serials = PlateSerials();
        plates.reserve(serials.size());
        for (const std::string& serial : serials) {
            if (runner.Context().interruptRequested.load())
                return Ended(tally, std::move(results), runner.Context().interruptExitCode(),
                             printer);
            plates.push_back(ResetPlate(options_, serial, runner));
            const PlateResult& plate = plates.back();
            tally.Count(plate.outcome);
            Report(plate, options_, printer);
            results.push_back(plate.result.json);
            if (plate.outcome == Outcome::Interrupted)
                return Ended(tally, std::move(results), plate.result.exitCode, printer);
            if (plate.outcome != Outcome::Skipped)
                last = &plate;
        }
        printer.Err(tally.Line());
        if (tally.attempted() == 0)
            return SeveralPlatesResult("reset", tally, std::move(results), exit_code::kNoPlate,
                                       "no plate of card type 88 found");
        if (tally.attempted() == 1)
            return SeveralPlatesResult("reset", tally, std::move(results), last->result.exitCode,
                                       last->result.error);
        const int code = tally.failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
        return SeveralPlatesResult("reset", tally, std::move(results), code,
                                   code == exit_code::kDone ? "" : "one or more plates failed");
    }

    static CommandResult Ended(const Tally& tally, Json results, int code, const Printer& printer) {
        printer.Err(tally.Line());
        return SeveralPlatesResult("reset", tally, std::move(results), code,
                                   "interrupted; the plate was closed");
    }

    ResetOptions options_;
    std::vector<std::string> serials_;
    bool all_ = false;
};

} // namespace

std::unique_ptr<Command> MakeResetCommand() {
    return std::make_unique<ResetCommand>();
}

} // namespace reflash::cli
