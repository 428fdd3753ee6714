#include "app/ListRoad.h"

#include "app/PlateSteps.h"
#include "bridge/ActiveConnection.h"
#include "bridge/D2XXUnit.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/InterruptibleD2xx.h"

#include <algorithm>

namespace reflash {

using namespace protocol;

namespace {

// No bus carries more devices than USB can address.
constexpr uint32_t kMaxListedDevices = 127;

// The plate of a device that passed the identity check: started, described and closed.
PlateInfo StartAndClose(TZGEN15& plate, const TZGEN15::ProbedDevice& seen,
                        PlateObserver& observer) {
    const auto index = static_cast<int32_t>(seen.index);
    plate.StartPlate(index);
    const DeviceInfo probed = ToDeviceInfo(seen);
    PlateInfo info = DescribeStarted(plate, index, &probed);
    // The identity block as the probe's check read it: read again, it would say the same.
    info.identity = probed.identity;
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
