#include "cli/Station.h"

#include "bridge/D2XXUnit.h"
#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

namespace reflash::cli {

namespace {

using Json = nlohmann::ordered_json;

// How a plate ended, as ResetPlate derives it from the exit code and the search code. It decides
// what is counted and whether the loop goes on.
enum class Outcome { Done, Failed, Skipped, Interrupted };

struct PlateResult {
    std::string serial; // UTF-8
    CommandResult result;
    int64_t durationMs = 0;
    // Stays Failed until ResetPlate has classified the exit code.
    Outcome outcome = Outcome::Failed;
};

// An interrupted plate is in none of the three counts, so their sum can be one less than the
// number of results.
struct Tally {
    int done = 0;
    int failed = 0;
    int skipped = 0;
    // Skipped plates are left out: 2 done, 1 failed and 4 skipped give 3. The exit code of
    // RunResetEach and the station's count limit go by this number.
    int attempted() const { return done + failed; }
};

std::string UtcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#if defined(_WIN32)
    // gmtime_s takes its arguments in the opposite order to gmtime_r. Both fill the caller's
    // struct instead of a shared one.
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The reason of a failure in a few words, for the result line.
std::string ShortReason(const CommandResult& result) {
    switch (result.exitCode) {
    case exit_code::kNoPlate: return "not found";
    case exit_code::kNotIdentified: return "not identified";
    case exit_code::kIdentityUnreadable: return "identity unreadable";
    case exit_code::kWriteRefused: return "write refused";
    case exit_code::kVerifyFailed: return "read-back differs";
    case exit_code::kTimedOut: return "timed out";
    case exit_code::kUsage: return "trace file not created";
    // 128 and above counts as an interrupt, the same border that ResetPlate uses.
    default: return result.exitCode >= 128 ? "interrupted" : "failed";
    }
}

// Two decimals are kept: 1234 ms becomes "1.23 s".
std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The serial comes from the plate, because the options are those shared by the whole run. Serial
// "S1" with value 5 and verify on, done in 1234 ms, gives "S1  ok  5 verified  1.23 s".
std::string ResultLine(const PlateResult& plate, const ResetOptions& options) {
    const std::string serial = plate.serial.empty() ? std::string("(no serial)") : plate.serial;
    switch (plate.outcome) {
    case Outcome::Done:
        return serial + "  ok  " + std::to_string(options.request.value) +
               (options.request.verify ? " verified" : "") + "  " + Seconds(plate.durationMs);
    case Outcome::Skipped: return serial + "  skipped  not a plate of card type 88";
    case Outcome::Interrupted:
        return serial + "  INTERRUPTED  " + std::to_string(plate.result.exitCode) +
               " the result is not known";
    case Outcome::Failed:
    default:
        return serial + "  FAILED  " + std::to_string(plate.result.exitCode) + " " +
               ShortReason(plate.result);
    }
}

// The reset road on the plate of one device, by its serial number.
PlateResult ResetPlate(const ResetOptions& base, const TZGEN15::ProbedDevice& device,
                       PlateRunner& runner) {
    // Works on a copy, because the caller passes the same base options again for the next plate.
    ResetOptions options = base;
    options.serial = Cp1252ToUtf8(device.serial);
    // The request takes the serial as the device list gives it, while the options and the result
    // hold it as UTF-8.
    options.request.serial = device.serial;
    PlateResult plate;
    plate.serial = *options.serial;
    // A steady clock, so that a change of the system time cannot distort the duration. The span
    // covers the whole of Run, with its retries.
    const auto start = std::chrono::steady_clock::now();
    plate.result = runner.Run([&] { return RunReset(options, runner.Context()); }, plate.serial);
    plate.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    // The search code matters only together with kNoPlate: with kOtherCardType the device is
    // Skipped, while every other kNoPlate is a failure like the remaining codes below 128.
    const int code = plate.result.exitCode;
    const Json& json = plate.result.json;
    if (code == exit_code::kDone)
        plate.outcome = Outcome::Done;
    else if (code >= 128)
        plate.outcome = Outcome::Interrupted;
    else if (code == exit_code::kNoPlate && json.contains("search_code") &&
             json["search_code"] == protocol::kOtherCardType)
        plate.outcome = Outcome::Skipped;
    else
        plate.outcome = Outcome::Failed;
    // Added before the result is reported or stored, so that the JSON line and the results array
    // both carry it.
    plate.result.json["duration_ms"] = plate.durationMs;
    return plate;
}

// Interrupted changes no count, because it is not known whether that reset took effect.
void Count(Tally& tally, Outcome outcome) {
    if (outcome == Outcome::Done)
        ++tally.done;
    else if (outcome == Outcome::Failed)
        ++tally.failed;
    else if (outcome == Outcome::Skipped)
        ++tally.skipped;
}

// A plate's result as it happens: its line, or its JSON line.
void Report(const PlateResult& plate, const ResetOptions& options, const RunOutput& output) {
    // OutputFormat::Json matches neither branch, so nothing is written per plate in that format.
    if (output.format == OutputFormat::Text) {
        output.out(ResultLine(plate, options));
    } else if (output.format == OutputFormat::JsonLines) {
        Json line;
        // Set first so that it leads the line: ordered_json keeps the order of insertion.
        line["type"] = "result";
        for (const auto& [key, value] : plate.result.json.items())
            line[key] = value;
        line["bridge_library"] = output.library;
        // Indent -1 keeps the document on one line. The replace handler substitutes invalid UTF-8,
        // where the default handler would throw.
        output.out(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

Json Summary(const Tally& tally) {
    Json summary;
    summary["done"] = tally.done;
    summary["failed"] = tally.failed;
    summary["skipped"] = tally.skipped;
    return summary;
}

std::string TallyLine(const Tally& tally) {
    std::string line =
        "done " + std::to_string(tally.done) + ", failed " + std::to_string(tally.failed);
    // The skipped part shows only from 1 up: 3 done and 1 failed read "done 3, failed 1".
    if (tally.skipped > 0)
        line += ", skipped " + std::to_string(tally.skipped);
    return line;
}

// One line of the station's log.
Json LogLine(const PlateResult& plate, const ResetOptions& options, const Json& library) {
    const Json& json = plate.result.json;
    // A missing key becomes null, so every log line has the same keys however far the road got.
    // The check comes first because operator[] on a const object must not be given an absent key.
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

void AppendLine(const std::string& path, const std::string& line) {
    // The file is opened and closed for each line, so finished plates are in the log while the
    // station still runs. If it cannot be opened, the line is dropped and the station goes on.
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
        const std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

bool Interrupted(PlateRunner& runner) {
    return runner.Context().interruptRequested.load();
}

// The tally of a run over several plates as its result.
CommandResult Finished(const char* command, const Tally& tally, Json results, int exitCode,
                       const std::string& error) {
    CommandResult result;
    result.exitCode = exitCode;
    result.error = error;
    result.json["command"] = command;
    result.json["results"] = std::move(results);
    result.json["summary"] = Summary(tally);
    result.json["exit_code"] = exitCode;
    // The JSON has an "error" key only when there is an error text.
    if (!error.empty())
        result.json["error"] = error;
    return result;
}

} // namespace

bool CheckLogFile(const std::string& path, std::string& reason) {
    // Append mode leaves the lines of an existing file as they are, and nothing is written here.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        reason = "cannot open the log file " + path;
        return false;
    }
    std::fclose(file);
    return true;
}

CommandResult RunResetEach(const ResetOptions& options, const std::vector<std::string>& serials,
                           PlateRunner& runner, const RunOutput& output) {
    // The list is fixed before the first reset, so a plate plugged in during the run is not picked
    // up.
    std::vector<TZGEN15::ProbedDevice> plates;
    if (serials.empty()) {
        for (const auto& device : ListBridgeDevices())
            if (IsPlateChip(device))
                plates.push_back(device);
    } else {
        for (const std::string& serial : serials) {
            // Only the serial is filled in, which is all that ResetPlate reads. These entries do
            // not go through IsPlateChip, so a serial that is not on the bus is still attempted,
            // and one given twice is attempted twice.
            TZGEN15::ProbedDevice asked;
            asked.serial = PlateSerial(serial);
            plates.push_back(asked);
        }
    }

    Tally tally;
    Json results = Json::array();
    int lastCode = exit_code::kNoPlate;
    std::string lastError; // of the last plate attempted
    // Below 0 means that no interrupt ended the loop; the code is then worked out from the tally.
    int exitCode = -1;
    for (const auto& device : plates) {
        if (Interrupted(runner)) {
            exitCode = runner.Context().interruptExitCode();
            break;
        }
        const PlateResult plate = ResetPlate(options, device, runner);
        Count(tally, plate.outcome);
        Report(plate, options, output);
        // An interrupted plate's result is kept too, although no count includes it.
        results.push_back(plate.result.json);
        if (plate.outcome == Outcome::Interrupted) {
            exitCode = plate.result.exitCode;
            break;
        }
        // A skipped plate must not replace these: if one plate exits with 5 and the next is
        // skipped, the run had a single attempt and still exits with 5.
        if (plate.outcome != Outcome::Skipped) {
            lastCode = plate.result.exitCode;
            lastError = plate.result.error;
        }
    }
    std::string error;
    if (exitCode < 0) {
        if (tally.attempted() == 0) {
            exitCode = exit_code::kNoPlate;
            error = "no plate of card type 88 found";
        } else if (tally.attempted() == 1) {
            // A single attempt passes its own code through. From two attempts on, one failure is
            // enough for kSomeFailed, whatever its code was.
            exitCode = lastCode;
        } else {
            exitCode = tally.failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
        }
        if (exitCode != exit_code::kDone && error.empty())
            error = tally.attempted() == 1 ? lastError : "one or more plates failed";
    } else {
        error = "interrupted; the plate was closed";
    }
    if (output.err)
        output.err(TallyLine(tally));
    return Finished("reset", tally, std::move(results), exitCode, error);
}

CommandResult RunStation(const StationOptions& options, PlateRunner& runner,
                         const RunOutput& output) {
    Tally tally;
    Json results = Json::array();
    std::set<std::string> handled; // done since they came, while they stay
    bool waitingShown = false;
    int ended = -1;
    while (ended < 0 && !Interrupted(runner)) {
        // Looked at between roads only; the error boxes of a device that does not open (one
        // that another program holds) would come at every look.
        const bool dialogs = BridgeErrorDialogs;
        BridgeErrorDialogs = false;
        const std::vector<TZGEN15::ProbedDevice> devices = ListBridgeDevices();
        // Restored before a plate is reset, so that the road runs with the setting found on entry.
        BridgeErrorDialogs = dialogs;

        std::set<std::string> present;
        const TZGEN15::ProbedDevice* next = nullptr;
        for (const auto& device : devices) {
            if (!IsPlateChip(device))
                continue;
            // Every plate chip is recorded, handled or not, because the clean-up below forgets
            // each serial that is not in this set. That is why the loop does not stop at the first
            // candidate.
            present.insert(device.serial);
            if (next == nullptr && handled.count(device.serial) == 0)
                next = &device;
        }
        // A plate that has gone may come back, and is done again then.
        for (auto it = handled.begin(); it != handled.end();)
            it = present.count(*it) ? std::next(it) : handled.erase(it);

        // Nothing new on the bus: the waiting line is written once per wait, not at every look.
        // The pause is cut into steps, so an interval of 120 ms is slept as 50, 50 and 20.
        if (next == nullptr) {
            if (!waitingShown && output.err)
                output.err(TallyLine(tally) + ", waiting for a plate");
            waitingShown = true;
            // Short steps, so that an interrupt is taken at once.
            for (int waited = 0; waited < options.intervalMs && !Interrupted(runner); waited += 50)
                CurrentPorts().clock->Sleep(
                    static_cast<uint32_t>(std::min(50, options.intervalMs - waited)));
            continue;
        }
        waitingShown = false;
        // Marked before the reset and whatever its outcome, so that a failed or skipped plate is
        // not run again at every look while it stays connected.
        handled.insert(next->serial);
        const TZGEN15::ProbedDevice device = *next;
        const PlateResult plate = ResetPlate(options.reset, device, runner);
        Count(tally, plate.outcome);
        Report(plate, options.reset, output);
        results.push_back(plate.result.json);
        if (options.log)
            AppendLine(*options.log, LogLine(plate, options.reset, output.library)
                                         .dump(-1, ' ', false, Json::error_handler_t::replace));
        if (output.err)
            output.err(TallyLine(tally));
        // The bell goes to standard error, which keeps standard output to the results.
        if (plate.outcome == Outcome::Failed && options.bell) {
            std::fputs("\a", stderr);
            std::fflush(stderr);
        }
        // Any value from 0 up ends the loop. Skipped plates do not use up the count: with a count
        // of 2, one done, one skipped and one failed plate are needed to reach it in that order.
        if (plate.outcome == Outcome::Interrupted)
            ended = plate.result.exitCode;
        else if (options.count > 0 && tally.attempted() >= options.count)
            ended = 0;
    }
    // Taken from the tally alone; the value in ended only stops the loop.
    const int exitCode = tally.failed == 0 ? exit_code::kDone : exit_code::kSomeFailed;
    if (output.err)
        output.err(TallyLine(tally));
    return Finished("station", tally, std::move(results), exitCode,
                    exitCode == exit_code::kDone ? std::string() : "one or more plates failed");
}

} // namespace reflash::cli
