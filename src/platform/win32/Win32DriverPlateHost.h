#pragma once
#include "platform/DriverPlateHost.h"

#include <windows.h>

#include <setupapi.h>

#include <cstddef>
#include <functional>
#include <string>

namespace reflash {

// The driver plates of a Windows system: SetupAPI for the device-information sets and device
// paths, CreateFileA, DeviceIoControl, ReadFile and CloseHandle for the pipes. Handles are the
// system's HANDLE and HDEVINFO values; INVALID_HANDLE_VALUE is kInvalidHandle. Any thread.
//
// Every record handed to SetupAPI carries its own size in its size field, as the running
// system's layout has it (on x64: 32 for the device and the interface records, 8 for the
// detail record). A device path is read into a detail record of the size that the system
// asks for, up to kMaxDetailBytes; a longer one counts as no path.
class Win32DriverPlateHost final : public DriverPlateHost {
public:
    // Most bytes of a detail record taken from the system: room for the longest path that
    // Windows can open (32,767 characters) with its size field.
    static constexpr std::size_t kMaxDetailBytes = 32 * 1024 + 8;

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

// One detail query of an interface, as SetupDiGetDeviceInterfaceDetailA with its set and
// interface bound: `record` (null to learn the size) of `size` bytes, `*required` the size the
// system asks for. Returns the call's result.
using InterfaceDetailQuery =
    std::function<bool(SP_DEVICE_INTERFACE_DETAIL_DATA_A* record, DWORD size, DWORD* required)>;

// The device path through two detail queries: the first learns the size that the record needs,
// the second fills a record of that size. "" when the first reports no size, a size outside what
// a path can take (up to Win32DriverPlateHost::kMaxDetailBytes), or the second fails. The path
// ends at its terminating zero or at the end of the record, whichever comes first.
std::string ReadInterfacePath(const InterfaceDetailQuery& query);

} // namespace reflash
