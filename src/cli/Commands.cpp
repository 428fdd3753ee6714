#include "cli/Commands.h"

#include "app/ResetRoad.h"
#include "bridge/ActiveConnection.h"
#include "bridge/D2XXUnit.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace reflash::cli {

namespace {

using Json = nlohmann::ordered_json;

using namespace protocol;

// No bus carries more devices than USB can address.
constexpr uint32_t kMaxListedDevices = 127;

constexpr const char* kMayBeInUse = "it may be in use by another program";

// The mask keeps the result at two digits: 7 gives "07", and larger values lose their upper bits.
std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// FPGA version: high byte major, low byte minor ("2.3").
Json FpgaText(int32_t version) {
    // A negative version means it was not read. 515, which is 0x0203, gives 515 / 256 = 2 and 515
    // % 256 = 3, so "2.3".
    if (version < 0)
        return nullptr;
    return std::to_string(version / 256) + "." + std::to_string(version % 256);
}

// Firmware version: high byte major, low byte hundredths ("1.20").
Json FirmwareText(int32_t version) {
    if (version < 0)
        return nullptr;
    // The low byte is padded to two digits: 276 is 1 * 256 + 20 and gives "1.20", while 261 gives
    // "1.05" and not "1.5".
    const int32_t hundredths = version % 256;
    return std::to_string(version / 256) + "." + (hundredths < 10 ? "0" : "") +
           std::to_string(hundredths);
}

std::string UsbId(uint32_t id) {
    char text[16];
    // The vendor ID is in the upper 16 bits and the product ID in the lower: 0x04036001 prints as
    // "0403:6001".
    std::snprintf(text, sizeof text, "%04x:%04x", id >> 16, id & 0xFFFF);
    return text;
}

// The plate as StartPlate left it; the texts are those of the device the search took, in
// UTF-8. What identification did not read is null.
Json DescribePlate(const TZGEN15& plate, int32_t index) {
    // Call it after StartPlate and before another device is opened, since serial and description
    // come from the globals and not from `plate`.
    Json json;
    json["index"] = index;
    json["serial"] = Cp1252ToUtf8(BridgeSerialNumber);
    json["description"] = Cp1252ToUtf8(BridgeDescription);
    json["card_type"] = plate.CardType;
    json["identified"] = plate.Opened;
    // Rows and columns are null unless the plate identified itself. Callers that read them as
    // numbers have to check "identified" or Opened first.
    json["rows"] = plate.Opened ? Json(plate.RowCount) : Json(nullptr);
    json["columns"] = plate.Opened ? Json(plate.ColumnCount) : Json(nullptr);
    json["fpga"] = FpgaText(plate.FpgaVersion);
    json["firmware"] = FirmwareText(plate.FirmwareVersion);
    return json;
}

// For identified plates alone: rows and columns are read as int, and get<int>() throws on null.
// The firmware may be null and then prints as "unreadable".
std::string FoundLine(const Json& plate) {
    std::string line = "found plate " + plate["serial"].get<std::string>() + ", card " +
                       std::to_string(plate["card_type"].get<int>()) + ", " +
                       std::to_string(plate["rows"].get<int>()) + " x " +
                       std::to_string(plate["columns"].get<int>());
    const Json& firmware = plate["firmware"];
    line += ", firmware " +
            (firmware.is_null() ? std::string("unreadable") : firmware.get<std::string>());
    return line;
}

// Needs a document from DescribePlate. The "plate" object that RunList stores under a device has
// no serial and cannot be passed here.
std::string PlateName(const Json& plate) {
    return "plate " + plate["serial"].get<std::string>();
}

std::string DeviceName(const TZGEN15::ProbedDevice& device) {
    return "device " + std::to_string(device.index) + " (" + Cp1252ToUtf8(device.description) + ")";
}

// Why the search took no plate: two devices with the serial asked for, or none of card type
// 88, with a word on devices that would not open.
std::string NoPlateText(const std::optional<std::string>& serial, const PlateSearch& search) {
    // Two devices with one serial are reported first, because the search then refused to choose
    // and the usual "not found" text would mislead.
    if (serial && !search.sameSerial.empty()) {
        std::string names;
        // Joins the names as a sentence would: two give "a and b", three give "a, b and c". The
        // last name gets " and ", the first nothing, the others a comma.
        for (size_t i = 0; i < search.sameSerial.size(); ++i)
            names += (i == 0                              ? ""
                      : i + 1 == search.sameSerial.size() ? " and "
                                                          : ", ") +
                     DeviceName(search.sameSerial[i]);
        return std::to_string(search.sameSerial.size()) + " plates carry serial " + *serial + ": " +
               names + "; none was taken";
    }
    std::string text = "no plate of card type 88 found";
    if (serial)
        text += " with serial " + *serial;
    // A device that would not open could be the plate sought, so each such device is named after
    // the main reason.
    for (const auto& device : search.seen)
        if (!device.opened)
            text += "; device " + std::to_string(device.index) + " could not be opened (" +
                    kMayBeInUse + ")";
    return text;
}

std::string SerialChangedText(const std::string& serial, const std::string& found, int32_t index,
                              const char* nothing) {
    // An empty `found` means the serial could not be read the second time. `nothing` is the
    // caller's closing phrase, saying what was not done to the plate.
    return "device " + std::to_string(index) + " no longer carries serial " + serial + " (" +
           (found.empty() ? std::string("its serial could not be read")
                          : "it reports " + Cp1252ToUtf8(found)) +
           "): the bus changed after the search; " + nothing;
}

void Progress(CommandContext& context, const std::string& line) {
    // The function is empty under --quiet, and calling an empty std::function would throw.
    if (context.progress)
        context.progress(line);
}

// Takes the result by value and hands it back, so callers move theirs in and assign the return.
// JSON and text gathered so far are kept; the JSON gets the code and error later, in Finish.
CommandResult Fail(CommandResult result, int code, const std::string& error) {
    result.exitCode = code;
    result.error = error;
    return result;
}

// True for results that already stand for a timeout or a signal, whose codes start at 128. Finish
// uses it so as not to replace a timeout with an interrupt.
bool Ended(const CommandResult& result) {
    return result.exitCode == exit_code::kTimedOut || result.exitCode >= 128;
}

// An interrupt or the deadline ended the command at a frame; the plate was closed.
CommandResult Interrupted(CommandResult result, CommandContext& context) {
    // A timeout and a signal raise the same exception, so the interrupter is asked which it was.
    if (context.interrupter.TimedOut())
        return Fail(std::move(result), exit_code::kTimedOut, "timed out; the plate was closed");
    return Fail(std::move(result), context.interruptExitCode(),
                "interrupted; the plate was closed");
}

// Finishes a result: its exit code into the JSON document, and an interrupt that arrived
// when no exchange was left to cut short still ends the command as interrupted.
CommandResult Finish(CommandResult result, CommandContext& context) {
    // Without this, a Ctrl+C that came after the last exchange would be lost and the command would
    // report plain success.
    if (context.interruptRequested.load() && !Ended(result))
        result = Interrupted(std::move(result), context);
    // Written after the check above, so the document carries the code the command really returns.
    result.json["exit_code"] = result.exitCode;
    if (!result.error.empty())
        result.json["error"] = result.error;
    return result;
}

// What the reset road reports: the search, the plate found, progress and the read-back, into
// the result as they come.
class ResetProgress final : public ResetRoadObserver {
public:
    // Holds references to RunReset's context and result. Whatever the road has reported is
    // therefore in the JSON even when an exception ends it halfway.
    ResetProgress(CommandContext& context, CommandResult& result)
        : context_(context), result_(result) {}

    void Searched(const PlateSearch& search) override {
        // Kept because NoPlateError needs the devices seen, after the road has returned nothing
        // but a code.
        search_ = search;
        result_.json["search_code"] = search.result;
    }
    void Started(const TZGEN15& plate, int32_t index) override {
        result_.json["plate"] = DescribePlate(plate, index);
        // The description is stored in either case, but FoundLine needs rows and columns, which
        // are null for a plate that did not identify itself.
        if (plate.Opened)
            Progress(context_, FoundLine(result_.json["plate"]));
    }
    void SerialChanged(const std::string& found) override {
        serialChanged_ = true;
        found_ = found;
    }
    void IdentityRead(std::span<const uint8_t> block) override {
        result_.json["identity"] = std::vector<uint8_t>(block.begin(), block.end());
    }
    void Writing(uint8_t value) override {
        // Remembered for the comparison in ReadBack and for the text of VerifyError.
        written_ = value;
        Progress(context_, "writing cell 16 = " + std::to_string(value));
    }
    void ReadBack(std::optional<uint8_t> cell) override {
        readBack_ = cell;
        result_.json["read_back"] = cell ? Json(*cell) : Json(nullptr);
        // An empty optional is not equal to a value, so a read-back that failed does not count as
        // verified.
        if (cell == written_)
            Progress(context_, "verified");
    }
    // The close's frames are not cut short: the plate is closed whatever comes.
    void Closing() override { context_.interrupter.Hold(true); }

    // Why the road found no plate.
    std::string NoPlateError(const ResetOptions& options) const {
        // Tested first: here the search did find a plate, and the generic text would say that none
        // was found. It reads *options.serial, so it relies on a change being reported just when a
        // serial was asked for.
        if (serialChanged_)
            return SerialChangedText(*options.serial, found_, search_.result,
                                     "nothing was written");
        return NoPlateText(options.serial, search_);
    }
    // Why the read-back failed the road.
    std::string VerifyError() const {
        // No answer and a wrong value are told apart here, and the value is read from the optional
        // after this test.
        if (!readBack_)
            return "cell 16 could not be read back (no answer, or one not framed as it must be)";
        return "cell 16 reads back " + std::to_string(*readBack_) + ", not " +
               std::to_string(written_) + ": the plate did not keep the write";
    }

private:
    CommandContext& context_;
    CommandResult& result_;
    PlateSearch search_;
    bool serialChanged_ = false;
    std::string found_;
    uint8_t written_ = 0;
    std::optional<uint8_t> readBack_;
};

// The read paths' road: the reset road's search and start, one EEPROM read taken only when its
// answer is framed whole, and the close. True with the bytes in `bytes`; false with the failure
// in `result`.
bool ReadPlate(const std::optional<std::string>& serial, uint8_t address, int32_t count,
               std::span<uint8_t> bytes, CommandContext& context, CommandResult& result) {
    ActiveConnection plate;
    int32_t read = -1;
    std::string found;
    bool sameSerial = true;
    PlateSearch search;
    try {
        const std::optional<std::string> plateSerial =
            serial ? std::optional<std::string>(PlateSerial(*serial)) : std::nullopt;
        search = FindResetPlate(*plate, plateSerial);
        result.json["search_code"] = search.result;
        if (search.result < 0) {
            result = Fail(std::move(result), exit_code::kNoPlate, NoPlateText(serial, search));
            return false;
        }
        plate->StartPlate(search.result);
        // Also reads the opened device's texts again, for the description below.
        sameSerial = !plateSerial || OpenedPlateHasSerial(*plateSerial, found);
        result.json["plate"] = DescribePlate(*plate, search.result);
        if (sameSerial && plate->Opened) {
            Progress(context, FoundLine(result.json["plate"]));
            read = plate->ReadEepromWhole(address, count, bytes);
        }
    } catch (const BridgeCallInterrupted&) {
        context.interrupter.Hold(true);
        plate->ClosePlate();
        result = Interrupted(std::move(result), context);
        return false;
    }
    context.interrupter.Hold(true);
    const bool identified = plate->Opened;
    plate->ClosePlate();
    const Json& described = result.json["plate"];
    if (!sameSerial)
        result = Fail(std::move(result), exit_code::kNoPlate,
                      SerialChangedText(*serial, found, search.result, "nothing was read"));
    else if (!identified)
        result = Fail(std::move(result), exit_code::kNotIdentified,
                      PlateName(described) + " was found but did not identify itself");
    else if (read == kAnswerMisaligned)
        result = Fail(std::move(result), exit_code::kIdentityUnreadable,
                      PlateName(described) +
                          ": the answer to the EEPROM read was not framed as it must be (a "
                          "byte too many or too few); nothing was read");
    else if (read != count)
        result = Fail(std::move(result), exit_code::kIdentityUnreadable,
                      PlateName(described) + ": the EEPROM bytes could not be read");
    return result.exitCode == exit_code::kDone;
}

// Searches and reads cell 16 through ReadPlate and does not enter the reset road, so no write is
// sent. The document has the reset's own keys, with current_value null until the read has
// succeeded.
CommandResult DryRun(const ResetOptions& options, CommandContext& context) {
    CommandResult result;
    result.json["command"] = "reset";
    result.json["value"] = options.request.value;
    result.json["serial"] = options.serial ? Json(*options.serial) : Json(nullptr);
    result.json["verify"] = options.request.verify;
    result.json["dry_run"] = true;
    result.json["current_value"] = nullptr;
    Progress(context, "searching...");
    std::array<uint8_t, 1> cell{};
    if (ReadPlate(options.serial, kResetCell, 1, cell, context, result)) {
        result.json["current_value"] = cell[0];
        result.text = "cell 16 = " + std::to_string(cell[0]) + " on " +
                      PlateName(result.json["plate"]) + " (dry run: nothing written)";
    }
    return Finish(std::move(result), context);
}

} // namespace

std::string PlateSerial(const std::string& typed) {
    // Text that is not valid UTF-8 is taken to be in the bridge's encoding already and passes
    // unchanged; for plain ASCII both ways give the same result.
    return IsUtf8(typed) ? Utf8ToCp1252(typed) : typed;
}

std::string ChipName(uint32_t deviceType) {
    // The position is the D2XX device type number, so the order must not change: 6 gives
    // "FT2232H". A number past the end, such as 12, gives "type 12".
    static const char* const names[] = {"FT232BM", "FT232AM", "FT100AX", "unknown", "FT2232C",
                                        "FT232R",  "FT2232H", "FT4232H", "FT232H",  "FT-X"};
    if (deviceType < std::size(names))
        return names[deviceType];
    return "type " + std::to_string(deviceType);
}

CommandResult RunReset(const ResetOptions& options, CommandContext& context) {
    if (options.dryRun)
        return DryRun(options, context);
    const ResetRequest& request = options.request;
    CommandResult result;
    // The request's fields go in before the road starts, so they lead the document and are there
    // even if the road is interrupted.
    result.json["command"] = "reset";
    result.json["value"] = request.value;
    result.json["serial"] = options.serial ? Json(*options.serial) : Json(nullptr);
    result.json["verify"] = request.verify;
    result.json["dry_run"] = false;
    Progress(context, "searching...");

    ResetProgress progress(context, result);
    int code;
    try {
        code = RunResetRoad(request, progress);
    } catch (const BridgeCallInterrupted&) {
        // The result keeps what the observer stored up to the interrupt, for example the plate
        // found.
        return Finish(Interrupted(std::move(result), context), context);
    }
    result.json["ret_code"] = code;
    // A copy, because the calls below move `result` away while naming the plate. It is null when
    // no plate was started; the no-plate case does not use it.
    const Json plate = result.json.contains("plate") ? result.json["plate"] : Json();
    switch (code) {
    case reset_code::kWritten:
        result.text = "cell 16 = " + std::to_string(request.value) + " written on " +
                      PlateName(plate) + (request.verify ? ", verified" : "");
        break;
    case reset_code::kNoPlateFound:
        // Covers two cases: the search found nothing to take, or the device it took no longer
        // carried the serial when opened. The observer knows which.
        result = Fail(std::move(result), exit_code::kNoPlate, progress.NoPlateError(options));
        break;
    case reset_code::kNotIdentified:
        result = Fail(std::move(result), exit_code::kNotIdentified,
                      PlateName(plate) + " was found but did not identify itself");
        break;
    case reset_code::kIdentityReadFailed:
        result = Fail(std::move(result), exit_code::kIdentityUnreadable,
                      PlateName(plate) + ": its identity block could not be read");
        break;
    case reset_code::kWriteFailed:
        result = Fail(std::move(result), exit_code::kWriteRefused,
                      PlateName(plate) + " refused the write of cell 16 or did not confirm it");
        break;
    case reset_code::kReadBackFailed:
        result = Fail(std::move(result), exit_code::kVerifyFailed,
                      PlateName(plate) + ": " + progress.VerifyError());
        break;
    // A code this switch does not know counts as a failure, so it cannot be reported as a finished
    // write.
    default:
        result = Fail(std::move(result), exit_code::kWriteRefused,
                      "unexpected result " + std::to_string(code));
        break;
    }
    return Finish(std::move(result), context);
}

CommandResult RunList(CommandContext& context) {
    CommandResult result;
    result.json["command"] = "list";
    Json devices = Json::array();
    Progress(context, "searching...");
    GetFTDeviceCount();
    // The count comes from a global, read right after the call that looks for devices. The cap
    // bounds the loop: a count of 200 would be cut to 127.
    const uint32_t count = std::min(BridgeDeviceCount, kMaxListedDevices);
    int plates = 0;
    int identifiedPlates = 0;
    // The flag is also tested between devices, so an interrupt that met no bridge call stops the
    // list here; Finish then marks the result as interrupted.
    for (uint32_t i = 0; i < count && !context.interruptRequested.load(); ++i) {
        ActiveConnection plate;
        Json device;
        device["index"] = i;
        try {
            TZGEN15::ProbedDevice seen;
            // Accepts whatever card type the device reports, where a reset takes just the type it
            // is meant for. `seen` is filled with what the probe learned, and `answered` tells
            // whether the device opened.
            const int32_t probe = plate->ProbeDevice(i, kAnyCardType, nullptr, &seen);
            device["opened"] = seen.answered;
            if (seen.answered) {
                device["chip"] = ChipName(seen.deviceType);
                device["chip_type"] = seen.deviceType;
                device["usb_id"] = UsbId(seen.deviceId);
                device["serial"] = Cp1252ToUtf8(seen.serial);
                device["description"] = Cp1252ToUtf8(seen.description);
            }
            if (probe == kProbeMatched) {
                ++plates;
                plate->StartPlate(static_cast<int32_t>(i));
                if (plate->Opened)
                    ++identifiedPlates;
                Json described = DescribePlate(*plate, static_cast<int32_t>(i));
                Json info;
                // Copies a chosen part: serial and description already stand on the device itself.
                // For this reason the object cannot be passed to FoundLine or PlateName.
                for (const char* key :
                     {"card_type", "identified", "rows", "columns", "fpga", "firmware"})
                    info[key] = described[key];
                // FoundLine then shows the serial the probe read, the same one the listing prints,
                // and not what the global holds after the start.
                described["serial"] = device["serial"];
                // The identity block as the search's check read it: read again, it would say
                // the same.
                info["identity"] = seen.identityRead ? Json(seen.identity) : Json(nullptr);
                if (plate->Opened)
                    Progress(context, FoundLine(described));
                device["plate"] = info;
                context.interrupter.Hold(true);
                // The close's short stop waits for the answer length the last exchange left
                // (identification's 10-byte read): told the stop's own, it does not wait out
                // its allowance.
                if (IsShortStopType(plate->CardType))
                    plate->ExpectedAnswerLength = kShortStopAnswerLength;
                plate->ClosePlate();
                // Released again, unlike in ReadPlate, because more devices follow and they must
                // remain open to interrupts and the deadline.
                context.interrupter.Hold(false);
            } else {
                device["plate"] = nullptr;
                if (probe < 0)
                    device["plate_check"] = probe; // kIdentityUnreadable: any card type is taken
            }
        } catch (const BridgeCallInterrupted&) {
            context.interrupter.Hold(true);
            plate->ClosePlate();
            // The device is kept with whatever was learned so far, so keys such as "opened" or
            // "plate" may be missing. Returning here keeps it from the text loop below, which
            // expects them.
            devices.push_back(device);
            result.json["devices"] = devices;
            return Finish(Interrupted(std::move(result), context), context);
        }
        devices.push_back(device);
    }
    result.json["devices"] = devices;

    // The text is made from the finished JSON in a second pass, so both outputs show the same
    // data. A line reads like "0  FT232R  0403:6001  SERIAL  DESCRIPTION", with a second line for
    // a plate.
    for (const Json& device : devices) {
        std::string line = std::to_string(device["index"].get<uint32_t>()) + "  ";
        if (!device["opened"].get<bool>()) {
            result.text += line + "(could not be opened: " + kMayBeInUse + ")\n";
            // A device that did not open has no chip, ID or texts in its document, so the rest of
            // the loop must not read them.
            continue;
        }
        line += device["chip"].get<std::string>() + "  " + device["usb_id"].get<std::string>() +
                "  " + device["serial"].get<std::string>() + "  " +
                device["description"].get<std::string>() + "\n";
        const Json& info = device["plate"];
        if (!info.is_null()) {
            line += "   plate: card " + std::to_string(info["card_type"].get<int>());
            if (info["identified"].get<bool>()) {
                line += ", " + std::to_string(info["rows"].get<int>()) + " x " +
                        std::to_string(info["columns"].get<int>());
                line += ", FPGA " + (info["fpga"].is_null() ? std::string("unreadable")
                                                            : info["fpga"].get<std::string>());
                line += ", firmware " + (info["firmware"].is_null()
                                             ? std::string("unreadable")
                                             : info["firmware"].get<std::string>());
                line += ", identity";
                if (info["identity"].is_null())
                    line += " unreadable";
                else
                    for (const auto& byte : info["identity"])
                        line += " " + Hex2(byte.get<unsigned>());
            } else {
                line += ", did not identify itself";
            }
            line += "\n";
        } else if (device.contains("plate_check")) {
            line += "   no answer to the identity read\n";
        }
        result.text += line;
    }
    // Also makes sure the text is not empty, which the call to back() below depends on.
    if (devices.empty())
        result.text = "no bridge device\n";
    // The printing side adds the last line end, so the one here is removed to avoid a blank line.
    if (result.text.back() == '\n')
        result.text.pop_back();
    // The listing is kept along with the error, so a bus with bridges but no plate still prints
    // them and ends with exit 3. One identified plate is enough for success, even if others failed
    // to identify themselves.
    if (plates == 0)
        result = Fail(std::move(result), exit_code::kNoPlate, "no plate found");
    else if (identifiedPlates == 0)
        result = Fail(std::move(result), exit_code::kNotIdentified, "no plate identified itself");
    return Finish(std::move(result), context);
}

CommandResult RunRead(const ReadOptions& options, CommandContext& context) {
    CommandResult result;
    result.json["command"] = "read";
    result.json["address"] = options.address;
    result.json["count"] = options.count;
    result.json["serial"] = options.serial ? Json(*options.serial) : Json(nullptr);
    Progress(context, "searching...");

    // Holds the whole EEPROM, so the largest count of 255 fits. RunCli has checked that address
    // and count stay within 256 bytes, and the cast below relies on the address being at most 255.
    std::array<uint8_t, 256> bytes{};
    if (!ReadPlate(options.serial, static_cast<uint8_t>(options.address), options.count,
                   std::span<uint8_t>(bytes.data(), bytes.size()), context, result))
        return Finish(std::move(result), context);

    Json data = Json::array();
    // Just the first `count` entries were read; the rest of the buffer is still zero and must not
    // be shown as EEPROM content.
    for (int i = 0; i < options.count; ++i)
        data.push_back(bytes[static_cast<size_t>(i)]);
    result.json["bytes"] = data;
    // 16 bytes a line, each line led by its address.
    for (int i = 0; i < options.count; i += 16) {
        char address[8];
        // Lines start at the address asked for and are not aligned to 16. Address 20 with count 20
        // gives "0014:" with 16 bytes, then "0024:" with the other 4.
        std::snprintf(address, sizeof address, "%04x:", options.address + i);
        std::string line = address;
        for (int j = i; j < std::min(options.count, i + 16); ++j) {
            line += ' ';
            line += Hex2(bytes[static_cast<size_t>(j)]);
        }
        // The break goes before every line but the first, so the text ends without one and the
        // printing side can add its own.
        if (i > 0)
            result.text += '\n';
        result.text += line;
    }
    return Finish(std::move(result), context);
}

} // namespace reflash::cli
