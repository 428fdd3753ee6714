#include "app/ReadRoad.h"

#include "app/PlateSteps.h"
#include "bridge/ActiveConnection.h"
#include "bridge/D2XXUnit.h"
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

// The read road's part of the take's reports.
class TakeReports final : public TakeObserver {
public:
    explicit TakeReports(PlateObserver& observer) : observer_(observer) {}
    void Closing() override { observer_.Closing(); }
    void Closed() override { observer_.Closed(); }

private:
    PlateObserver& observer_;
};

// The outcome of a plate that started, gone or not.
ReadOutcome OnStarted(TZGEN15& plate, const ReadRequest& request, PlateObserver& observer,
                      ReadResult& result) {
    ReadOutcome outcome = ReadOutcome::NotIdentified;
    if (plate.Opened) {
        observer.Started(*result.plate);
        outcome = ReadStarted(plate, request, result);
    }
    if (outcome != ReadOutcome::Read && BridgeDeviceGone.load())
        outcome = ReadOutcome::Unplugged;
    return outcome;
}

// From the search to the moment the plate is to be closed; `opened` tells whether one is open.
ReadOutcome Road(TZGEN15& plate, const ReadRequest& request, PlateObserver& observer,
                 ReadResult& result, bool& opened) {
    if (!request.serial) {
        result.search = FindResetPlate(plate, request.serial);
        result.searched = true;
        if (!result.search.Found())
            return ReadOutcome::NoPlate;
        opened = true;
        result.plate = StartSearchedPlate(plate, result.search).info;
        return OnStarted(plate, request, observer, result);
    }
    TakeReports reports(observer);
    const TakenPlate taken = TakeAskedPlate(plate, *request.serial, reports);
    result.search = taken.search;
    result.searched = true;
    result.found = taken.found;
    switch (taken.end) {
    case TakenPlate::End::Started:
        opened = true;
        result.plate = taken.info;
        return OnStarted(plate, request, observer, result);
    case TakenPlate::End::BusChanged:
        return taken.gone ? ReadOutcome::Unplugged : ReadOutcome::SerialChanged;
    case TakenPlate::End::NotFound:
    default: return taken.gone ? ReadOutcome::Unplugged : ReadOutcome::NoPlate;
    }
}

} // namespace

ReadResult RunReadRoad(const ReadRequest& request, PlateObserver& observer) {
    ActiveConnection plate;
    ReadResult result;
    // An interrupt may come before the road knows whether it opened its plate: closed then too.
    bool opened = false;
    try {
        result.outcome = Road(*plate, request, observer, result, opened);
    } catch (const BridgeCallInterrupted&) {
        result.outcome = ReadOutcome::Interrupted;
        opened = true;
    }
    if (opened) {
        observer.Closing();
        plate->ClosePlate();
    }
    return result;
}

} // namespace reflash
