#pragma once
#include "platform/DriverPlateHost.h"

namespace reflash {

// The host of a system without the driver plates' driver: no device of any class is ever
// present, no path opens and every request and read fails. Sets can be built (they are always
// empty), so callers go through their usual steps. Stateless; any thread.
class NoDriverPlateHost final : public DriverPlateHost {
public:
    DeviceSet OpenDeviceSet(const InterfaceGuid& cls) override;
    bool DevicePresent(DeviceSet set, uint32_t index) override;
    std::string InterfacePath(DeviceSet set, const InterfaceGuid& cls, uint32_t index) override;
    void CloseDeviceSet(DeviceSet set) override;
    Handle OpenPath(const std::string& path, bool overlapped) override;
    bool Control(Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                 void* output, uint32_t outputLength, uint32_t* returned) override;
    bool Read(Handle handle, void* buffer, uint32_t length, uint32_t* got) override;
    bool Close(Handle handle) override;
};

} // namespace reflash
