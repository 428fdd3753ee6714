#include "app/ReadRoad.h"

#include "app/PlateSteps.h"
#include "bridge/ActiveConnection.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/InterruptibleD2xx.h"

#include <array>

namespace reflash {

using namespace protocol;

namespace {

ReadOutcome ReadStarted(TZGEN15& plate, const ReadRequest& request, ReadResult& result) {
    std::array<uint8_t, 256> bytes{};
    const int32_t read = plate.ReadEepromWhole(request.address, request.count, bytes);
    if (read == kAnswerMisaligned)
        return ReadOutcome::Misaligned;
    if (read != request.count)
        return ReadOutcome::Unreadable;
    result.bytes.assign(bytes.begin(), bytes.begin() + read);
    return ReadOutcome::Read;
}

// From the search to the moment the plate is to be closed.
ReadOutcome Road(TZGEN15& plate, const ReadRequest& request, PlateObserver& observer,
                 ReadResult& result) {
    result.search = FindResetPlate(plate, request.serial);
    result.searched = true;
    if (!result.search.Found())
        return ReadOutcome::NoPlate;
    const StartedPlate started = StartSearchedPlate(plate, result.search, request.serial);
    result.plate = started.info;
    if (!started.sameSerial) {
        result.found = started.found;
        return ReadOutcome::SerialChanged;
    }
    if (!plate.Opened)
        return ReadOutcome::NotIdentified;
    observer.Started(started.info);
    return ReadStarted(plate, request, result);
}

} // namespace

ReadResult RunReadRoad(const ReadRequest& request, PlateObserver& observer) {
    ActiveConnection plate;
    ReadResult result;
    try {
        result.outcome = Road(*plate, request, observer, result);
    } catch (const BridgeCallInterrupted&) {
        result.outcome = ReadOutcome::Interrupted;
    }
    if (result.outcome != ReadOutcome::NoPlate) {
        observer.Closing();
        plate->ClosePlate();
    }
    return result;
}

} // namespace reflash
