#include "app/ListRoad.h"

#include "app/PlateSteps.h"
#include "bridge/ActiveConnection.h"
#include "bridge/D2XXUnit.h"
#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/InterruptibleD2xx.h"

#include <algorithm>

namespace reflash {

using namespace protocol;

namespace {

// No bus carries more devices than USB can address.
constexpr uint32_t kMaxListedDevices = 127;

// The plate of a device that passed the identity check: started, described and closed. It is
// described by what its own device says once opened for the start: the bus may have changed
// since the probe closed it.
PlateInfo StartAndClose(TZGEN15& plate, const TZGEN15::ProbedDevice& seen,
                        PlateObserver& observer) {
    const auto index = static_cast<int32_t>(seen.index);
    if (plate.OpenForStart(index) != 0) {
        PlateInfo gone; // nothing opened, nothing to close
        gone.index = index;
        return gone;
    }
    DeviceInfo opened;
    opened.answered = OpenDeviceAnswers(opened.chipType, opened.usbId);
    opened.serial = BridgeSerialNumber;
    opened.description = BridgeDescription;
    if (!opened.answered || opened.serial != seen.serial) {
        // Not the device probed: what the probe learnt (the card type first) is another's. It
        // is closed before any frame and told as it answered.
        PlateInfo other;
        other.index = index;
        if (opened.answered) {
            other.serial = opened.serial;
            other.description = opened.description;
        }
        observer.Closing();
        CloseBridgeDevice();
        observer.Closed();
        return other;
    }
    plate.IdentifyOpened();
    PlateInfo info = DescribeStarted(plate, index, &opened);
    // The identity block as the probe's check read it: read again, it would say the same.
    info.identity = ToDeviceInfo(seen).identity;
    if (info.identified)
        observer.Started(info);
    observer.Closing();
    // The close's short stop waits for the answer length the last exchange left
    // (identification's 10-byte read): told the stop's own, it does not wait out its allowance.
    if (IsShortStopType(plate.CardType))
        plate.ExpectedAnswerLength = kShortStopAnswerLength;
    plate.ClosePlate();
    observer.Closed();
    return info;
}

// One device: probed, and its plate started when it is one.
ListedDevice ListDevice(uint32_t index, PlateObserver& observer, bool& interrupted) {
    ActiveConnection plate;
    ListedDevice listed;
    TZGEN15::ProbedDevice seen;
    seen.index = index;
    try {
        const int32_t probe = plate->ProbeDevice(index, kAnyCardType, nullptr, &seen);
        listed.device = ToDeviceInfo(seen);
        if (probe == kProbeMatched)
            listed.plate = StartAndClose(*plate, seen, observer);
        else if (probe < 0)
            listed.plateCheck = probe; // kIdentityUnreadable: any card type is taken
    } catch (const BridgeCallInterrupted&) {
        listed.device = ToDeviceInfo(seen);
        observer.Closing();
        plate->ClosePlate();
        interrupted = true;
    }
    return listed;
}

} // namespace

ListResult RunListRoad(const ListRequest& request, PlateObserver& observer) {
    ListResult result;
    GetFTDeviceCount();
    const uint32_t count = std::min(BridgeDeviceCount, kMaxListedDevices);
    for (uint32_t i = 0; i < count && !result.interrupted; ++i) {
        if (request.stopRequested && request.stopRequested())
            break;
        result.devices.push_back(ListDevice(i, observer, result.interrupted));
        const ListedDevice& listed = result.devices.back();
        if (listed.plate) {
            ++result.plates;
            result.identified += listed.plate->identified ? 1 : 0;
        }
    }
    return result;
}

} // namespace reflash
