#pragma once
// A umockdev test bed of emulated bridge chips: each chip a USB device in the fake sysfs with
// its device node under the fake /dev, served by the chip's ioctl handler, for this process and
// for every process it starts (they inherit UMOCKDEV_DIR and the preloaded library). The process
// must run under umockdev-wrapper.
#include "EmulatedBridgeChip.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/VirtualClock.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace reflash::usbtest {

// Whether this process runs with umockdev's library preloaded (under umockdev-wrapper).
bool InMockEnvironment();

// A plate behind an emulated chip.
struct PluggedPlate {
    EmulatedBridgeChip* chip = nullptr;
    std::shared_ptr<VirtualBridgePlate> plate;
};

// The chip options that go with a plate description: the chip of its type (9 FT-X, 8 FT232H,
// any other FT232R), its texts as the USB product and serial strings.
ChipOptions ChipOptionsFor(const VirtualBridgePlateDescription& plate);

class UsbTestBed {
public:
    explicit UsbTestBed(VirtualClock& clock);
    ~UsbTestBed();
    UsbTestBed(const UsbTestBed&) = delete;
    UsbTestBed& operator=(const UsbTestBed&) = delete;

    // Plugs a chip into the next port of bus 1; `farSide` is what its UART is wired to (null:
    // nothing answers).
    EmulatedBridgeChip& Plug(const ChipOptions& options,
                             std::shared_ptr<BridgePlateModel> farSide = nullptr);
    PluggedPlate PlugPlate(const VirtualBridgePlateDescription& plate,
                           const ChipOptions* options = nullptr);

    // Unplug: the chip fails what is under way with ENODEV and the device leaves sysfs (libusb
    // no longer lists it). Replug: the device comes back with a new device number and node.
    void Unplug(EmulatedBridgeChip& chip);
    void Replug(EmulatedBridgeChip& chip);
    // Completes the unplug of chips that unplugged themselves on the worker thread (see
    // EmulatedBridgeChip::SetUnplugAtUrb): removes them from sysfs. Returns how many.
    int CompleteRemovals();

    // The device node's permissions: none for anyone (as without the udev rule, for a user not
    // in the right group), or read and write.
    void DenyAccess(EmulatedBridgeChip& chip, bool deny);
    // "/dev/bus/usb/001/002"
    std::string NodeOf(const EmulatedBridgeChip& chip) const;
    std::string RootDir() const;

private:
    struct Port;
    struct Attachment;
    Port& PortOf(const EmulatedBridgeChip& chip);
    const Port& PortOf(const EmulatedBridgeChip& chip) const;
    void Attach(Port& port);
    void Remove(Port& port);

    VirtualClock& clock_;
    UMockdevTestbed* testbed_ = nullptr;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::vector<std::unique_ptr<Attachment>> attachments_;
    int nextDeviceNumber_ = 2;
};

// Takes the file-permission override away from the calling thread for its lifetime, so that a
// test running as root meets a device node's permissions as a user does; does nothing for a
// process without the override.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride();
    ~WithoutPermissionOverride();
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    uint32_t saved_[2] = {};
    bool changed_ = false;
};

} // namespace reflash::usbtest
