#include "cli/commands/ResetSeveral.h"

#include "app/BusCensus.h"
#include "cli/Console.h"
#include "cli/Documents.h"
#include "cli/commands/PlateJobs.h"
#include "cli/commands/SeveralPlatesRun.h"

#include <algorithm>
#include <set>

namespace reflash::cli {

namespace {

// A plate to take: its serial as the plate spells it, or a device listed that did not open.
struct Target {
    std::string serial;
    std::optional<uint32_t> busyDevice;
};

// The plates to take: the bus's plate chips, each serial once, and the devices that would not
// open (busy: they may be plates); or those asked.
std::vector<Target> Targets(const ResetSeveralOptions& options) {
    std::vector<Target> targets;
    if (!options.all) {
        for (const std::string& serial : options.serials)
            targets.push_back({serial, std::nullopt});
        return targets;
    }
    std::set<std::string> listed;
    for (const DeviceInfo& device : TakeCensus()) {
        if (!device.opened)
            targets.push_back({"", device.index});
        else if (IsPlateChip(device) && listed.insert(device.serial).second)
            targets.push_back({device.serial, std::nullopt});
    }
    return targets;
}

Json LogOptions(const ResetSeveralOptions& options) {
    Json json;
    json["value"] = options.reset.request.value;
    json["verify"] = options.reset.request.verify;
    json["all"] = options.all;
    json["serials"] = options.typedSerials;
    json["log"] = TypedOrNull(options.log);
    // The record by its file; the site database only by whether there is one: its connection
    // string may hold a password.
    json["record"] = TypedOrNull(options.record);
    json["site_database"] = options.site.has_value();
    return json;
}

class Run {
public:
    Run(const ResetSeveralOptions& options, PlateRunner& runner, const Printer& printer)
        : options_(options), runner_(runner),
          run_("reset", std::nullopt, options.log, RecordPlaces{options.record, options.site},
               printer) {}

    CommandResult Go() {
        if (!run_.Start(LogOptions(options_)))
            return End(exit_code::kRecordFailed, run_.Error() + "; nothing was reset");
        if (options_.jobs != 1)
            return InParallel();
        for (const Target& target : Targets(options_)) {
            if (runner_.Context().interruptRequested.load())
                return End(runner_.Context().interruptExitCode(), "interrupted between plates");
            // A second ending while the plate closes waits for its record and result line.
            const EndingsDeferred deferred;
            PlateResult plate = target.busyDevice
                                    ? BusyDevice(*target.busyDevice, options_.reset)
                                    : ResetPlate(options_.reset, target.serial, runner_);
            if (!run_.Take(plate, options_.reset))
                return End(exit_code::kRecordFailed, run_.Error() + "; the run stopped");
            if (plate.outcome == Outcome::Interrupted)
                return End(plate.result.exitCode, "interrupted; the plate was closed");
            if (plate.outcome != Outcome::Skipped)
                last_ = std::move(plate);
        }
        return Tallied();
    }

private:
    // A child per plate, up to options_.jobs at a time; the busy devices fail here. Each result
    // is taken in the list's order as soon as those before it have been.
    CommandResult InParallel() {
        const std::vector<Target> targets = Targets(options_);
        std::vector<std::string> serials;
        std::vector<size_t> targetOf; // a child's plate's place in `targets`
        for (size_t i = 0; i < targets.size(); ++i)
            if (!targets[i].busyDevice) {
                serials.push_back(targets[i].serial);
                targetOf.push_back(i);
            }
        bool recordFailed = false;
        InListOrder ordered([&](size_t, PlateResult plate) {
            // A second ending while a result is recorded waits for its record and line.
            const EndingsDeferred deferred;
            // After a record that failed no child starts, but the plates under way were written:
            // each is still counted, reported and tried in the record.
            if (!run_.Take(plate, options_.reset) && !recordFailed) {
                recordFailed = true;
                recordError_ = run_.Error();
            }
            if (plate.outcome != Outcome::Skipped)
                last_ = std::move(plate);
        });
        for (size_t i = 0; i < targets.size(); ++i)
            if (targets[i].busyDevice)
                ordered(i, BusyDevice(*targets[i].busyDevice, options_.reset));

        CommandContext& context = runner_.Context();
        PlateJobsOptions jobs;
        jobs.program = options_.program;
        jobs.jobs =
            options_.jobs != 0 ? options_.jobs : std::clamp<size_t>(serials.size(), 1, kMaxJobs);
        jobs.arguments = options_.childArguments;
        jobs.reset = options_.reset;
        jobs.timeoutSeconds = options_.timeoutSeconds;
        jobs.retries = options_.retries;
        jobs.ending = &context.interruptRequested;
        jobs.endingExitCode = context.interruptExitCode;
        jobs.halted = [&recordFailed] { return recordFailed; };
        const PlateJobsEnd end = RunPlateJobs(serials, jobs, [&](size_t index, PlateResult plate) {
            ordered(targetOf[index], std::move(plate));
        });
        if (recordFailed)
            return End(exit_code::kRecordFailed, recordError_ + "; the run stopped");
        if (end.ended || context.interruptRequested.load())
            return End(context.interruptExitCode(),
                       "interrupted; the plates under way were closed");
        return Tallied();
    }

    CommandResult Tallied() {
        const Tally& tally = run_.Counted();
        if (tally.attempted() == 0)
            return End(exit_code::kNoPlate, "no plate of card type 88 found");
        if (tally.attempted() == 1)
            return End(last_->result.exitCode, last_->result.error);
        const int code = tally.failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
        return End(code, code == exit_code::kDone ? "" : "one or more plates failed");
    }

    CommandResult End(int code, std::string error) {
        const char* why = code == exit_code::kRecordFailed ? "record_failed"
                          : code >= 128                    ? "interrupted"
                                                           : "done";
        return run_.End(code, std::move(error), why, /*showTally=*/true);
    }

    const ResetSeveralOptions& options_;
    PlateRunner& runner_;
    SeveralPlatesRun run_;
    std::optional<PlateResult> last_; // the last plate attempted
    std::string recordError_;         // why the first record that failed could not be written
};

} // namespace

CommandResult RunResetSeveral(const ResetSeveralOptions& options, PlateRunner& runner,
                              const Printer& printer) {
    return Run(options, runner, printer).Go();
}

} // namespace reflash::cli
