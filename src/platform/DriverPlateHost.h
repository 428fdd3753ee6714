#pragma once
#include <cstdint>
#include <string>

namespace reflash {

// A device-interface class identifier, laid out as the operating system's GUID.
struct InterfaceGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];

    bool operator==(const InterfaceGuid&) const = default;
};

// What the operating system offers for reaching driver plates through their maker's USB
// driver: a device-information set of the present devices of one interface class, the devices
// and device paths in it, file handles, device control requests and bulk reads. All calls are
// synchronous, run on the calling thread and never raise. Sizes that a call reports are never
// above the size it was given.
class DriverPlateHost {
public:
    using Handle = intptr_t;
    static constexpr Handle kInvalidHandle = -1;
    // A device-information set; the same -1 marks the one that could not be built.
    using DeviceSet = intptr_t;
    static constexpr DeviceSet kInvalidDeviceSet = -1;

    virtual ~DriverPlateHost() = default;

    // Builds the set of the devices that are present now and expose interface class `cls`; the
    // set does not change afterwards, whatever is plugged in or out. kInvalidDeviceSet when it
    // cannot be built. The caller releases it with CloseDeviceSet.
    virtual DeviceSet OpenDeviceSet(const InterfaceGuid& cls) = 0;

    // Whether the set has a device at member index `index`. False for kInvalidDeviceSet.
    virtual bool DevicePresent(DeviceSet set, uint32_t index) = 0;

    // The device path of interface number `index` of class `cls` in the set, or the empty text
    // when there is none (or the path is too long for any device the system can open). Paths
    // are returned whole, however long; never more than the system reported.
    virtual std::string InterfacePath(DeviceSet set, const InterfaceGuid& cls, uint32_t index) = 0;

    // Releases a set from OpenDeviceSet; does nothing for kInvalidDeviceSet.
    virtual void CloseDeviceSet(DeviceSet set) = 0;

    // Opens `path` for reading and writing, shared both ways, as an existing file; `overlapped`
    // asks for asynchronous I/O. Returns kInvalidHandle on failure.
    virtual Handle OpenPath(const std::string& path, bool overlapped) = 0;

    // A device control call: `inputLength` bytes from `input` to the driver, up to
    // `outputLength` bytes back into `output` (which may be `input` itself; null when
    // `outputLength` is 0); `*returned` receives the number of output bytes (0 when the call
    // fails). True when the driver accepted the request. False for kInvalidHandle and 0.
    virtual bool Control(Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                         void* output, uint32_t outputLength, uint32_t* returned) = 0;

    // Reads up to `length` bytes; `*got` receives the number read (0 when the call fails). True
    // on success, which may have read nothing. False for kInvalidHandle and 0.
    virtual bool Read(Handle handle, void* buffer, uint32_t length, uint32_t* got) = 0;

    // Closes a handle from OpenPath. True on success; false for kInvalidHandle and 0.
    virtual bool Close(Handle handle) = 0;
};

} // namespace reflash
