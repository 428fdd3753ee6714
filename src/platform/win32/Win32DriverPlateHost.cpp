/*
 * Carries the driver-plate calls over to SetupAPI and the Win32 file functions. A caller opens a
 * device set for an interface class, asks it for paths by index, closes the set, then opens a path
 * and works on that handle. The host keeps no state of its own: sets and handles are system values
 * cast to the port's types, so the caller must close each one. Failures come back as an invalid
 * value, false or an empty string.
 */
#include "platform/win32/Win32DriverPlateHost.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace reflash {

namespace {

GUID ToGuid(const InterfaceGuid& cls) {
    GUID guid;
    guid.Data1 = cls.data1;
    guid.Data2 = cls.data2;
    guid.Data3 = cls.data3;
    std::memcpy(guid.Data4, cls.data4, sizeof guid.Data4);
    return guid;
}

HDEVINFO ToSet(DriverPlateHost::DeviceSet set) {
    return reinterpret_cast<HDEVINFO>(set);
}

HANDLE ToHandle(DriverPlateHost::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// The invalid-handle value is also the pseudo-handle of the calling process, and 0 is no
// handle at all: neither is handed to the system.
bool Usable(DriverPlateHost::Handle handle) {
    return handle != DriverPlateHost::kInvalidHandle && handle != 0;
}

} // namespace

std::string ReadInterfacePath(const InterfaceDetailQuery& query) {
    // The first query only reports the size that the record needs.
    DWORD required = 0;
    // The result is ignored because this call is expected to fail for want of a buffer; only the
    // size it leaves matters.
    query(nullptr, 0, &required);
    constexpr std::size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (required <= kPathOffset || required > Win32DriverPlateHost::kMaxDetailBytes)
        return {};

    // Room for the record that the system asked for, aligned as the record must be and
    // zero-filled; the system is told its exact size.
    std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    // DWORD storage gives the alignment, rounded up: a required size of 90 takes 23 DWORDs, or 92
    // bytes.
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // SetupAPI wants the size of the fixed structure here, not that of the whole buffer; with
    // another value the call fails.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    DWORD ignored = 0;
    if (!query(detail, required, &ignored))
        return {};
    // Bounds the search for the terminator to the record: with 90 bytes and the path at offset 4,
    // at most 86 are read.
    const std::size_t room = required - kPathOffset;
    return std::string(detail->DevicePath, strnlen(detail->DevicePath, room));
}

DriverPlateHost::DeviceSet Win32DriverPlateHost::OpenDeviceSet(const InterfaceGuid& cls) {
    const GUID guid = ToGuid(cls);
    // Limits the set to devices that are present and offer this interface class.
    const HDEVINFO set =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return kInvalidDeviceSet;
    return reinterpret_cast<DeviceSet>(set);
}

// False also marks the end of the set, so a caller can count up from index 0 until it is returned.
bool Win32DriverPlateHost::DevicePresent(DeviceSet set, uint32_t index) {
    if (set == kInvalidDeviceSet)
        return false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    return SetupDiEnumDeviceInfo(ToSet(set), index, &device) != FALSE;
}

std::string Win32DriverPlateHost::InterfacePath(DeviceSet set, const InterfaceGuid& cls,
                                                uint32_t index) {
    if (set == kInvalidDeviceSet)
        return {};
    const GUID guid = ToGuid(cls);
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    if (!SetupDiEnumDeviceInterfaces(ToSet(set), nullptr, &guid, index, &interfaceData))
        return {};

    // The lambda runs before this call returns, so capturing the locals by reference is sound.
    return ReadInterfacePath(
        [&](SP_DEVICE_INTERFACE_DETAIL_DATA_A* record, DWORD size, DWORD* required) {
            return SetupDiGetDeviceInterfaceDetailA(ToSet(set), &interfaceData, record, size,
                                                    required, nullptr) != FALSE;
        });
}

void Win32DriverPlateHost::CloseDeviceSet(DeviceSet set) {
    if (set != kInvalidDeviceSet)
        SetupDiDestroyDeviceInfoList(ToSet(set));
}

DriverPlateHost::Handle Win32DriverPlateHost::OpenPath(const std::string& path, bool overlapped) {
    const HANDLE handle =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    // Mapped explicitly so that callers can compare with the port's constant and need no Windows
    // header.
    if (handle == INVALID_HANDLE_VALUE)
        return kInvalidHandle;
    return reinterpret_cast<Handle>(handle);
}

bool Win32DriverPlateHost::Control(Handle handle, uint32_t code, const void* input,
                                   uint32_t inputLength, void* output, uint32_t outputLength,
                                   uint32_t* returned) {
    DWORD bytes = 0;
    const bool ok = Usable(handle) &&
                    DeviceIoControl(ToHandle(handle), code, const_cast<void*>(input), inputLength,
                                    output, outputLength, &bytes, nullptr) != FALSE;
    // The count is held to the caller's buffer length and is 0 after a failure, so it can bound a
    // loop over the output.
    if (returned != nullptr)
        *returned = ok ? (bytes <= outputLength ? bytes : outputLength) : 0;
    return ok;
}

bool Win32DriverPlateHost::Read(Handle handle, void* buffer, uint32_t length, uint32_t* got) {
    DWORD bytes = 0;
    const bool ok =
        Usable(handle) && ReadFile(ToHandle(handle), buffer, length, &bytes, nullptr) != FALSE;
    // Same rule as in Control: never more than `length`, and 0 when the read failed.
    if (got != nullptr)
        *got = ok ? (bytes <= length ? bytes : length) : 0;
    return ok;
}

bool Win32DriverPlateHost::Close(Handle handle) {
    return Usable(handle) && CloseHandle(ToHandle(handle)) != FALSE;
}

} // namespace reflash
