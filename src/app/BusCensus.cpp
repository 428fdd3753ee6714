#include "app/BusCensus.h"

#include "app/PlateSteps.h"
#include "bridge/D2XXUnit.h"
#include "bridge/PlateFinder.h"

namespace reflash {

namespace {

// The error boxes' switch as it was, whatever ends the census.
class DialogsKept {
public:
    explicit DialogsKept(bool shown) : kept_(BridgeErrorDialogs) {
        BridgeErrorDialogs = kept_ && shown;
    }
    ~DialogsKept() { BridgeErrorDialogs = kept_; }
    DialogsKept(const DialogsKept&) = delete;
    DialogsKept& operator=(const DialogsKept&) = delete;

private:
    bool kept_;
};

} // namespace

std::vector<DeviceInfo> TakeCensus(bool errorBoxes) {
    const DialogsKept dialogs(errorBoxes);
    std::vector<DeviceInfo> devices;
    for (const auto& device : ListBridgeDevices())
        devices.push_back(ToDeviceInfo(device));
    return devices;
}

} // namespace reflash
