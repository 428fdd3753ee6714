/*
 * Presents emulated chips as USB devices through umockdev and moves them through plugging,
 * unplugging and replugging. Plug creates a port and hands it to Attach, which gives it a fresh
 * device number, an ioctl handler and a sysfs entry. Unplug and CompleteRemovals take only the
 * sysfs entry away, and Replug runs Attach again on the same port. Ports, handlers and attachments
 * are kept until the test bed is destroyed, so the raw pointers between them stay valid. A
 * separate guard drops the calling thread's file-permission capabilities, without which root would
 * pass a denied node.
 */
#include "UsbTestBed.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace reflash::usbtest {

// The preload is what counts: umockdev_in_mock_environment() (umockdev 0.17) answers false under
// umockdev-wrapper.
bool InMockEnvironment() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

ChipOptions ChipOptionsFor(const VirtualBridgePlateDescription& plate) {
    ChipOptions options;
    options.model = plate.chipType == FT_DEVICE_X_SERIES ? ChipModel::FtX
                    : plate.chipType == FT_DEVICE_232H   ? ChipModel::Ft232h
                                                         : ChipModel::Ft232r;
    options.product = plate.description;
    options.serial = plate.serial;
    return options;
}

// A port outlives an unplug, so references that Plug returned stay usable and the chip comes back
// at the same sysfs path.
struct UsbTestBed::Port {
    std::unique_ptr<EmulatedBridgeChip> chip;
    int number = 0;       // the hub port: sysfs /devices/usb1/1-<number>
    int deviceNumber = 0; // the bus's device number of the current attachment
    bool inSysfs = false;
    // Kept across a replug: Attach applies it again to the new node.
    bool denied = false;

    std::string SysPath() const { return "/devices/usb1/1-" + std::to_string(number); }
    std::string NodeName() const {
        char name[32];
        std::snprintf(name, sizeof name, "bus/usb/001/%03d", deviceNumber);
        return name;
    }
};

// What one handler serves: a chip's attachment.
struct UsbTestBed::Attachment {
    EmulatedBridgeChip* chip;
    uint32_t number;
};

UsbTestBed::UsbTestBed(VirtualClock& clock) : clock_(clock) {
    testbed_ = umockdev_testbed_new();
    // umockdev answers this once a test bed exists.
    if (!umockdev_in_mock_environment()) {
        // The destructor does not run when the constructor throws, so the test bed is released
        // here.
        g_object_unref(testbed_);
        throw std::runtime_error("the USB tests must run under umockdev-wrapper");
    }
}

UsbTestBed::~UsbTestBed() {
    // The signal handlers point into attachments_ and ports_, which are destroyed only after this
    // body has run.
    g_object_unref(testbed_);
    for (UMockdevIoctlBase* handler : handlers_)
        g_object_unref(handler);
}

// Matches by address, so the chip must be one that Plug returned; an unplugged chip is still
// found.
UsbTestBed::Port& UsbTestBed::PortOf(const EmulatedBridgeChip& chip) {
    for (auto& port : ports_)
        if (port->chip.get() == &chip)
            return *port;
    throw std::invalid_argument("chip not in this test bed");
}

const UsbTestBed::Port& UsbTestBed::PortOf(const EmulatedBridgeChip& chip) const {
    return const_cast<UsbTestBed*>(this)->PortOf(chip);
}

std::string UsbTestBed::RootDir() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string dir = root;
    g_free(root);
    return dir;
}

std::string UsbTestBed::NodeOf(const EmulatedBridgeChip& chip) const {
    return "/dev/" + PortOf(chip).NodeName();
}

namespace {

// A template because Attachment is a private nested type of UsbTestBed, which a free function
// cannot name.
template <typename Attachment>
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* attachment = static_cast<Attachment*>(data);
    return attachment->chip->HandleIoctl(client, attachment->number);
}

template <typename Attachment>
void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* attachment = static_cast<Attachment*>(data);
    attachment->chip->ClientConnected(client, attachment->number);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

} // namespace

void UsbTestBed::Attach(Port& port) {
    EmulatedBridgeChip& chip = *port.chip;
    // Numbers are not reused: with chips at 2 and 3, replugging the first gives it 4 and the node
    // /dev/bus/usb/001/004.
    port.deviceNumber = nextDeviceNumber_++;
    const std::string node = "/dev/" + port.NodeName();

    // One handler per attachment, so that a client of an earlier one is told the device is gone.
    attachments_.push_back(std::make_unique<Attachment>(Attachment{&chip, chip.Attachment()}));
    // The pointer survives growth of the vector, since each attachment has its own heap
    // allocation.
    Attachment* attachment = attachments_.back().get();
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // Stored before anything can throw below, so that the destructor releases the handler in that
    // case too.
    handlers_.push_back(handler);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl<Attachment>), attachment);
    g_signal_connect(handler, "client-connected", G_CALLBACK(OnConnected<Attachment>), attachment);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler, &error)) {
        const std::string message = error ? error->message : "attach_ioctl failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }

    char hex4[8];
    // Returns a copy because the calls below share one buffer within a single expression.
    auto h4 = [&](uint16_t v) {
        std::snprintf(hex4, sizeof hex4, "%04x", v);
        return std::string(hex4);
    };
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "E: BUSNUM=001\nE: DEVNUM=%03d\n", port.deviceNumber);
    // umockdev's device format: P is the sysfs path, N the node, E a udev property, A a text
    // attribute and H a binary one in hex. In an A line the escaped \\n becomes the newline that
    // ends the attribute's value, and the real one ends the record. Device 2 has DEVNUM=002 but
    // the attribute devnum 2.
    std::string text = "P: " + port.SysPath() + "\n" + "N: " + port.NodeName() + "\n" +
                       "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node + "\n" +
                       numbers + "E: PRODUCT=403/" + h4(chip.ProductId()) + "/" +
                       h4(chip.BcdDevice()) + "\n" + "A: busnum=1\\n\n" +
                       "A: devnum=" + std::to_string(port.deviceNumber) + "\\n\n" +
                       "A: speed=" + (chip.HighSpeed() ? "480" : "12") + "\\n\n" +
                       "A: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" +
                       "A: idVendor=0403\\n\nA: idProduct=" + h4(chip.ProductId()) + "\\n\n" +
                       "A: bcdDevice=" + h4(chip.BcdDevice()) + "\\n\n" +
                       "H: descriptors=" + Hex(chip.Descriptors()) + "\n";
    if (!umockdev_testbed_add_from_string(testbed_, text.c_str(), &error)) {
        const std::string message = error ? error->message : "add_from_string failed";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    port.inSysfs = true;
    // The new device number means a new node file, which does not carry the old one's mode.
    if (port.denied)
        DenyAccess(chip, true);
}

EmulatedBridgeChip& UsbTestBed::Plug(const ChipOptions& options,
                                     std::shared_ptr<BridgePlateModel> farSide) {
    auto port = std::make_unique<Port>();
    port->chip = std::make_unique<EmulatedBridgeChip>(clock_, options, std::move(farSide));
    // Ports are never erased, so the size gives a free number: the first chip is at 1-1, the
    // second at 1-2.
    port->number = static_cast<int>(ports_.size()) + 1;
    // Stored before Attach, which records a raw pointer to the chip: if Attach throws, the chip
    // still exists.
    ports_.push_back(std::move(port));
    Attach(*ports_.back());
    return *ports_.back()->chip;
}

PluggedPlate UsbTestBed::PlugPlate(const VirtualBridgePlateDescription& plate,
                                   const ChipOptions* options) {
    PluggedPlate plugged;
    plugged.plate = std::make_shared<VirtualBridgePlate>(plate);
    // Options that are passed in replace the derived ones entirely; nothing is merged. The chip
    // and the caller share the plate.
    plugged.chip = &Plug(options ? *options : ChipOptionsFor(plate), plugged.plate);
    return plugged;
}

void UsbTestBed::Remove(Port& port) {
    // Makes a repeated removal harmless, such as Unplug on a chip that is already out.
    if (!port.inSysfs)
        return;
    const std::string sys = "/sys" + port.SysPath();
    umockdev_testbed_remove_device(testbed_, sys.c_str());
    port.inSysfs = false;
}

void UsbTestBed::Unplug(EmulatedBridgeChip& chip) {
    Port& port = PortOf(chip);
    chip.PowerDown();
    // Drops a pending request, since this call completes the removal itself.
    chip.TakeRemovalRequest();
    Remove(port);
}

void UsbTestBed::Replug(EmulatedBridgeChip& chip) {
    Port& port = PortOf(chip);
    // Both must hold: a chip that unplugged itself is detached yet stays in sysfs until its
    // removal is completed. Replug then finishes that removal first, as the new entry takes the
    // same path.
    if (chip.Attached() && port.inSysfs)
        return;
    chip.TakeRemovalRequest();
    Remove(port);
    chip.PowerUp();
    Attach(port);
}

int UsbTestBed::CompleteRemovals() {
    int removed = 0;
    for (auto& port : ports_) {
        if (port->chip->TakeRemovalRequest()) {
            Remove(*port);
            ++removed;
        }
    }
    return removed;
}

void UsbTestBed::DenyAccess(EmulatedBridgeChip& chip, bool deny) {
    Port& port = PortOf(chip);
    port.denied = deny;
    const std::string file = RootDir() + "/dev/" + port.NodeName();
    if (::chmod(file.c_str(), deny ? 0 : 0664) != 0)
        throw std::runtime_error("cannot change the mode of " + file);
}

WithoutPermissionOverride::WithoutPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface splits each set into two 32-bit words, hence two
    // records.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    saved_[0] = data[0].effective;
    saved_[1] = data[1].effective;
    // Either capability alone would let root read a file of mode 0. Both numbers are below 32, so
    // only the first word changes.
    const uint32_t override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if ((data[0].effective & override) == 0)
        return;
    // Only the effective set shrinks; the permitted set keeps the bits, which is what lets the
    // destructor raise them again.
    data[0].effective &= ~override;
    changed_ = syscall(SYS_capset, &header, data) == 0;
}

// Capabilities belong to a thread, so the guard must be destroyed on the thread that created it.
WithoutPermissionOverride::~WithoutPermissionOverride() {
    if (!changed_)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Reads the current sets again, so that only the effective words are put back.
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    data[0].effective = saved_[0];
    data[1].effective = saved_[1];
    syscall(SYS_capset, &header, data);
}

} // namespace reflash::usbtest
