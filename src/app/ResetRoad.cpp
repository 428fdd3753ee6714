#include "app/ResetRoad.h"

#include "bridge/ActiveConnection.h"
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
    const int32_t index = FindResetPlate(plate, request.serial);
    observer.Searched(index);
    if (index < 0)
        return reset_code::kNoPlateFound;

    plate.StartPlate(index);
    observer.Started(plate, index);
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

    const auto cell = static_cast<uint8_t>(request.value);
    observer.Writing(cell);
    int code = plate.WriteEepromByte(kResetCell, cell) < 0 ? reset_code::kWriteFailed
                                                           : reset_code::kWritten;
    if (code == reset_code::kWritten && request.verify) {
        std::array<uint8_t, 1> readBack{};
        const bool read = plate.ReadEeprom(kResetCell, 1, readBack) == 1;
        observer.ReadBack(read ? std::optional<uint8_t>(readBack[0]) : std::nullopt);
        if (!read || readBack[0] != cell)
            code = reset_code::kReadBackFailed;
    }
    Close(plate, observer);
    return code;
}

} // namespace

int32_t FindResetPlate(TZGEN15& plate, const std::optional<std::string>& serial) {
    return serial ? plate.OpenPlateWithSerial(kCardTypeK55, *serial)
                  : plate.OpenPlate(kCardTypeK55);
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
