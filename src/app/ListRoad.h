#pragma once
#include "app/PlateInfo.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace reflash {

// One device of the list, and the plate behind it when it is one.
struct ListedDevice {
    DeviceInfo device;
    // A plate (of any card type) that answered the identity check, after its start.
    std::optional<PlateInfo> plate;
    // The identity check's code when it failed (no plate then).
    std::optional<int32_t> plateCheck;
};

struct ListRequest {
    // Asked between devices: true ends the list there.
    std::function<bool()> stopRequested;
};

struct ListResult {
    std::vector<ListedDevice> devices;
    // A bridge call was cut short; the plate in hand was closed, the list ends with its device.
    bool interrupted = false;
    int plates = 0;
    int identified = 0;
};

// Every bridge device (at most as many as USB can address), each probed as the search probes
// it, and each plate started for its identification and closed again. Reads only.
ListResult RunListRoad(const ListRequest& request, PlateObserver& observer);

} // namespace reflash
