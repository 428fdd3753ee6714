#include "bridge/PlateFinder.h"

#include "bridge/D2XXUnit.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "diagnostics/DebugMsg.h"
#include "platform/Ports.h"

#include <string>

namespace reflash {

using namespace protocol;

namespace {

// Pauses of the search: after draining a candidate, after setting an FT-X bridge's link, after
// a failed identity check.
constexpr uint32_t kAfterDrainMs = 200;
constexpr uint32_t kAfterLinkMs = 400;
constexpr uint32_t kAfterFailedCheckMs = 100;
constexpr int kIdentityAttempts = 2;

Clock& TheClock() {
    return *CurrentPorts().clock;
}

// What the information call told of the open device.
void Record(ProbedDevice& device, uint32_t deviceType, uint32_t deviceId) {
    device.answered = true;
    device.deviceType = deviceType;
    device.deviceId = deviceId;
    device.serial = BridgeSerialNumber;
    device.description = BridgeDescription;
}

} // namespace

bool IsPlateChip(uint32_t deviceType) {
    return deviceType == FT_DEVICE_232H || deviceType == FT_DEVICE_X_SERIES;
}

bool IsPlateChip(const ProbedDevice& device) {
    return device.answered && IsPlateChip(device.deviceType);
}

bool OpenDeviceAnswers(uint32_t& deviceType, uint32_t& deviceId) {
    try {
        return BridgeGetDeviceInfo(deviceType, deviceId, BridgeSerialNumber, BridgeDescription) ==
               0;
    } catch (...) {
        return false;
    }
}

int32_t CloseBridgeDevice() {
    try {
        return BridgeClose();
    } catch (...) {
        return static_cast<int32_t>(FT_IO_ERROR);
    }
}

// --- The search -----------------------------------------------------------------------------

int32_t PlateFinder::Search(int32_t wantedCardType, const std::string* serial,
                            std::vector<ProbedDevice>* seen, bool wholeBus) {
    int32_t result = kSearchNoCandidate;
    GetFTDeviceCount(); // the status is not looked at
    for (uint32_t i = 0; i < BridgeDeviceCount && (result < 0 || wholeBus); ++i) {
        ProbedDevice device;
        const int32_t probe = Probe(i, wantedCardType, serial, &device);
        if (seen)
            seen->push_back(device);
        if (result >= 0)
            continue; // past the first match: only looking
        if (probe == kProbeMatched)
            result = static_cast<int32_t>(i);
        else if (probe < 0)
            result = probe;
    }
    return result;
}

int32_t PlateFinder::Probe(uint32_t index, int32_t wantedCardType, const std::string* serial,
                           ProbedDevice* seen) {
    ProbedDevice unseen;
    ProbedDevice& device = seen ? *seen : unseen;
    device.index = index;
    device.openStatus = Open(index);
    if (device.openStatus != 0)
        return kProbePassedOver;
    device.opened = true;
    uint32_t deviceType = 0;
    uint32_t deviceId = 0;
    const bool answers = OpenDeviceAnswers(deviceType, deviceId);
    if (answers)
        Record(device, deviceType, deviceId);
    if (!answers || !IsPlateChip(deviceType) || (serial && *serial != BridgeSerialNumber)) {
        CloseBridgeDevice();
        return kProbePassedOver;
    }
    PrepareLink(deviceType);
    plate_.identityChecked_ = false;
    const int32_t result = CheckIdentityTwice(wantedCardType);
    if (plate_.identityChecked_ && plate_.identityWhole_) {
        device.identityRead = true;
        device.identity = plate_.checkedIdentity_;
    }
    CloseBridgeDevice();
    return result;
}

int32_t PlateFinder::Open(uint32_t index) {
    int32_t status;
    try {
        status = BridgeOpen(static_cast<int32_t>(index));
    } catch (...) {
        DebugMsg("**** open device exception");
        status = 3;
    }
    if (status == 0)
        return 0;
    DebugMsg("Open Usb Device : ret code " + std::to_string(status) + " ");
    CloseBridgeDevice();
    return status;
}

void PlateFinder::PrepareLink(uint32_t deviceType) {
    plate_.StopMeasure();
    plate_.DrainInput();
    TheClock().Sleep(kAfterDrainMs);
    if (deviceType != FT_DEVICE_X_SERIES)
        return; // an FT232H keeps the link settings it has
    plate_.CardType = kCardTypeK55;
    DebugMsg("set param K55 ");
    plate_.SetLinkParameters();
    TheClock().Sleep(kAfterLinkMs);
}

int32_t PlateFinder::CheckIdentityTwice(int32_t wantedCardType) {
    int32_t result = 0;
    for (int attempt = 0; attempt < kIdentityAttempts && result <= 0; ++attempt) {
        const int32_t check = plate_.CheckIdentity(wantedCardType);
        if (check > 0) {
            result = kProbeMatched;
        } else {
            TheClock().Sleep(kAfterFailedCheckMs);
            result = check;
        }
    }
    return result;
}

// --- The census -----------------------------------------------------------------------------

std::vector<ProbedDevice> ListBridgeDevices() {
    std::vector<ProbedDevice> devices;
    GetFTDeviceCount();
    for (uint32_t i = 0; i < BridgeDeviceCount; ++i) {
        ProbedDevice device;
        device.index = i;
        int32_t status;
        try {
            status = BridgeOpen(static_cast<int32_t>(i));
        } catch (...) {
            status = FT_DEVICE_NOT_OPENED;
        }
        device.openStatus = status;
        if (status == 0) {
            device.opened = true;
            device.answered = OpenDeviceAnswers(device.deviceType, device.deviceId);
            if (device.answered) {
                device.serial = BridgeSerialNumber;
                device.description = BridgeDescription;
            }
            CloseBridgeDevice();
        }
        devices.push_back(device);
    }
    return devices;
}

} // namespace reflash
