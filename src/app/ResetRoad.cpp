#include "app/ResetRoad.h"

#include "app/PlateSteps.h"
#include "bridge/ActiveConnection.h"
#include "bridge/D2XXUnit.h"
#include "bridge/FrameCodec.h"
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

// What went wrong with a read-back that did not give the cell.
RoadFailure ReadBackFault(int32_t read) {
    return read == kAnswerMisaligned || read == codec::kAnswerMisframed ? RoadFailure::Misaligned
                                                                        : RoadFailure::NoAnswer;
}

// The identity read, the write and, with verify, the read-back, on a started plate. `failure`
// receives why the road failed, when it did.
int WriteCell(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer,
              RoadFailure& failure) {
    // The block is read into a 16-byte buffer and not looked at.
    std::array<uint8_t, 16> identity{};
    if (plate.ReadEeprom(kIdentityAddress, kIdentityLength, identity) < 0) {
        failure = RoadFailure::IdentityUnreadable;
        return reset_code::kIdentityReadFailed;
    }
    if (plate.LastEepromAnswerWhole(kIdentityLength))
        observer.IdentityRead(std::span<const uint8_t>(identity.data(), kIdentityLength));

    if (request.readBefore) {
        std::array<uint8_t, 1> before{};
        const bool whole = plate.ReadEepromWhole(kResetCell, 1, before) == 1;
        observer.ValueBefore(whole ? std::optional<uint8_t>(before[0]) : std::nullopt);
        // Only a record: what a torn answer left on the line must not meet the write's answer.
        if (!whole)
            plate.DrainInput();
    }
    const auto cell = static_cast<uint8_t>(request.value);
    observer.Writing(cell);
    int code = reset_code::kWritten;
    if (plate.WriteEepromByte(kResetCell, cell) < 0) {
        code = reset_code::kWriteFailed;
        failure = RoadFailure::WriteRefused;
    }
    if (request.verify) {
        // Also after a refused write: the caller learns what the plate holds.
        std::array<uint8_t, 1> readBack{};
        const int32_t read = plate.ReadEepromWhole(kResetCell, 1, readBack);
        const bool whole = read == 1;
        observer.ReadBack(whole ? std::optional<uint8_t>(readBack[0]) : std::nullopt);
        if (code == reset_code::kWritten && (!whole || readBack[0] != cell)) {
            code = reset_code::kReadBackFailed;
            failure = whole ? RoadFailure::ReadBackDiffers : ReadBackFault(read);
        }
    }
    return code;
}

// The road's end on a started plate: the cell, and the close.
int OnStarted(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer,
              RoadFailure& failure) {
    int code;
    if (!plate.Opened) {
        code = reset_code::kNotIdentified;
        failure = RoadFailure::NotIdentified;
    } else {
        code = WriteCell(plate, request, observer, failure);
    }
    // Whatever the step that failed saw, a plate that went away was pulled.
    if (code != reset_code::kWritten && BridgeDeviceGone.load())
        failure = RoadFailure::Unplugged;
    Close(plate, observer);
    return code;
}

// Why a search took no plate.
RoadFailure NotFound(const PlateSearch& search) {
    if (search.sameSerial.size() > 1)
        return RoadFailure::DuplicateSerial;
    if (IsOtherCardType(search.result))
        return RoadFailure::OtherCardType;
    return RoadFailure::NotFound;
}

// The window's road: one search, the plate started whatever it is.
int WindowRoad(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer,
               RoadFailure& failure) {
    const PlateSearch search = FindResetPlate(plate, request.serial);
    observer.Searched(search);
    if (!search.Found()) {
        failure = NotFound(search);
        return reset_code::kNoPlateFound;
    }
    observer.Started(StartSearchedPlate(plate, search).info);
    return OnStarted(plate, request, observer, failure);
}

// The reset road's part of the take's reports.
class TakeReports final : public TakeObserver {
public:
    explicit TakeReports(ResetRoadObserver& observer) : observer_(observer) {}
    void Searched(const PlateSearch& search) override { observer_.Searched(search); }
    void Retrying(int search) override { observer_.Retrying(search); }
    void Closing() override { observer_.Closing(); }
    void Closed() override { observer_.Closed(); }

private:
    ResetRoadObserver& observer_;
};

// The road of a plate asked for by its serial.
int SerialRoad(TZGEN15& plate, const ResetRequest& request, ResetRoadObserver& observer,
               RoadFailure& failure) {
    TakeReports reports(observer);
    const TakenPlate taken = TakeAskedPlate(plate, *request.serial, reports);
    switch (taken.end) {
    case TakenPlate::End::Started:
        observer.Started(taken.info);
        return OnStarted(plate, request, observer, failure);
    case TakenPlate::End::BusChanged:
        observer.SerialChanged(taken.found);
        failure = taken.gone ? RoadFailure::Unplugged : RoadFailure::BusChanged;
        return reset_code::kNoPlateFound;
    case TakenPlate::End::NotFound:
    default:
        failure = taken.gone ? RoadFailure::Unplugged : NotFound(taken.search);
        return reset_code::kNoPlateFound;
    }
}

} // namespace

int RunResetRoad(const ResetRequest& request, ResetRoadObserver& observer) {
    ActiveConnection plate;
    int code;
    RoadFailure failure = RoadFailure::NotFound;
    try {
        code = request.serial ? SerialRoad(*plate, request, observer, failure)
                              : WindowRoad(*plate, request, observer, failure);
    } catch (const BridgeCallInterrupted&) {
        Close(*plate, observer);
        throw;
    }
    if (code != reset_code::kWritten)
        observer.Failed(failure);
    observer.Finished(code);
    return code;
}

int RunResetRoad(const ResetRequest& request) {
    ResetRoadObserver nobody;
    return RunResetRoad(request, nobody);
}

} // namespace reflash
