#pragma once
// A USB serial-bridge chip for tests, as the kernel's usbfs shows it to libusb: its descriptors,
// and the ioctls libusb sends on its device node (umockdev hands them over from any process of
// the test bed). What lies behind the chip's UART is a BridgePlateModel on a VirtualBridgeBus,
// the same plate models the virtual bus serves.
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace reflash::usbtest {

enum class ChipModel {
    FtX,    // 0403:6015, bcdDevice 0x1000, full speed, 64-byte bulk packets
    Ft232h, // 0403:6014, bcdDevice 0x0900, high speed, 512-byte bulk packets
    Ft232r, // 0403:6001, bcdDevice 0x0600, full speed, 64-byte bulk packets
};

struct ChipOptions {
    ChipModel model = ChipModel::FtX;
    std::string manufacturer = "FTDI";
    std::string product = "FT230X Basic UART";
    // Unset: the chip has no serial-number string (iSerialNumber 0), as chips with a blank
    // EEPROM have.
    std::optional<std::string> serial = std::string("DK0PLATE");
    // The kernel driver bound to interface 0 when the chip is plugged in ("ftdi_sio"), or none.
    std::string kernelDriver;
};

// Link settings as the chip decoded them from the control transfers.
struct ChipLink {
    uint32_t baud = 9600;
    uint8_t dataBits = 8;
    uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    uint16_t flowControl = 0;
    uint8_t xon = 0x11;
    uint8_t xoff = 0x13;
};

// The baud rate a chip makes from the divisor that SIO_SET_BAUD_RATE carries in its value and
// index fields, as the chip itself reads them: a 14-bit divisor with a 3-bit fraction (eighths
// coded 0, 4, 2, 1, 3, 5, 6, 7) of a 3 MHz clock, divisor 0 meaning 3,000,000 baud and divisor 1
// 2,000,000; the FT232H carries the fraction's third bit in index bit 8 (its interface number in
// the low byte) and, in index bit 9, a switch to a 12 MHz clock; the other chips carry the third
// bit in index bit 0.
uint32_t DecodeBaudRate(ChipModel model, uint16_t value, uint16_t index);

// What the chip has seen, for tests to look at.
struct ChipTraffic {
    uint32_t controlTransfers = 0;
    uint32_t bulkOutTransfers = 0;
    uint32_t bulkInTransfers = 0; // IN URBs completed normally
    uint64_t bytesToPlate = 0;
    uint64_t bytesFromPlate = 0;
    uint32_t statusOnlyPackets = 0;
    uint32_t discardedUrbs = 0; // cancelled by libusb (a transfer that timed out, or a close)
    uint32_t failedWithNoDevice = 0;
    uint32_t kernelDriverDetaches = 0;
    uint32_t clientsOpened = 0;
    std::vector<unsigned long> unknownIoctls;
    // Control requests with their fields, in order: (bmRequestType << 8 | bRequest, wValue,
    // wIndex).
    struct Control {
        uint16_t request;
        uint16_t value;
        uint16_t index;
    };
    std::vector<Control> controls;
};

class EmulatedBridgeChip {
public:
    // Every reap of usbfs that finds nothing complete while a bulk IN transfer waits on the chip
    // lets this much virtual time pass: the chip's latency timer, and everything the plate does,
    // run on the virtual clock, moved by libusb's own polling.
    static constexpr VirtualDuration kIdleReapStep = std::chrono::milliseconds(1);
    static constexpr uint8_t kDefaultLatencyMs = 16;
    // The two bytes at the head of every bulk IN packet: modem status (bit 0 always set by the
    // FT-X), line status (transmitter empty).
    static constexpr uint8_t kModemStatus = 0x01;
    static constexpr uint8_t kLineStatus = 0x60;

    EmulatedBridgeChip(VirtualClock& clock, ChipOptions options,
                       std::shared_ptr<BridgePlateModel> farSide);
    ~EmulatedBridgeChip();
    EmulatedBridgeChip(const EmulatedBridgeChip&) = delete;
    EmulatedBridgeChip& operator=(const EmulatedBridgeChip&) = delete;

    const ChipOptions& Options() const { return options_; }
    uint16_t ProductId() const;
    uint16_t BcdDevice() const;
    uint16_t MaxPacketSize() const;
    bool HighSpeed() const;
    // The device descriptor followed by the configuration descriptor with its interface and its
    // two bulk endpoints (0x81 IN, 0x02 OUT), as sysfs gives them.
    std::vector<uint8_t> Descriptors() const;

    // --- Seen from umockdev's worker thread -------------------------------------------------
    // `attachment` numbers the plug-ins: a client of an earlier one gets ENODEV for everything.
    bool HandleIoctl(UMockdevIoctlClient* client, uint32_t attachment);
    void ClientConnected(UMockdevIoctlClient* client, uint32_t attachment);

    // --- Plugging (UsbTestBed calls these) -----------------------------------------------------
    // Unplugged: transfers waiting on the chip complete with -ENODEV, new ones fail with ENODEV,
    // so does every other ioctl; the plate loses power. Returns the attachment that ended.
    uint32_t PowerDown();
    // Plugged in again: a new attachment (new device node) with a plate powered up afresh and
    // the kernel driver bound again. Returns the new attachment's number.
    uint32_t PowerUp();
    uint32_t Attachment() const;
    bool Attached() const;
    // Called on the worker thread at each URB submitted to the current attachment, with its
    // number (from 1) since the attachment began; returning true unplugs the chip there and then:
    // a bulk IN URB is taken and ends with -ENODEV when reaped (a transfer under way), any other
    // fails with ENODEV, and so does everything after it. The device leaves sysfs at the test
    // thread's next UsbTestBed::CompleteRemovals.
    void SetUnplugAtUrb(std::function<bool(uint32_t urb, bool bulkIn)> decide);
    bool TakeRemovalRequest();

    // --- State ------------------------------------------------------------------------------
    ChipLink Link() const;
    uint8_t LatencyMs() const;
    std::string KernelDriver() const;
    // Device nodes open now (clients still connected), and interfaces claimed by them.
    int OpenClients() const;
    int ClaimedInterfaces() const;
    // umockdev learns that a client closed its node a moment later, on its worker thread: waits
    // (for at most `limit`) until no client has the node open, and returns how many still do.
    int WaitUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // URBs submitted and not yet reaped.
    int UrbsInFlight() const;
    ChipTraffic Traffic() const;
    void ClearTraffic();

    // The far side as the bus shows it.
    VirtualBridgeBus& Bus() { return bus_; }
    int BusDevice() const { return busDevice_; }

private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;    // the client's struct usbdevfs_urb (a reference)
        UMockdevIoctlData* buffer = nullptr; // its buffer (a reference), or null
        unsigned long address = 0;           // the client's address of the URB
        uint8_t type = 0;
        uint8_t endpoint = 0;
        size_t length = 0;
        size_t filled = 0;
    };
    struct Client {
        UMockdevIoctlClient* client = nullptr; // a reference
        uint32_t attachment = 0;
        bool claimed = false;
        std::deque<Urb> pendingIn; // bulk IN URBs waiting on the chip
        std::deque<Urb> completed; // ready to be reaped
    };

    Client& ClientOf(UMockdevIoctlClient* client, uint32_t attachment);
    // Releases the claims of clients whose device node was closed, as the kernel does.
    void ForgetClosedClients();
    void Complete(Client& c, Urb urb, int status);
    // Serves the bulk IN URBs of every client of the current attachment at the current time.
    void ServeIn();
    bool FillIn(Urb& urb);
    void SubmitUrb(UMockdevIoctlClient* client, Client& c, uint32_t attachment);
    void Reap(UMockdevIoctlClient* client, Client& c);
    // A control transfer: returns the URB status; `answered` the data stage length for IN.
    int Control(uint8_t* setup, uint8_t* data, size_t dataLength, size_t& answered);
    int VendorOut(uint8_t request, uint16_t value, uint16_t index);
    size_t StringDescriptor(uint8_t index, uint8_t* out, size_t room) const;
    void ApplyLink();
    uint32_t PowerDownLocked();
    uint32_t PowerUpLocked();

    VirtualClock& clock_;
    const ChipOptions options_;
    VirtualBridgeBus bus_;
    int busDevice_ = -1;

    mutable std::mutex mutex_;
    FtHandle busHandle_ = nullptr;
    uint32_t attachment_ = 1;
    bool attached_ = true;
    bool removalRequested_ = false;
    uint32_t urbsThisAttachment_ = 0;
    std::function<bool(uint32_t, bool)> unplugAtUrb_;
    std::string kernelDriver_;
    ChipLink link_;
    uint8_t latencyMs_ = kDefaultLatencyMs;
    VirtualDuration lastPacketAt_{};
    std::map<UMockdevIoctlClient*, Client> clients_;
    ChipTraffic traffic_;
};

} // namespace reflash::usbtest
