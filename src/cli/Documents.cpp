#include "cli/Documents.h"

#include "platform/Text.h"

#include <cstdio>

namespace reflash::cli {

Json Text(const std::optional<std::string>& plateText) {
    return plateText ? Json(Cp1252ToUtf8(*plateText)) : Json(nullptr);
}

Json TypedOrNull(const std::optional<std::string>& typed) {
    return typed ? Json(*typed) : Json(nullptr);
}

namespace {

template <typename T> Json OrNull(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string OrUnreadable(const std::optional<std::string>& text) {
    return text.value_or("unreadable");
}

} // namespace

Json PlateDocument(const PlateInfo& plate) {
    Json json;
    json["index"] = plate.index;
    json["serial"] = Text(plate.serial);
    json["description"] = Text(plate.description);
    json["card_type"] = plate.cardType;
    json["identified"] = plate.identified;
    json["rows"] = OrNull(plate.rows);
    json["columns"] = OrNull(plate.columns);
    json["fpga"] = OrNull(plate.fpga);
    json["firmware"] = OrNull(plate.firmware);
    return json;
}

Json IdentityDocument(const std::optional<IdentityBlock>& identity) {
    return identity ? Json(*identity) : Json(nullptr);
}

Json DeviceDocument(const ListedDevice& listed) {
    const DeviceInfo& device = listed.device;
    Json json;
    json["index"] = device.index;
    json["opened"] = device.answered;
    if (device.answered) {
        json["chip"] = ChipName(device.chipType);
        json["chip_type"] = device.chipType;
        json["usb_id"] = UsbIdText(device.usbId);
        json["serial"] = Cp1252ToUtf8(device.serial);
        json["description"] = Cp1252ToUtf8(device.description);
    }
    if (listed.plate) {
        Json plate = PlateDocument(*listed.plate);
        for (const char* key : {"index", "serial", "description"})
            plate.erase(key); // the device's own
        plate["identity"] = IdentityDocument(listed.plate->identity);
        json["plate"] = plate;
    } else {
        json["plate"] = nullptr;
        if (listed.plateCheck)
            json["plate_check"] = *listed.plateCheck;
    }
    return json;
}

Json LibraryDocument(const BridgeBackend& bridge) {
    Json library;
    library["kind"] = bridge.kind == BridgeBackendKind::Missing ? "missing"
                      : bridge.kind == BridgeBackendKind::LibFtdi
                          ? "libftdi1"
                          : (bridge.isVirtual ? "virtual" : "maker");
    library["path"] = Cp1252ToUtf8(bridge.description);
    library["version"] = bridge.version.empty() ? Json(nullptr) : Json(bridge.version);
    return library;
}

Json AttemptDocument(const CommandResult& result) {
    Json attempt;
    attempt["exit_code"] = result.exitCode;
    attempt["ret_code"] = result.json.contains("ret_code") ? result.json["ret_code"] : Json();
    attempt["error"] = result.error.empty() ? Json(nullptr) : Json(result.error);
    return attempt;
}

std::string UsbIdText(uint32_t usbId) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", usbId >> 16, usbId & 0xFFFF);
    return text;
}

std::string PlateName(const PlateInfo& plate) {
    return "plate " + Cp1252ToUtf8(plate.serial.value_or(""));
}

std::string PlateName(const Json& plate) {
    const Json& serial = plate.is_object() && plate.contains("serial") ? plate["serial"] : Json();
    return "plate " + (serial.is_string() ? serial.get<std::string>() : std::string());
}

std::string FoundLine(const PlateInfo& plate) {
    return "found " + PlateName(plate) + ", card " + std::to_string(plate.cardType) + ", " +
           std::to_string(plate.rows.value_or(0)) + " x " +
           std::to_string(plate.columns.value_or(0)) + ", firmware " + OrUnreadable(plate.firmware);
}

std::string LibraryLine(const Json& library) {
    const std::string kind = library["kind"].get<std::string>();
    std::string line = "bridge library: " + library["path"].get<std::string>() + " (" +
                       (kind == "maker" ? std::string("the maker's") : kind);
    if (!library["version"].is_null())
        line += ", version " + library["version"].get<std::string>();
    return line + ")";
}

namespace {

std::string DeviceName(const DeviceInfo& device) {
    return "device " + std::to_string(device.index) + " (" + Cp1252ToUtf8(device.description) + ")";
}

} // namespace

std::string NoPlateText(const std::optional<std::string>& serial, const PlateSearch& search) {
    if (serial && !search.sameSerial.empty()) {
        std::string names;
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
    for (const auto& device : search.seen)
        if (!device.opened)
            text += "; device " + std::to_string(device.index) + " could not be opened (" +
                    kMayBeInUse + ")";
    return text;
}

std::string SerialChangedText(const std::string& serial, const std::string& found, int32_t index,
                              const char* nothing) {
    return "device " + std::to_string(index) + " no longer carries serial " + serial + " (" +
           (found.empty() ? std::string("its serial could not be read")
                          : "it reports " + Cp1252ToUtf8(found)) +
           "): the bus changed after the search; " + nothing;
}

} // namespace reflash::cli
