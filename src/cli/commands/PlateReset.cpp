#include "cli/commands/PlateReset.h"

#include "cli/Documents.h"
#include "cli/commands/PlateRead.h"
#include "platform/InterruptibleD2xx.h"
#include "platform/Text.h"

#include <chrono>
#include <cstdio>

namespace reflash::cli {

namespace {

// What the reset road reports: the search, the plate found, progress and the read-back, into
// the result as they come.
class ResetProgress final : public ResetRoadObserver {
public:
    ResetProgress(CommandContext& context, CommandResult& result)
        : context_(context), result_(result) {}

    void Searched(const PlateSearch& search) override {
        search_ = search;
        result_.json["search_code"] = search.result;
    }
    void Started(const PlateInfo& plate) override {
        plate_ = plate;
        result_.json["plate"] = PlateDocument(plate);
        if (plate.identified)
            Progress(context_, FoundLine(plate));
    }
    void SerialChanged(const std::string& found) override {
        serialChanged_ = true;
        found_ = found;
    }
    void IdentityRead(std::span<const uint8_t> block) override {
        result_.json["identity"] = std::vector<uint8_t>(block.begin(), block.end());
    }
    void Writing(uint8_t value) override {
        written_ = value;
        Progress(context_, "writing cell 16 = " + std::to_string(value));
    }
    void ReadBack(std::optional<uint8_t> cell) override {
        readBack_ = cell;
        result_.json["read_back"] = cell ? Json(*cell) : Json(nullptr);
        if (cell == written_)
            Progress(context_, "verified");
    }
    // The close's frames are not cut short: the plate is closed whatever comes.
    void Closing() override { context_.interrupter.Hold(true); }

    // The failure of a road that ended with `code`, for a plate asked for as `options` say.
    CommandResult Failed(CommandResult result, int code, const ResetOptions& options) const {
        const std::string plate = PlateName(plate_);
        switch (code) {
        case reset_code::kNoPlateFound:
            return Fail(std::move(result), exit_code::kNoPlate, NoPlateError(options));
        case reset_code::kNotIdentified:
            return Fail(std::move(result), exit_code::kNotIdentified,
                        plate + " was found but did not identify itself");
        case reset_code::kIdentityReadFailed:
            return Fail(std::move(result), exit_code::kIdentityUnreadable,
                        plate + ": its identity block could not be read");
        case reset_code::kWriteFailed:
            return Fail(std::move(result), exit_code::kWriteRefused,
                        plate + " refused the write of cell 16 or did not confirm it");
        case reset_code::kReadBackFailed:
            return Fail(std::move(result), exit_code::kVerifyFailed, plate + ": " + VerifyError());
        default:
            return Fail(std::move(result), exit_code::kWriteRefused,
                        "unexpected result " + std::to_string(code));
        }
    }

private:
    // Why the road found no plate.
    std::string NoPlateError(const ResetOptions& options) const {
        if (serialChanged_)
            return SerialChangedText(*options.serial, found_, search_.result,
                                     "nothing was written");
        return NoPlateText(options.serial, search_);
    }
    // Why the read-back failed the road.
    std::string VerifyError() const {
        if (!readBack_)
            return "cell 16 could not be read back (no answer, or one not framed as it must be)";
        return "cell 16 reads back " + std::to_string(*readBack_) + ", not " +
               std::to_string(written_) + ": the plate did not keep the write";
    }

    CommandContext& context_;
    CommandResult& result_;
    PlateSearch search_;
    PlateInfo plate_;
    bool serialChanged_ = false;
    std::string found_;
    uint8_t written_ = 0;
    std::optional<uint8_t> readBack_;
};

Json ResetDocument(const ResetOptions& options) {
    Json document = CommandDocument("reset");
    document["value"] = options.request.value;
    document["serial"] = TypedOrNull(options.serial);
    document["verify"] = options.request.verify;
    document["dry_run"] = options.dryRun;
    return document;
}

CommandResult DryRun(const ResetOptions& options, CommandContext& context) {
    CommandResult result;
    result.json = ResetDocument(options);
    result.json["current_value"] = nullptr;
    Progress(context, "searching...");
    std::vector<uint8_t> cell;
    if (ReadPlate(options.serial, kResetCellAddress, 1, context, result, cell)) {
        result.json["current_value"] = cell[0];
        result.text = "cell 16 = " + std::to_string(cell[0]) + " on " +
                      PlateName(result.json["plate"]) + " (dry run: nothing written)";
    }
    return Finish(std::move(result), context);
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

Outcome OutcomeOf(const CommandResult& result) {
    const int code = result.exitCode;
    if (code == exit_code::kDone)
        return Outcome::Done;
    if (code >= 128)
        return Outcome::Interrupted;
    if (code == exit_code::kNoPlate && result.json.contains("search_code") &&
        IsOtherCardType(result.json["search_code"].get<int32_t>()))
        return Outcome::Skipped;
    return Outcome::Failed;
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
    default: return result.exitCode >= 128 ? "interrupted" : "failed";
    }
}

std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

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

} // namespace

CommandResult RunReset(const ResetOptions& options, CommandContext& context) {
    if (options.dryRun)
        return DryRun(options, context);
    CommandResult result;
    result.json = ResetDocument(options);
    Progress(context, "searching...");

    ResetProgress progress(context, result);
    int code;
    try {
        code = RunResetRoad(options.request, progress);
    } catch (const BridgeCallInterrupted&) {
        return Finish(Interrupted(std::move(result), context), context);
    }
    result.json["ret_code"] = code;
    if (code == reset_code::kWritten)
        result.text = "cell 16 = " + std::to_string(options.request.value) + " written on " +
                      PlateName(result.json["plate"]) +
                      (options.request.verify ? ", verified" : "");
    else
        result = progress.Failed(std::move(result), code, options);
    return Finish(std::move(result), context);
}

void Tally::Count(Outcome outcome) {
    if (outcome == Outcome::Done)
        ++done;
    else if (outcome == Outcome::Failed)
        ++failed;
    else if (outcome == Outcome::Skipped)
        ++skipped;
}

std::string Tally::Line() const {
    std::string line = "done " + std::to_string(done) + ", failed " + std::to_string(failed);
    if (skipped > 0)
        line += ", skipped " + std::to_string(skipped);
    return line;
}

Json Tally::Document() const {
    Json summary;
    summary["done"] = done;
    summary["failed"] = failed;
    summary["skipped"] = skipped;
    return summary;
}

PlateResult ResetPlate(const ResetOptions& base, const std::string& plateSerial,
                       PlateRunner& runner) {
    ResetOptions options = base;
    options.serial = Cp1252ToUtf8(plateSerial);
    options.request.serial = plateSerial;
    PlateResult plate;
    plate.serial = *options.serial;
    const auto start = std::chrono::steady_clock::now();
    plate.result = runner.Run([&] { return RunReset(options, runner.Context()); }, plate.serial);
    plate.durationMs = MillisecondsSince(start);
    plate.outcome = OutcomeOf(plate.result);
    plate.result.json["duration_ms"] = plate.durationMs;
    return plate;
}

void Report(const PlateResult& plate, const ResetOptions& options, const Printer& printer) {
    printer.Result(ResultLine(plate, options), plate.result.json);
}

CommandResult SeveralPlatesResult(const char* command, const Tally& tally, Json results,
                                  int exitCode, const std::string& error) {
    CommandResult result;
    result.json = CommandDocument(command);
    result.json["results"] = std::move(results);
    result.json["summary"] = tally.Document();
    return Documented(Fail(std::move(result), exitCode, error));
}

} // namespace reflash::cli
