#include "cli/commands/PlateReset.h"

#include "cli/Documents.h"
#include "cli/commands/PlateLog.h"
#include "cli/commands/PlateRead.h"
#include "platform/InterruptibleD2xx.h"
#include "platform/Text.h"

#include <chrono>
#include <cstdio>

namespace reflash::cli {

namespace {

// The reason word of the road's failure.
const char* ReasonWord(RoadFailure why) {
    switch (why) {
    case RoadFailure::OtherCardType: return "other_card_type";
    case RoadFailure::DuplicateSerial: return "duplicate_serial";
    case RoadFailure::BusChanged: return "bus_changed";
    case RoadFailure::Unplugged: return "unplugged";
    case RoadFailure::NotIdentified: return "not_identified";
    case RoadFailure::IdentityUnreadable: return "identity_unreadable";
    case RoadFailure::WriteRefused: return "write_refused";
    case RoadFailure::ReadBackDiffers: return "read_back_differs";
    case RoadFailure::Misaligned: return "misaligned";
    case RoadFailure::NoAnswer: return "no_answer";
    case RoadFailure::NotFound:
    default: return "not_found";
    }
}

// The chip and USB id of the device taken, as the search read them.
void AddChip(Json& plate, const PlateSearch& search, int32_t index) {
    for (const DeviceInfo& device : search.seen)
        if (static_cast<int32_t>(device.index) == index && device.answered) {
            plate["chip_type"] = device.chipType;
            plate["usb_id"] = UsbIdText(device.usbId);
        }
}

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
        AddChip(result_.json["plate"], search_, plate.index);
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
    void ValueBefore(std::optional<uint8_t> cell) override {
        result_.json["value_before"] = cell ? Json(*cell) : Json(nullptr);
    }
    void Failed(RoadFailure why) override { failure_ = why; }
    // The close's frames are not cut short: the plate is closed whatever comes. A road that
    // searches again after a close can be interrupted again.
    void Closing() override { context_.interrupter.Hold(true); }
    void Closed() override { context_.interrupter.Hold(false); }

    // The failure of a road that ended with `code`, for a plate asked for as `options` say,
    // with its reason.
    CommandResult Failed(CommandResult result, int code, const ResetOptions& options) const {
        result.json["reason"] = ReasonWord(failure_);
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
    RoadFailure failure_ = RoadFailure::NotFound;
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
    return WithOutcome(Finish(std::move(result), context));
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(ms) / 1000.0);
    return text;
}

std::string ResultLine(const PlateResult& plate, const ResetOptions& options) {
    const std::string serial = !plate.serial.empty()              ? plate.serial
                               : ReasonOf(plate.result) == "busy" ? std::string("(busy device)")
                                                                  : std::string("(no serial)");
    const std::string reason = ReasonOf(plate.result);
    switch (plate.outcome) {
    case Outcome::Ok:
        return serial + "  ok  " + std::to_string(options.request.value) +
               (options.request.verify ? " verified" : "") + "  " + Seconds(plate.durationMs);
    case Outcome::Skipped: return serial + "  skipped  " + reason;
    case Outcome::Interrupted:
        return serial + "  INTERRUPTED  " + std::to_string(plate.result.exitCode) + " " + reason +
               ": the result is not known";
    case Outcome::Failed:
    default: return serial + "  FAILED  " + std::to_string(plate.result.exitCode) + " " + reason;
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
    // What cell 16 held, for the record; not on the window's road (no serial, no verify).
    ResetRequest request = options.request;
    request.readBefore = request.serial.has_value() || request.verify;
    if (request.readBefore)
        result.json["value_before"] = nullptr;
    int code;
    try {
        code = RunResetRoad(request, progress);
    } catch (const BridgeCallInterrupted&) {
        return WithOutcome(Finish(Interrupted(std::move(result), context), context));
    }
    result.json["ret_code"] = code;
    if (code == reset_code::kWritten)
        result.text = "cell 16 = " + std::to_string(options.request.value) + " written on " +
                      PlateName(result.json["plate"]) +
                      (options.request.verify ? ", verified" : "");
    else
        result = progress.Failed(std::move(result), code, options);
    return WithOutcome(Finish(std::move(result), context));
}

void Tally::Count(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok: ++done; break;
    case Outcome::Failed: ++failed; break;
    case Outcome::Skipped: ++skipped; break;
    case Outcome::Interrupted: ++interrupted; break;
    }
}

std::string Tally::Line() const {
    std::string line = "done " + std::to_string(done) + ", failed " + std::to_string(failed);
    if (skipped > 0)
        line += ", skipped " + std::to_string(skipped);
    if (interrupted > 0)
        line += ", interrupted " + std::to_string(interrupted);
    return line;
}

Json Tally::Document() const {
    Json summary;
    summary["done"] = done;
    summary["failed"] = failed;
    summary["skipped"] = skipped;
    summary["interrupted"] = interrupted;
    return summary;
}

PlateResult ResetPlate(const ResetOptions& base, const std::string& plateSerial,
                       PlateRunner& runner) {
    ResetOptions options = base;
    options.serial = Cp1252ToUtf8(plateSerial);
    options.request.serial = plateSerial;
    PlateResult plate;
    plate.serial = *options.serial;
    plate.roadId = NewRoadId();
    plate.started = std::chrono::system_clock::now();
    const auto start = std::chrono::steady_clock::now();
    plate.result = runner.Run([&] { return RunReset(options, runner.Context()); }, plate.serial);
    plate.durationMs = MillisecondsSince(start);
    plate.ended = std::chrono::system_clock::now();
    // The runner's own failure: the plate's trace could not be created.
    if (plate.result.exitCode == exit_code::kUsage)
        plate.result.json["reason"] = "trace_not_created";
    plate.result = WithOutcome(std::move(plate.result));
    plate.outcome = OutcomeOf(plate.result.exitCode, ReasonOf(plate.result));
    plate.result.json["duration_ms"] = plate.durationMs;
    return plate;
}

namespace {

PlateResult UnopenedPlate(const std::string& serial, const char* reason, const std::string& error,
                          const ResetOptions& options) {
    PlateResult plate;
    plate.serial = serial;
    plate.roadId = NewRoadId();
    plate.started = plate.ended = std::chrono::system_clock::now();
    ResetOptions asked = options;
    asked.serial = serial.empty() ? std::nullopt : std::optional<std::string>(serial);
    plate.result.json = ResetDocument(asked);
    plate.result.json["reason"] = reason;
    plate.result =
        WithOutcome(Documented(Fail(std::move(plate.result), exit_code::kNoPlate, error)));
    plate.result.json["attempts"] = Json::array({AttemptDocument(plate.result)});
    plate.result.json["duration_ms"] = 0;
    plate.outcome = Outcome::Failed;
    return plate;
}

} // namespace

PlateResult DuplicateSerial(const std::string& plateSerial, int devices,
                            const ResetOptions& options) {
    const std::string serial = Cp1252ToUtf8(plateSerial);
    return UnopenedPlate(serial, "duplicate_serial",
                         std::to_string(devices) + " devices carry serial " + serial +
                             ": neither is reset while both are plugged in; nothing was opened",
                         options);
}

PlateResult BusyDevice(uint32_t index, const ResetOptions& options) {
    return UnopenedPlate("", "busy",
                         "device " + std::to_string(index) + " is listed but did not open (" +
                             kMayBeInUse + "); it was not reset",
                         options);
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
