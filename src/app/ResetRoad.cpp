#include "app/ResetRoad.h"

#include "app/PlateSteps.h"
#include "bridge/ActiveConnection.h"
#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/InterruptibleD2xx.h"

#include <array>

namespace reflash {

using namespace protocol;

const uint8_t kResetCellAddress = kResetCell;

namespace {

// The close of every path of the road.
void Close(TZGEN15& plate, ResetRoadObserver& observer) {
    observer.Closing();
    plate.ClosePlate();
}

// The identity read, the write and, with verify, the read-back, on a started plate.
int WriteCell(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer) {
    // The block is read into a 16-byte buffer and not looked at.
    std::array<uint8_t, 16> identity{};
    if (plate.ReadEeprom(kIdentityAddress, kIdentityLength, identity) < 0)
        return reset_code::kIdentityReadFailed;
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
    return code;
}

// From the search to the close; the connection is the caller's.
int Road(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer) {
    const PlateSearch search = FindResetPlate(plate, request.serial);
    observer.Searched(search);
    if (!search.Found())
        return reset_code::kNoPlateFound;

    const StartedPlate started = StartSearchedPlate(plate, search, request.serial);
    observer.Started(started.info);
    int code;
    if (!started.sameSerial) {
        observer.SerialChanged(started.found);
        code = reset_code::kNoPlateFound;
    } else if (!plate.Opened) {
        code = reset_code::kNotIdentified;
    } else {
        code = WriteCell(plate, request, observer);
    }
    Close(plate, observer);
    return code;
}

} // namespace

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
