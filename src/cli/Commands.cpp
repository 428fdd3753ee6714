#include "cli/Commands.h"

#include "app/ResetRoad.h"
#include "bridge/ActiveConnection.h"
#include "bridge/D2XXUnit.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"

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

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// FPGA version: high byte major, low byte minor ("2.3").
Json FpgaText(int32_t version) {
    if (version < 0)
        return nullptr;
    return std::to_string(version / 256) + "." + std::to_string(version % 256);
}

// Firmware version: high byte major, low byte hundredths ("1.20").
Json FirmwareText(int32_t version) {
    if (version < 0)
        return nullptr;
    const int32_t hundredths = version % 256;
    return std::to_string(version / 256) + "." + (hundredths < 10 ? "0" : "") +
           std::to_string(hundredths);
}

std::string UsbId(uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", id >> 16, id & 0xFFFF);
    return text;
}

// The plate as StartPlate left it; the texts are those of the device the search took.
Json DescribePlate(const TZGEN15& plate, int32_t index) {
    Json json;
    json["index"] = index;
    json["serial"] = std::string(BridgeSerialNumber);
    json["description"] = std::string(BridgeDescription);
    json["card_type"] = plate.CardType;
    json["identified"] = plate.Opened;
    json["rows"] = plate.RowCount;
    json["columns"] = plate.ColumnCount;
    json["fpga"] = FpgaText(plate.FpgaVersion);
    json["firmware"] = FirmwareText(plate.FirmwareVersion);
    return json;
}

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

std::string PlateName(const Json& plate) {
    return "plate " + plate["serial"].get<std::string>();
}

std::string NoPlateText(const std::optional<std::string>& serial) {
    std::string text = "no plate of card type 88 found";
    if (serial)
        text += " with serial " + *serial;
    return text;
}

void Progress(CommandContext& context, const std::string& line) {
    if (context.progress)
        context.progress(line);
}

CommandResult Fail(CommandResult result, int code, const std::string& error) {
    result.exitCode = code;
    result.error = error;
    return result;
}

CommandResult Interrupted(CommandResult result) {
    return Fail(std::move(result), exit_code::kInterrupted, "interrupted; the plate was closed");
}

// Finishes a result: its exit code into the JSON document, and an interrupt that arrived
// when no exchange was left to cut short still ends the command as interrupted.
CommandResult Finish(CommandResult result, CommandContext& context) {
    if (context.interruptRequested.load() && result.exitCode != exit_code::kInterrupted)
        result = Interrupted(std::move(result));
    result.json["exit_code"] = result.exitCode;
    if (!result.error.empty())
        result.json["error"] = result.error;
    return result;
}

// What the reset road reports: the search's code, the plate found, progress and the read-back,
// into the result as they come.
class ResetProgress final : public ResetRoadObserver {
public:
    ResetProgress(CommandContext& context, CommandResult& result)
        : context_(context), result_(result) {}

    void Searched(int32_t code) override { result_.json["search_code"] = code; }
    void Started(const TZGEN15& plate, int32_t index) override {
        result_.json["plate"] = DescribePlate(plate, index);
        if (plate.Opened)
            Progress(context_, FoundLine(result_.json["plate"]));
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

    // Why the read-back failed the road.
    std::string VerifyError() const {
        if (!readBack_)
            return "cell 16 could not be read back";
        return "cell 16 reads back " + std::to_string(*readBack_) + ", not " +
               std::to_string(written_) + ": the plate did not keep the write";
    }

private:
    CommandContext& context_;
    CommandResult& result_;
    uint8_t written_ = 0;
    std::optional<uint8_t> readBack_;
};

} // namespace

std::string ChipName(uint32_t deviceType) {
    static const char* const names[] = {"FT232BM", "FT232AM", "FT100AX", "unknown", "FT2232C",
                                        "FT232R",  "FT2232H", "FT4232H", "FT232H",  "FT-X"};
    if (deviceType < std::size(names))
        return names[deviceType];
    return "type " + std::to_string(deviceType);
}

CommandResult RunReset(const ResetRequest& request, CommandContext& context) {
    CommandResult result;
    result.json["command"] = "reset";
    result.json["value"] = request.value;
    result.json["serial"] = request.serial ? Json(*request.serial) : Json(nullptr);
    result.json["verify"] = request.verify;
    Progress(context, "searching...");

    ResetProgress progress(context, result);
    int code;
    try {
        code = RunResetRoad(request, progress);
    } catch (const BridgeCallInterrupted&) {
        return Finish(Interrupted(std::move(result)), context);
    }
    result.json["ret_code"] = code;
    const Json plate = result.json.contains("plate") ? result.json["plate"] : Json();
    switch (code) {
    case reset_code::kWritten:
        result.text = "cell 16 = " + std::to_string(request.value) + " written on " +
                      PlateName(plate) + (request.verify ? ", verified" : "");
        break;
    case reset_code::kNoPlateFound:
        result = Fail(std::move(result), exit_code::kNoPlate, NoPlateText(request.serial));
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
    const uint32_t count = std::min(BridgeDeviceCount, kMaxListedDevices);
    int plates = 0;
    int identifiedPlates = 0;
    for (uint32_t i = 0; i < count && !context.interruptRequested.load(); ++i) {
        ActiveConnection plate;
        Json device;
        device["index"] = i;
        try {
            TZGEN15::ProbedDevice seen;
            const int32_t probe = plate->ProbeDevice(i, kAnyCardType, nullptr, &seen);
            device["opened"] = seen.answered;
            if (seen.answered) {
                device["chip"] = ChipName(seen.deviceType);
                device["chip_type"] = seen.deviceType;
                device["usb_id"] = UsbId(seen.deviceId);
                device["serial"] = seen.serial;
                device["description"] = seen.description;
            }
            if (probe == kProbeMatched) {
                ++plates;
                plate->StartPlate(static_cast<int32_t>(i));
                if (plate->Opened)
                    ++identifiedPlates;
                Json described = DescribePlate(*plate, static_cast<int32_t>(i));
                Json info;
                for (const char* key :
                     {"card_type", "identified", "rows", "columns", "fpga", "firmware"})
                    info[key] = described[key];
                described["serial"] = seen.serial;
                info["identity"] = nullptr;
                if (plate->Opened) {
                    Progress(context, FoundLine(described));
                    std::array<uint8_t, kIdentityLength> identity{};
                    if (plate->ReadEeprom(kIdentityAddress, kIdentityLength, identity) ==
                        kIdentityLength)
                        info["identity"] = identity;
                }
                device["plate"] = info;
                context.interrupter.Hold(true);
                plate->ClosePlate();
                context.interrupter.Hold(false);
            } else {
                device["plate"] = nullptr;
                if (probe < 0)
                    device["plate_check"] = probe; // kIdentityUnreadable: any card type is taken
            }
        } catch (const BridgeCallInterrupted&) {
            context.interrupter.Hold(true);
            plate->ClosePlate();
            devices.push_back(device);
            result.json["devices"] = devices;
            return Finish(Interrupted(std::move(result)), context);
        }
        devices.push_back(device);
    }
    result.json["devices"] = devices;

    for (const Json& device : devices) {
        std::string line = std::to_string(device["index"].get<uint32_t>()) + "  ";
        if (!device["opened"].get<bool>()) {
            result.text += line + "(could not be opened)\n";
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
    if (devices.empty())
        result.text = "no bridge device\n";
    if (result.text.back() == '\n')
        result.text.pop_back();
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

    ActiveConnection plate;
    std::array<uint8_t, 256> bytes{};
    int32_t read = -1;
    try {
        const int32_t index = FindResetPlate(*plate, options.serial);
        result.json["search_code"] = index;
        if (index < 0)
            return Finish(Fail(std::move(result), exit_code::kNoPlate, NoPlateText(options.serial)),
                          context);
        plate->StartPlate(index);
        result.json["plate"] = DescribePlate(*plate, index);
        if (plate->Opened) {
            Progress(context, FoundLine(result.json["plate"]));
            read = plate->ReadEeprom(static_cast<uint8_t>(options.address), options.count,
                                     std::span<uint8_t>(bytes.data(), bytes.size()));
        }
    } catch (const BridgeCallInterrupted&) {
        context.interrupter.Hold(true);
        plate->ClosePlate();
        return Finish(Interrupted(std::move(result)), context);
    }
    context.interrupter.Hold(true);
    const bool identified = plate->Opened;
    plate->ClosePlate();
    const Json& described = result.json["plate"];
    if (!identified)
        return Finish(Fail(std::move(result), exit_code::kNotIdentified,
                           PlateName(described) + " was found but did not identify itself"),
                      context);
    if (read != options.count)
        return Finish(Fail(std::move(result), exit_code::kIdentityUnreadable,
                           PlateName(described) + ": the EEPROM bytes could not be read"),
                      context);

    Json data = Json::array();
    for (int i = 0; i < options.count; ++i)
        data.push_back(bytes[static_cast<size_t>(i)]);
    result.json["bytes"] = data;
    // 16 bytes a line, each line led by its address.
    for (int i = 0; i < options.count; i += 16) {
        char address[8];
        std::snprintf(address, sizeof address, "%04x:", options.address + i);
        std::string line = address;
        for (int j = i; j < std::min(options.count, i + 16); ++j) {
            line += ' ';
            line += Hex2(bytes[static_cast<size_t>(j)]);
        }
        if (i > 0)
            result.text += '\n';
        result.text += line;
    }
    return Finish(std::move(result), context);
}

} // namespace reflash::cli
