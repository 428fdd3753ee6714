/*
 * Answers driver plate requests as a machine without such a device would. A caller can open a set,
 * finds nothing at any index and closes the set again; no step holds a resource, so there is
 * nothing to release.
 */
#include "platform/NoDriverPlateHost.h"

namespace reflash {

namespace {
// The one, empty, set that this host hands out.
constexpr DriverPlateHost::DeviceSet kEmptySet = 1;
} // namespace

DriverPlateHost::DeviceSet NoDriverPlateHost::OpenDeviceSet(const InterfaceGuid&) {
    return kEmptySet;
}

bool NoDriverPlateHost::DevicePresent(DeviceSet, uint32_t) {
    return false;
}

std::string NoDriverPlateHost::InterfacePath(DeviceSet, const InterfaceGuid&, uint32_t) {
    return {};
}

void NoDriverPlateHost::CloseDeviceSet(DeviceSet) {}

DriverPlateHost::Handle NoDriverPlateHost::OpenPath(const std::string&, bool) {
    return kInvalidHandle;
}

bool NoDriverPlateHost::Control(Handle, uint32_t, const void*, uint32_t, void*, uint32_t,
                                uint32_t* returned) {
    // Cleared although the request fails, so a caller that looks only at the count sees 0 bytes.
    if (returned != nullptr)
        *returned = 0;
    return false;
}

bool NoDriverPlateHost::Read(Handle, void*, uint32_t, uint32_t* got) {
    if (got != nullptr)
        *got = 0;
    return false;
}

bool NoDriverPlateHost::Close(Handle) {
    return false;
}

} // namespace reflash
