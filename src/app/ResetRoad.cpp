#include "app/ResetRoad.h"

#include "bridge/ActiveConnection.h"
#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/InterruptibleD2xx.h"

#include <array>

namespace reflash {

using namespace protocol;

namespace {

// The close of every path of the road.
void Close(TZGEN15& plate, ResetRoadObserver& observer) {
    observer.Closing();
    plate.ClosePlate();
}

// From the search to the close; the connection is the caller's.
int Road(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer) {
    const PlateSearch search = FindResetPlate(plate, request.serial);
    observer.Searched(search);
    const int32_t index = search.result;
    if (index < 0)
        return reset_code::kNoPlateFound;

    plate.StartPlate(index);
    // The check also reads the opened device's texts again, which a search over the whole bus
    // left at the last device's.
    std::string found;
    const bool sameSerial = !request.serial || OpenedPlateHasSerial(*request.serial, found);
    observer.Started(plate, index);
    if (!sameSerial) {
        observer.SerialChanged(found);
        Close(plate, observer);
        return reset_code::kNoPlateFound;
    }
    if (!plate.Opened) {
        Close(plate, observer);
        return reset_code::kNotIdentified;
    }

    // The block is read into a 16-byte buffer and not looked at.
    std::array<uint8_t, 16> identity{};
    if (plate.ReadEeprom(kIdentityAddress, kIdentityLength, identity) < 0) {
        Close(plate, observer);
        return reset_code::kIdentityReadFailed;
    }
    observer.IdentityRead(std::span<const uint8_t>(identity.data(), kIdentityLength));

    const auto cell = static_cast<uint8_t>(request.value);
    observer.Writing(cell);
    int code = plate.WriteEepromByte(kResetCell, cell) < 0 ? reset_code::kWriteFailed
                                                           : reset_code::kWritten;
    if (request.verify) {
        // Also after a refused write: the caller learns what the plate holds.
        std::array<uint8_t, 1> readBack{};
        const bool read = plate.ReadEepromWhole(kResetCell, 1, readBack) == 1;
        observer.ReadBack(read ? std::optional<uint8_t>(readBack[0]) : std::nullopt);
        if (code == reset_code::kWritten && (!read || readBack[0] != cell))
            code = reset_code::kReadBackFailed;
    }
    Close(plate, observer);
    return code;
}

} // namespace

PlateSearch FindResetPlate(TZGEN15& plate, const std::optional<std::string>& serial) {
    PlateSearch search;
    if (!serial) {
        search.result = plate.SearchPlate(kCardTypeK55, nullptr, &search.seen);
        return search;
    }
    search.result = plate.SearchPlate(kCardTypeK55, &*serial, &search.seen, true);
    for (const auto& device : search.seen)
        if (device.answered && device.serial == *serial)
            search.sameSerial.push_back(device);
    if (search.sameSerial.size() > 1)
        search.result = kSearchNoCandidate;
    else
        search.sameSerial.clear();
    return search;
}

bool OpenedPlateHasSerial(const std::string& serial, std::string& found) {
    found.clear();
    return ReadOpenDeviceSerial(found) && found == serial;
}

int RunResetRoad(const ResetRequest& request, ResetRoadObserver& observer) {
    ActiveConnection plate;
    int code;
    try {
        code = Road(*plate, request, observer);
    } catch (const BridgeCallInterrupted&) {
        Close(*plate, observer);
        throw;
    }
    observer.Finished(code);
    return code;
}

int RunResetRoad(const ResetRequest& request) {
    ResetRoadObserver nobody;
    return RunResetRoad(request, nobody);
}

} // namespace reflash
