// reflash-cli station: each plate reset as it is plugged in, until Ctrl+C or --count.
#include "cli/commands/StationCommand.h"

#include "app/BusCensus.h"
#include "cli/CommandLine.h"
#include "cli/Console.h"
#include "cli/Documents.h"
#include "cli/commands/PlateJobs.h"
#include "cli/commands/ResetSeveral.h"
#include "cli/commands/SeveralPlatesRun.h"
#include "platform/ExecutablePath.h"
#include "platform/FileSystem.h"
#include "platform/Host.h"
#include "platform/StationLock.h"
#include "platform/Text.h"
#include "record/RecordPlace.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <variant>
#include <vector>

namespace reflash::cli {

namespace {

// The bus as one look saw it.
struct Look {
    std::map<std::string, int> plates; // each plate chip's serial, and how many carry it
    std::vector<std::string> order;    // the serials in the list's order, each once
    int busy = 0;                      // devices listed that did not open: their serial is unknown
};

Look LookAtTheBus() {
    Look look;
    // Without error boxes: those of a device that does not open (one that another program
    // holds) would come at every look.
    for (const DeviceInfo& device : TakeCensus(false)) {
        if (!device.opened) {
            ++look.busy;
            continue;
        }
        if (!IsPlateChip(device))
            continue;
        if (look.plates[device.serial]++ == 0)
            look.order.push_back(device.serial);
    }
    return look;
}

// With several jobs, how often the children are looked at between two looks at the bus.
constexpr std::chrono::milliseconds kJobsLook{10};

// Short steps, so that an interrupt is taken at once.
void Wait(PlateRunner& runner, int intervalMs) {
    for (int waited = 0; waited < intervalMs && !runner.Context().interruptRequested.load();
         waited += 50)
        runner.RunClock().Sleep(static_cast<uint32_t>(std::min(50, intervalMs - waited)));
}

Json StartOptions(const StationOptions& options) {
    Json json;
    json["value"] = options.reset.request.value;
    json["verify"] = options.reset.request.verify;
    json["count"] = options.count > 0 ? Json(options.count) : Json(nullptr);
    json["interval_ms"] = options.intervalMs;
    json["bell"] = options.bell;
    json["log"] = TypedOrNull(options.log);
    // The record by its file; the site database only by whether there is one: its connection
    // string may hold a password.
    json["record"] = TypedOrNull(options.record);
    json["site_database"] = options.site.has_value();
    return json;
}

class Station {
public:
    Station(const StationOptions& options, PlateRunner& runner, const Printer& printer)
        : options_(options), runner_(runner), printer_(printer),
          run_("station", options.name, options.log, RecordPlaces{options.record, options.site},
               printer) {}

    CommandResult Run() {
        if (!run_.Start(StartOptions(options_)))
            return Stop(exit_code::kRecordFailed, run_.Error() + "; the station did not start",
                        "record_failed");
        if (options_.jobs != 1)
            return InParallel();
        bool waitingShown = false;
        while (!ended_ && !runner_.Context().interruptRequested.load()) {
            const Look look = LookAtTheBus();
            Forget(look);
            const std::optional<std::string> next = Next(look);
            if (!next) {
                // Never across a wait: there a second ending ends the program at once.
                deferred_.reset();
                // The waiting line tells the tally too.
                if (!waitingShown)
                    printer_.Err(run_.Counted().Line() + ", waiting for a plate");
                tallyShown_ = true;
                waitingShown = true;
                Wait(runner_, options_.intervalMs);
                continue;
            }
            waitingShown = false;
            done_.insert(*next);
            // A second ending while the plate closes waits for its record, its result line and,
            // when it ends the station, the station's stop. (The last plate's is released first.)
            deferred_.emplace();
            if (look.plates.at(*next) > 1)
                Take(*next, DuplicateSerial(*next, look.plates.at(*next), options_.reset));
            else
                Take(*next, ResetPlate(options_.reset, *next, runner_));
        }
        return End();
    }

private:
    // A child per plate as the plates appear, up to options_.jobs at a time, while the bus is
    // looked at; each result taken as its child ends.
    CommandResult InParallel() {
        CommandContext& context = runner_.Context();
        PlateJobsOptions jobs;
        jobs.program = options_.program;
        jobs.arguments = options_.childArguments;
        jobs.reset = options_.reset;
        jobs.timeoutSeconds = options_.timeoutSeconds;
        jobs.retries = options_.retries;
        PlateJobsPool pool(jobs, [&](size_t index, const PlateResult& plate) {
            const auto serial = running_.find(index);
            const std::string plateSerial = serial->second;
            running_.erase(serial);
            // A second ending while a result is recorded waits for its record and line.
            const EndingsDeferred deferred;
            Take(plateSerial, plate);
        });
        bool passedOn = false;
        bool waitingShown = false;
        for (;;) {
            if (!passedOn && context.interruptRequested.load()) {
                passedOn = true;
                pool.PassOn(ChildEndingFor(context.interruptExitCode()));
            }
            pool.Reap();
            if (passedOn || ended_) {
                // No further child: those at work end (and are taken) first.
                if (pool.Running() == 0)
                    break;
                pool.WaitForOne(std::chrono::steady_clock::now() + kJobsLook);
                continue;
            }
            const Look look = LookAtTheBus();
            Forget(look);
            if (StartArrived(look, pool) || pool.Running() > 0) {
                waitingShown = false;
            } else if (!ended_ && !waitingShown) {
                printer_.Err(run_.Counted().Line() + ", waiting for a plate");
                tallyShown_ = true;
                waitingShown = true;
            }
            WaitForTheNextLook(pool);
        }
        return End();
    }

    // Children for the plates the look found that are not done, as many as may run and --count
    // still needs; a serial two devices carry is reported instead. Whether one started.
    bool StartArrived(const Look& look, PlateJobsPool& pool) {
        const size_t most = options_.jobs != 0 ? options_.jobs : kMaxJobs;
        bool started = false;
        while (!ended_ && pool.Running() < most && Wanted() > 0) {
            const std::optional<std::string> next = Next(look);
            if (!next)
                break;
            done_.insert(*next);
            if (look.plates.at(*next) > 1) {
                const EndingsDeferred deferred;
                Take(*next, DuplicateSerial(*next, look.plates.at(*next), options_.reset));
                continue;
            }
            running_.emplace(nextIndex_, *next);
            started = true;
            pool.Start(nextIndex_++, *next);
        }
        return started;
    }

    // Until the next look at the bus, the children that end are taken at once.
    void WaitForTheNextLook(PlateJobsPool& pool) {
        const CommandContext& context = runner_.Context();
        for (int waited = 0;
             waited < options_.intervalMs && !ended_ && !context.interruptRequested.load();
             waited += static_cast<int>(kJobsLook.count())) {
            runner_.RunClock().Sleep(static_cast<uint32_t>(
                std::min<int>(static_cast<int>(kJobsLook.count()), options_.intervalMs - waited)));
            pool.Reap();
        }
    }

    // Plates still to start for --count (all of them without it); a skipped one counts none.
    size_t Wanted() const {
        if (options_.count <= 0)
            return SIZE_MAX;
        const size_t counted = static_cast<size_t>(run_.Counted().attempted()) + running_.size();
        const auto count = static_cast<size_t>(options_.count);
        return counted < count ? count - counted : 0;
    }

    // A plate that has gone may come back, and is done again then; while a device is busy
    // (its serial unknown) none is taken for gone: it may be that one, held for a moment by
    // another program.
    void Forget(const Look& look) {
        // A serial two devices carried is taken again once only one does.
        std::erase_if(duplicates_, [&](const std::string& s) {
            const auto found = look.plates.find(s);
            if (found != look.plates.end() && found->second > 1)
                return false;
            done_.erase(s);
            return true;
        });
        if (look.busy > 0)
            return;
        // A plate whose child runs stays taken, whatever the look saw: the child holds it.
        std::erase_if(done_, [&](const std::string& s) {
            return look.plates.count(s) == 0 &&
                   std::none_of(running_.begin(), running_.end(),
                                [&](const auto& job) { return job.second == s; });
        });
    }

    // The first plate not done since it came; a serial two devices carry is taken (and
    // reported) once while both stay.
    std::optional<std::string> Next(const Look& look) {
        for (const std::string& serial : look.order)
            if (done_.count(serial) == 0)
                return serial;
        return std::nullopt;
    }

    void Take(const std::string& serial, const PlateResult& plate) {
        const bool recorded = run_.Take(plate, options_.reset);
        const Tally& tally = run_.Counted();
        printer_.Err(tally.Line());
        tallyShown_ = true;
        if (plate.outcome == Outcome::Failed && options_.bell)
            RingTerminalBell();
        if (plate.outcome == Outcome::Interrupted)
            interruptCode_ = plate.result.exitCode;
        if (ReasonOf(plate.result) == "duplicate_serial")
            duplicates_.insert(serial);
        if (!recorded && recordError_.empty())
            recordError_ = run_.Error() + "; the station stopped";
        // Once ended, it stays so: with several jobs the plates at work are taken after.
        ended_ = ended_ || !recorded || plate.outcome == Outcome::Interrupted ||
                 (options_.count > 0 && tally.attempted() >= options_.count);
    }

    CommandResult End() {
        if (!recordError_.empty())
            return Stop(exit_code::kRecordFailed, recordError_, "record_failed");
        if (interruptCode_ != 0)
            return Stop(interruptCode_, "interrupted during a plate's road; the plate was closed",
                        "interrupted");
        const int code = run_.Counted().failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
        return Stop(code, code == exit_code::kDone ? "" : "one or more plates failed",
                    ended_ ? "count" : "interrupted");
    }

    CommandResult Stop(int code, std::string error, const char* why) {
        // The tally once: the last plate's line already told it.
        return run_.End(code, std::move(error), why, /*showTally=*/!tallyShown_);
    }

    const StationOptions& options_;
    PlateRunner& runner_;
    const Printer& printer_;
    SeveralPlatesRun run_;
    // Serials as the plates spell them.
    std::set<std::string> done_;       // taken since they came, while they stay
    std::set<std::string> duplicates_; // reported as carried by two devices, while they are
    bool ended_ = false;
    bool tallyShown_ = false;                 // the tally is the last line on standard error
    int interruptCode_ = 0;                   // the exit code of an ending that cut a road short
    std::optional<EndingsDeferred> deferred_; // held from a plate's road to the next wait
    std::string recordError_;                 // why the first record could not be written
    std::map<size_t, std::string> running_;   // with several jobs: each child's plate by index
    size_t nextIndex_ = 0;                    // the index of the next child
};

// What the station's lock is named after: the maker's library and libftdi1, wherever they were
// loaded from, reach the same USB devices, so they share one; each drop-in library file has
// plates of its own.
std::string LockIdentity(const Json& library) {
    if (library.value("kind", "") == "virtual")
        return library.value("path", "virtual");
    return "usb-bridges";
}

class StationCommand final : public Command {
public:
    StationCommand() { options_.reset.request.verify = true; }

    const char* Name() const override { return "station"; }

    void Register(CLI::App& program) override {
        CLI::App& station = AddSubcommand(
            program, "Wait for plates and reset each one as it is plugged in, until Ctrl+C");
        station
            .add_option("--value", options_.reset.request.value, "The value, 0 to 10 (default 3)")
            ->option_text("N")
            ->transform(Decimal(0, 10));
        station.add_flag("--no-verify", noVerify_, "Do not read cell 16 back after the write");
        logOption_ = station
                         .add_option("--log", log_,
                                     "Append a JSON line per plate to FILE (created if missing)")
                         ->option_text("FILE")
                         ->check(NotAnOption(program))
                         ->check(NotEmpty("the log file's name"));
        recordOption_ = station
                            .add_option("--record", record_,
                                        "Keep the service record in FILE (SQLite, created if "
                                        "missing; default the per-user record); odbc:CONNECTION "
                                        "sends it on to the site database too (give both to "
                                        "name the file)")
                            ->option_text("FILE|odbc:CONNECTION")
                            ->expected(1)
                            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                            ->check(NotAnOption(program))
                            ->check(NotEmpty("the record file's name"));
        station.add_flag("--no-record", noRecord_, "Keep no service record")
            ->excludes(recordOption_);
        station.add_option("--count", options_.count, "End after N plates (done or failed)")
            ->option_text("N")
            ->transform(Decimal(1, 1000000));
        station
            .add_option("--interval", options_.intervalMs,
                        "Look at the device list every MS milliseconds (default 250)")
            ->option_text("MS")
            ->transform(Decimal(10, 60000));
        station.add_flag("--bell", options_.bell, "Ring the terminal bell on a failure");
        station
            .add_option("--jobs", options_.jobs,
                        "Take up to N plates at once, each in a program of its own, as they are "
                        "plugged in; 0: up to " +
                            std::to_string(kMaxJobs) + "; default 1, one after another")
            ->option_text("N")
            ->transform(Decimal(0, static_cast<long>(kMaxJobs)));
        nameOption_ = station
                          .add_option("--name", name_,
                                      "The station's name in the log (default the host's name)")
                          ->option_text("NAME")
                          ->check(NotAnOption(program))
                          ->check(NotEmpty("the station's name"));
    }

    std::string Check(const CommonOptions&) override {
        if (noVerify_)
            options_.reset.request.verify = false;
        if (logOption_->count() > 0) {
            std::string reason;
            if (!CheckLogFile(log_, reason))
                return reason;
            options_.log = log_;
        }
        if (nameOption_->count() > 0)
            options_.name = name_;
        RecordPlaces places;
        if (std::string refusal = ReadRecordValues(record_, places); !refusal.empty())
            return refusal;
        options_.site = places.site;
        if (places.file)
            options_.record = places.file;
        else if (!noRecord_)
            options_.record = record::DefaultRecordPath(placeError_);
        return {};
    }

    bool SeveralPlates() const override { return true; }

    CommandResult Run(CommandEnvironment& environment) override {
        // One station per machine and bridge library, taken before anything is opened.
        StationLock::Outcome lock = StationLock::Take(LockIdentity(environment.printer.Library()));
        if (const auto* held = std::get_if<StationLock::HeldBy>(&lock))
            return SeveralPlatesResult(
                "station", Tally{}, Json::array(), exit_code::kStationRunning,
                "another station runs on this machine with this bridge library" +
                    (held->pid != 0 ? " (process " + std::to_string(held->pid) + ")"
                                    : std::string()) +
                    "; nothing was opened");
        if (const auto* unavailable = std::get_if<StationLock::Unavailable>(&lock))
            environment.printer.Err("reflash-cli: no lock keeps a second station away: " +
                                    unavailable->reason);
        if (!noRecord_ && !options_.record)
            return SeveralPlatesResult("station", Tally{}, Json::array(), exit_code::kRecordFailed,
                                       "the service record has no place: " + placeError_ +
                                           " (give --record FILE or --no-record); the station "
                                           "did not start");
        Progress(environment.runner.Context(),
                 "station: resetting each plate of card type 88 to " +
                     std::to_string(options_.reset.request.value) +
                     (options_.reset.request.verify ? ", verified," : "") +
                     " as it is plugged in; Ctrl+C ends");
        if (options_.jobs != 1) {
            options_.program = ExecutablePath();
            options_.childArguments = [this,
                                       &common = environment.common](const std::string& serial) {
                return ChildArguments(options_.reset, common, serial);
            };
            options_.timeoutSeconds = environment.common.timeoutSeconds;
            options_.retries = environment.common.retries;
        }
        return RunStation(options_, environment.runner, environment.printer);
    }

private:
    StationOptions options_;
    bool noVerify_ = false;
    std::string log_;
    CLI::Option* logOption_ = nullptr;
    std::string name_;
    CLI::Option* nameOption_ = nullptr;
    std::vector<std::string> record_;
    CLI::Option* recordOption_ = nullptr;
    bool noRecord_ = false;
    std::string placeError_; // why the per-user record has no place
};

} // namespace

bool CheckLogFile(const std::string& path, std::string& reason) {
    const std::string refusal = AppendRefusal(path);
    if (refusal.empty())
        return true;
    reason = "cannot open the log file " + path + ": " + refusal;
    return false;
}

CommandResult RunStation(const StationOptions& options, PlateRunner& runner,
                         const Printer& printer) {
    return Station(options, runner, printer).Run();
}

std::unique_ptr<Command> MakeStationCommand() {
    return std::make_unique<StationCommand>();
}

} // namespace reflash::cli
