// reflash-cli station: each plate reset as it is plugged in, until Ctrl+C or --count.
#include "cli/commands/StationCommand.h"

#include "app/BusCensus.h"
#include "cli/CommandLine.h"
#include "cli/Documents.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

namespace reflash::cli {

namespace {

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// One line of the station's log.
Json LogLine(const PlateResult& plate, const ResetOptions& options, const Json& library) {
    const Json& json = plate.result.json;
    auto field = [&json](const char* key) { return json.contains(key) ? json[key] : Json(); };
    Json line;
    line["time"] = UtcNow();
    line["serial"] = plate.serial;
    line["description"] = json.contains("plate") ? json["plate"]["description"] : Json(nullptr);
    line["identity"] = field("identity");
    line["value"] = options.request.value;
    line["ret_code"] = field("ret_code");
    line["exit_code"] = plate.result.exitCode;
    line["read_back"] = field("read_back");
    line["attempts"] = field("attempts");
    line["duration_ms"] = plate.durationMs;
    line["bridge_library"] = library;
    return line;
}

// The system's reason as UTF-8 (Windows gives it in its 8-bit code page).
std::string Utf8Reason(const std::string& reason) {
    return IsUtf8(reason) ? reason : Cp1252ToUtf8(reason);
}

// The plates of the bus, and the first of them not done since it came.
struct Look {
    std::set<std::string> present;
    std::optional<std::string> next;
};

Look LookAtTheBus(const std::set<std::string>& handled) {
    Look look;
    // Without error boxes: those of a device that does not open (one that another program
    // holds) would come at every look.
    for (const DeviceInfo& device : TakeCensus(false)) {
        if (!IsPlateChip(device))
            continue;
        look.present.insert(device.serial);
        if (!look.next && handled.count(device.serial) == 0)
            look.next = device.serial;
    }
    return look;
}

// Short steps, so that an interrupt is taken at once.
void Wait(PlateRunner& runner, int intervalMs) {
    for (int waited = 0; waited < intervalMs && !runner.Context().interruptRequested.load();
         waited += 50)
        runner.RunClock().Sleep(static_cast<uint32_t>(std::min(50, intervalMs - waited)));
}

class Station {
public:
    Station(const StationOptions& options, PlateRunner& runner, const Printer& printer)
        : options_(options), runner_(runner), printer_(printer) {}

    CommandResult Run() {
        bool waitingShown = false;
        while (!ended_ && !runner_.Context().interruptRequested.load()) {
            const Look look = LookAtTheBus(handled_);
            // A plate that has gone may come back, and is done again then.
            std::erase_if(handled_, [&](const std::string& s) { return !look.present.count(s); });
            if (!look.next) {
                if (!waitingShown)
                    printer_.Err(tally_.Line() + ", waiting for a plate");
                tallyShown_ = false;
                waitingShown = true;
                Wait(runner_, options_.intervalMs);
                continue;
            }
            waitingShown = false;
            handled_.insert(*look.next);
            Reset(*look.next);
        }
        // The tally once: the last plate's line already told it, unless more came since.
        if (!tallyShown_)
            printer_.Err(tally_.Line());
        if (!recordError_.empty())
            return SeveralPlatesResult("station", tally_, std::move(results_),
                                       exit_code::kRecordFailed, recordError_);
        const int code = tally_.failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
        return SeveralPlatesResult("station", tally_, std::move(results_), code,
                                   code == exit_code::kDone ? "" : "one or more plates failed");
    }

private:
    void Reset(const std::string& serial) {
        const PlateResult plate = ResetPlate(options_.reset, serial, runner_);
        tally_.Count(plate.outcome);
        // The record is on disk before the line that reports the plate.
        const bool recorded = Record(plate);
        Report(plate, options_.reset, printer_);
        results_.push_back(plate.result.json);
        printer_.Err(tally_.Line());
        tallyShown_ = true;
        if (plate.outcome == Outcome::Failed && options_.bell) {
            std::fputs("\a", stderr);
            std::fflush(stderr);
        }
        ended_ = !recorded || plate.outcome == Outcome::Interrupted ||
                 (options_.count > 0 && tally_.attempted() >= options_.count);
    }

    // The plate's line appended to the log and flushed to its disk; false, with the reason
    // kept for the result, when it could not be.
    bool Record(const PlateResult& plate) {
        if (!options_.log)
            return true;
        const AppendResult appended = AppendRecord(
            *options_.log, Compact(LogLine(plate, options_.reset, printer_.Library())) + "\n");
        if (appended.outcome == AppendResult::Appended)
            return true;
        recordError_ = "the record of plate " + plate.serial + " could not be written to " +
                       *options_.log + ": " + Utf8Reason(appended.reason) + "; the station stopped";
        return false;
    }

    const StationOptions& options_;
    PlateRunner& runner_;
    const Printer& printer_;
    Tally tally_;
    Json results_ = Json::array();
    std::set<std::string> handled_; // done since they came, while they stay
    bool ended_ = false;
    bool tallyShown_ = false; // the tally is the last line on standard error
    std::string recordError_; // why the last record could not be written
};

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
        station.add_option("--count", options_.count, "End after N plates (done or failed)")
            ->option_text("N")
            ->transform(Decimal(1, 1000000));
        station
            .add_option("--interval", options_.intervalMs,
                        "Look at the device list every MS milliseconds (default 250)")
            ->option_text("MS")
            ->transform(Decimal(10, 60000));
        station.add_flag("--bell", options_.bell, "Ring the terminal bell on a failure");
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
        return {};
    }

    bool SeveralPlates() const override { return true; }

    CommandResult Run(CommandEnvironment& environment) override {
        Progress(environment.runner.Context(),
                 "station: resetting each plate of card type 88 to " +
                     std::to_string(options_.reset.request.value) +
                     (options_.reset.request.verify ? ", verified," : "") +
                     " as it is plugged in; Ctrl+C ends");
        return RunStation(options_, environment.runner, environment.printer);
    }

private:
    StationOptions options_;
    bool noVerify_ = false;
    std::string log_;
    CLI::Option* logOption_ = nullptr;
};

} // namespace

bool CheckLogFile(const std::string& path, std::string& reason) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        reason = "cannot open the log file " + path;
        return false;
    }
    std::fclose(file);
    return true;
}

CommandResult RunStation(const StationOptions& options, PlateRunner& runner,
                         const Printer& printer) {
    return Station(options, runner, printer).Run();
}

std::unique_ptr<Command> MakeStationCommand() {
    return std::make_unique<StationCommand>();
}

} // namespace reflash::cli
