#include "app/PlateSteps.h"

#include "bridge/FrameCodec.h"
#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"

#include <algorithm>
#include <string>

namespace reflash {

using namespace protocol;

DeviceInfo ToDeviceInfo(const TZGEN15::ProbedDevice& device) {
    DeviceInfo info;
    info.index = device.index;
    info.opened = device.opened;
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

bool OpenedPlateHasSerial(const std::string& serial, std::string& found) {
    found.clear();
    return ReadOpenDeviceSerial(found) && found == serial;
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
    if (plate.Opened) {
        info.rows = plate.RowCount;
        info.columns = plate.ColumnCount;
    }
    if (plate.FpgaVersion >= 0)
        info.fpga = codec::FpgaVersionText(plate.FpgaVersion);
    if (plate.FirmwareVersion >= 0)
        info.firmware = codec::FirmwareVersionText(plate.FirmwareVersion);
    return info;
}

StartedPlate StartSearchedPlate(TZGEN15& plate, const PlateSearch& search,
                                const std::optional<std::string>& serial) {
    StartedPlate started;
    plate.StartPlate(search.result);
    started.sameSerial = !serial || OpenedPlateHasSerial(*serial, started.found);
    // What the search read of the device it took, not of the last one it looked at.
    const auto probed = std::find_if(search.seen.begin(), search.seen.end(), [&](const auto& d) {
        return static_cast<int32_t>(d.index) == search.result;
    });
    started.info =
        DescribeStarted(plate, search.result, probed != search.seen.end() ? &*probed : nullptr);
    if (!started.sameSerial) {
        // Another device than the one searched: only what the check read of it is known.
        started.info.serial =
            started.found.empty() ? std::nullopt : std::optional<std::string>(started.found);
        started.info.description.reset();
    }
    return started;
}

} // namespace reflash
