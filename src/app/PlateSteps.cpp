#include "app/PlateSteps.h"

#include "bridge/D2XXUnit.h"
#include "bridge/FrameCodec.h"
#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"

#include <algorithm>
#include <map>
#include <string>

namespace reflash {

using namespace protocol;

DeviceInfo ToDeviceInfo(const TZGEN15::ProbedDevice& device) {
    DeviceInfo info;
    info.index = device.index;
    info.opened = device.opened;
    info.openStatus = device.openStatus;
    info.answered = device.answered;
    info.chipType = device.deviceType;
    info.usbId = device.deviceId;
    info.serial = device.serial;
    info.description = device.description;
    if (device.identityRead)
        info.identity = device.identity;
    return info;
}

PlateSearch FindResetPlate(TZGEN15& plate, const std::optional<std::string>& serial) {
    std::vector<TZGEN15::ProbedDevice> seen;
    PlateSearch search;
    if (!serial) {
        search.result = plate.SearchPlate(kCardTypeK55, nullptr, &seen);
    } else {
        search.result = plate.SearchPlate(kCardTypeK55, &*serial, &seen, true);
        for (const auto& device : seen)
            if (device.answered && device.serial == *serial)
                search.sameSerial.push_back(ToDeviceInfo(device));
        if (search.sameSerial.size() > 1)
            search.result = kSearchNoCandidate;
        else
            search.sameSerial.clear();
    }
    for (const auto& device : seen)
        search.seen.push_back(ToDeviceInfo(device));
    return search;
}

PlateInfo DescribeStarted(const TZGEN15& plate, int32_t index, const DeviceInfo* probed) {
    PlateInfo info;
    info.index = index;
    if (probed != nullptr && probed->answered) {
        info.serial = probed->serial;
        info.description = probed->description;
    }
    info.cardType = plate.CardType;
    info.identified = plate.Opened;
    if (plate.Opened && plate.MatrixSizeWhole) {
        info.rows = plate.RowCount;
        info.columns = plate.ColumnCount;
    }
    if (plate.FpgaVersion >= 0 && plate.FpgaVersionWhole)
        info.fpga = codec::FpgaVersionText(plate.FpgaVersion);
    if (plate.FirmwareVersion >= 0 && plate.FirmwareVersionWhole)
        info.firmware = codec::FirmwareVersionText(plate.FirmwareVersion);
    return info;
}

StartedPlate StartSearchedPlate(TZGEN15& plate, const PlateSearch& search) {
    StartedPlate started;
    plate.StartPlate(search.result);
    // What the search read of the device it took, not of the last one it looked at.
    const auto probed = std::find_if(search.seen.begin(), search.seen.end(), [&](const auto& d) {
        return static_cast<int32_t>(d.index) == search.result;
    });
    started.info =
        DescribeStarted(plate, search.result, probed != search.seen.end() ? &*probed : nullptr);
    return started;
}

namespace {

// A search that took no plate while the bus changed under it: an index it tried named no
// device any more, or the device count moved.
bool BusChangedDuring(const PlateSearch& search, uint32_t countBefore) {
    for (const auto& device : search.seen)
        if (device.openStatus == FT_DEVICE_NOT_FOUND)
            return true;
    GetFTDeviceCount();
    return BridgeDeviceCount != countBefore;
}

// The serial each device index told the road's searches, as far as they opened it.
using ListedSerials = std::map<uint32_t, std::string>;

void Learn(ListedSerials& listed, const PlateSearch& search) {
    for (const auto& device : search.seen)
        if (device.answered)
            listed[device.index] = device.serial;
}

// A device that did not open because something holds it (FT_DEVICE_NOT_OPENED) and that may
// carry the serial: none of the searches read its serial, or the one they read is the serial
// asked for. One whose serial is another's is not ours, however long it is held.
bool MayBeHeldPlate(const PlateSearch& search, const ListedSerials& listed,
                    const std::string& serial) {
    for (const auto& device : search.seen) {
        if (device.opened || device.openStatus != FT_DEVICE_NOT_OPENED)
            continue;
        const auto known = listed.find(device.index);
        if (known == listed.end() || known->second == serial)
            return true;
    }
    return false;
}

} // namespace

TakenPlate TakeAskedPlate(TZGEN15& plate, const std::string& serial, TakeObserver& observer) {
    TakenPlate taken;
    ListedSerials listed;
    int heldSearches = 0;
    bool held = false; // the last search is made again: the bus did not change
    for (int search = 1; search <= kTakeSearches; ++search) {
        if (search > 1 && !held)
            observer.Retrying(search);
        held = false;
        taken.search = FindResetPlate(plate, serial);
        observer.Searched(taken.search);
        Learn(listed, taken.search);
        if (!taken.search.Found()) {
            // The search counted the devices at its start.
            if (taken.search.sameSerial.empty() &&
                BusChangedDuring(taken.search, BridgeDeviceCount))
                continue;
            // Another program's search may hold the plate for a moment (one program per plate
            // on one bus): searched again after a pause, the bus-change budget left as it was.
            if (taken.search.sameSerial.empty() && heldSearches < kHeldPlateSearches &&
                MayBeHeldPlate(taken.search, listed, serial)) {
                ++heldSearches;
                --search; // the same search once more
                held = true;
                CurrentPorts().clock->Sleep(kHeldPlatePauseMs);
                continue;
            }
            taken.end = TakenPlate::End::NotFound;
            return taken;
        }
        taken.found.clear();
        if (plate.OpenForStart(taken.search.result) != 0)
            continue; // nothing opened: the index names no device any more
        uint32_t deviceType = 0;
        uint32_t deviceId = 0;
        const bool answers = OpenDeviceAnswers(deviceType, deviceId);
        if (answers)
            taken.found = BridgeSerialNumber;
        if (!answers || taken.found != serial) {
            taken.gone = taken.gone || BridgeDeviceGone.load();
            observer.Closing();
            CloseBridgeDevice(); // no frame went to it: nothing to stop
            observer.Closed();
            continue;
        }
        const std::string description = BridgeDescription;
        plate.IdentifyOpened();
        taken.gone = false;
        taken.end = TakenPlate::End::Started;
        taken.info = DescribeStarted(plate, taken.search.result, nullptr);
        taken.info.serial = taken.found;
        taken.info.description = description;
        return taken;
    }
    taken.end = TakenPlate::End::BusChanged;
    return taken;
}

} // namespace reflash
