/*
 * Answers the usbfs ioctls of programs under test as a USB serial chip would, with a virtual bus
 * and plate behind it. HandleIoctl is the way in: SubmitUrb carries out control and bulk OUT
 * transfers at once and parks bulk IN ones, which ServeIn fills from the bus when the client
 * reaps. Finished URBs wait in a queue per client until Reap hands them back. A client belongs to
 * the attachment it was opened on, so after an unplug and replug the old ones get ENODEV. One
 * mutex guards the shared state, and virtual time moves on when a reap finds nothing finished.
 */
#include "EmulatedBridgeChip.h"

// <sys/ioctl.h> first: the usbfs header uses its macros.
#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <utility>

namespace reflash::usbtest {

namespace {

// Vendor requests, as libftdi1 numbers them (request type 0x40 out, 0xC0 in).
enum : uint8_t {
    kSioReset = 0,
    kSioModemCtrl = 1,
    kSioSetFlowCtrl = 2,
    kSioSetBaudRate = 3,
    kSioSetData = 4,
    kSioPollModemStatus = 5,
    kSioSetEventChar = 6,
    kSioSetErrorChar = 7,
    kSioSetLatencyTimer = 9,
    kSioGetLatencyTimer = 10,
    kSioSetBitmode = 11,
    kSioReadPins = 12,
    kSioReadEeprom = 0x90,
};
// SIO_RESET's values: the chip's reset, its buffer towards the plate, its buffer towards the
// host.
constexpr uint16_t kResetChip = 0;
constexpr uint16_t kFlushToPlate = 1;
constexpr uint16_t kFlushToHost = 2;

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;

// Setup packets carry their 16-bit fields low byte first: the bytes 0x15, 0x60 give 0x6015.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The eighths that each 3-bit fraction code stands for.
constexpr uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};

} // namespace

// Turns the divisor of a baud rate request back into a rate, counting in eighths. The low 14 bits
// of value are the whole part, its top two bits and one bit of index the fraction code. For 0x4138
// and index 0 that is 312 and code 1, a half: 2500 eighths, and 3,000,000 * 8 / 2500 gives 9600.
uint32_t DecodeBaudRate(ChipModel model, uint16_t value, uint16_t index) {
    uint32_t clock = 3'000'000;
    uint32_t code = value >> 14;
    // On this model the fraction's third bit is bit 8 of index, and bit 9 selects the 12 MHz
    // clock; the other models carry the third bit in bit 0.
    if (model == ChipModel::Ft232h) {
        code |= ((index >> 8) & 1u) << 2;
        if (index & 0x0200)
            clock = 12'000'000;
    } else {
        code |= (index & 1u) << 2;
    }
    const uint32_t eighths = (value & 0x3FFFu) * 8 + kEighths[code];
    if (eighths == 0)
        return clock; // divisor 0: the clock itself
    // Eight eighths is a divisor of exactly 1, so the 3 MHz clock gives 2,000,000 baud here and
    // not 3,000,000.
    if (eighths == 8)
        return clock * 2 / 3; // divisor 1 stands for 1.5
    // Adding half the divisor first rounds to the nearest whole rate instead of down.
    return static_cast<uint32_t>((uint64_t{clock} * 8 + eighths / 2) / eighths);
}

// The bus runs on the caller's clock, so the plate and the latency timer share one virtual time.
// The bus device has to be added and opened before ApplyLink, which needs the handle.
EmulatedBridgeChip::EmulatedBridgeChip(VirtualClock& clock, ChipOptions options,
                                       std::shared_ptr<BridgePlateModel> farSide)
    : clock_(clock), options_(std::move(options)), bus_(clock) {
    bus_.SetLogCapacity(0); // the chip polls the bus at every reap
    VirtualBridgeIdentity identity;
    // Vendor id in the upper half, product id in the lower: 0x04036015 for the FtX model.
    identity.id = uint32_t{0x0403} << 16 | ProductId();
    identity.serial = options_.serial.value_or("").substr(0, 16);
    identity.description = options_.product.substr(0, 64);
    busDevice_ = bus_.AddDevice(identity, std::move(farSide));
    kernelDriver_ = options_.kernelDriver;
    bus_.Open(0, &busHandle_);
    ApplyLink();
}

// Gives back the references still held for queued URBs and for clients. A URB without data has no
// buffer, hence the null test.
EmulatedBridgeChip::~EmulatedBridgeChip() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, c] : clients_) {
        for (auto* queue : {&c.pendingIn, &c.completed})
            for (Urb& u : *queue) {
                if (u.buffer)
                    g_object_unref(u.buffer);
                g_object_unref(u.urb);
            }
        g_object_unref(c.client);
    }
}

uint16_t EmulatedBridgeChip::ProductId() const {
    switch (options_.model) {
    case ChipModel::FtX: return 0x6015;
    case ChipModel::Ft232h: return 0x6014;
    case ChipModel::Ft232r: return 0x6001;
    }
    return 0;
}

uint16_t EmulatedBridgeChip::BcdDevice() const {
    switch (options_.model) {
    case ChipModel::FtX: return 0x1000;
    case ChipModel::Ft232h: return 0x0900;
    case ChipModel::Ft232r: return 0x0600;
    }
    return 0;
}

bool EmulatedBridgeChip::HighSpeed() const {
    return options_.model == ChipModel::Ft232h;
}

// In the IN direction two bytes of each packet are status, which leaves 62 or 510 for the plate's
// data.
uint16_t EmulatedBridgeChip::MaxPacketSize() const {
    return HighSpeed() ? 512 : 64;
}

// Device descriptor and configuration in one run of bytes: 18, then 9 + 9 + 7 + 7 = 32. Control
// cuts it at byte 18 and the configuration states its total of 32, so a change in either length
// must be made in those places too.
std::vector<uint8_t> EmulatedBridgeChip::Descriptors() const {
    const uint16_t vendor = 0x0403, product = ProductId(), bcd = BcdDevice();
    const uint16_t packet = MaxPacketSize();
    const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
    const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
    const uint8_t control0 = HighSpeed() ? 64 : 8;
    // Index 0 tells the host that there is no serial string; StringDescriptor then refuses index 3
    // to match.
    const uint8_t serial = options_.serial ? 3 : 0;
    // clang-format off
    return {
        // Device: USB 2.0, class per interface, control endpoint of 8 (64 at high speed),
        // strings 1 manufacturer, 2 product, 3 serial (0: none), one configuration.
        18, 1, 0x00, 0x02, 0, 0, 0, control0, lo(vendor), hi(vendor), lo(product), hi(product),
        lo(bcd), hi(bcd), 1, 2, serial, 1,
        // Configuration 1: one interface, bus powered, 90 mA.
        9, 2, 32, 0, 1, 1, 0, 0x80, 45,
        // Interface 0: vendor specific, two endpoints, its text the product string.
        9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2,
        // Bulk IN 0x81 and bulk OUT 0x02.
        7, 5, kEndpointIn, 2, lo(packet), hi(packet), 0,
        7, 5, kEndpointOut, 2, lo(packet), hi(packet), 0,
    };
    // clang-format on
}

// Passes the whole link to the bus, whichever part changed. It also runs after each opening of the
// bus device, so that a new handle gets the settings held in link_. The chip must be attached, as
// the handle is null after an unplug.
void EmulatedBridgeChip::ApplyLink() {
    bus_.SetBaudRate(busHandle_, link_.baud);
    // A setting the bus does not know (1.5 stop bits) leaves it at the last one it took; the
    // plate is as deaf to either.
    bus_.SetDataCharacteristics(busHandle_, link_.dataBits, link_.stopBits, link_.parity);
    bus_.SetFlowControl(busHandle_, link_.flowControl, link_.xon, link_.xoff);
}

void EmulatedBridgeChip::ClientConnected(UMockdevIoctlClient* client, uint32_t attachment) {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetClosedClients();
    ClientOf(client, attachment);
    ++traffic_.clientsOpened;
}

// Finds the client's record or starts one; the caller holds the mutex. The attachment is stored
// just once, at the start, so a record stays tied to the plug-in it was opened on. The reference
// taken keeps the client object alive until the record is dropped.
EmulatedBridgeChip::Client& EmulatedBridgeChip::ClientOf(UMockdevIoctlClient* client,
                                                         uint32_t attachment) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        Client c;
        c.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        c.attachment = attachment;
        it = clients_.emplace(client, std::move(c)).first;
    }
    return it->second;
}

// Drops the records of clients that have disconnected, together with their queued URBs and their
// interface claim, so a program that ended without releasing the interface doesn't block the next
// one. The caller holds the mutex.
void EmulatedBridgeChip::ForgetClosedClients() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (umockdev_ioctl_client_get_connected(it->second.client)) {
            ++it;
            continue;
        }
        for (auto* queue : {&it->second.pendingIn, &it->second.completed})
            for (Urb& u : *queue) {
                if (u.buffer)
                    g_object_unref(u.buffer);
                g_object_unref(u.urb);
            }
        g_object_unref(it->second.client);
        // erase returns the next entry, so the loop steps forward by itself only when a record is
        // kept.
        it = clients_.erase(it);
    }
}

// Ends a URB: writes the result into the client's own structure and queues it for Reap. The status
// is 0 or a negative errno, and filled must be final by now because it becomes actual_length. The
// references move to the completed queue.
void EmulatedBridgeChip::Complete(Client& c, Urb urb, int status) {
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    u->status = status;
    u->actual_length = static_cast<int>(urb.filled);
    if (status == -ENODEV)
        ++traffic_.failedWithNoDevice;
    c.completed.push_back(urb);
}

// Adds plate data to one waiting IN URB and returns true when the transfer is over. Progress stays
// in urb.filled between calls. With 64-byte packets, a large buffer and 100 bytes queued, one full
// packet takes 62 of them; the other 38 wait for the latency timer and go as a 40-byte packet, so
// the transfer ends at 104 bytes.
bool EmulatedBridgeChip::FillIn(Urb& urb) {
    const size_t packet = MaxPacketSize();
    const size_t payload = packet - 2;
    uint8_t* out = urb.buffer ? urb.buffer->data : nullptr;
    const VirtualDuration now = clock_.Now();
    // Each packet starts with its two status bytes, so the host has to strip them per packet and
    // not once per transfer.
    auto sendPacket = [&](uint32_t bytes) {
        out[urb.filled] = kModemStatus;
        out[urb.filled + 1] = kLineStatus;
        uint32_t got = 0;
        if (bytes > 0)
            bus_.Read(busHandle_, out + urb.filled + 2, bytes, &got);
        urb.filled += 2 + got;
        traffic_.bytesFromPlate += got;
        if (got == 0)
            ++traffic_.statusOnlyPackets;
        // The latency time counts from the last packet sent, whichever URB it went into.
        lastPacketAt_ = now;
        return got;
    };
    // Full packets as long as the plate has that much for the host.
    while (out != nullptr && urb.length - urb.filled >= packet) {
        uint32_t queued = 0;
        bus_.GetQueueStatus(busHandle_, &queued);
        if (queued < payload)
            break;
        sendPacket(static_cast<uint32_t>(payload));
    }
    // No room for another whole packet ends the transfer. A URB without a buffer ends here at once
    // with nothing in it.
    if (out == nullptr || urb.length - urb.filled < packet)
        return true; // full
    // Less than a packet: it waits in the chip until the latency timer runs out, then goes as a
    // short packet (only the two status bytes when there is nothing), which ends the transfer.
    if (now - lastPacketAt_ < std::chrono::milliseconds(latencyMs_))
        return false;
    uint32_t queued = 0;
    bus_.GetQueueStatus(busHandle_, &queued);
    // The cap of one byte below a full payload keeps this packet short, as a full one would not
    // mark the end of the transfer.
    sendPacket(std::min<uint32_t>(queued, static_cast<uint32_t>(payload - 1)));
    return true;
}

// Fills the waiting IN URBs of clients on the present attachment, oldest first. When FillIn
// returns false the URB stays at the front with what it has, and those behind it wait, so the byte
// order holds.
void EmulatedBridgeChip::ServeIn() {
    if (!attached_)
        return;
    for (auto& [key, c] : clients_) {
        if (c.attachment != attachment_)
            continue;
        while (!c.pendingIn.empty() && FillIn(c.pendingIn.front())) {
            Urb done = c.pendingIn.front();
            c.pendingIn.pop_front();
            ++traffic_.bulkInTransfers;
            Complete(c, done, 0);
        }
    }
}

// Writes string descriptor `index`, cut to `room` bytes, and returns the number written, or
// SIZE_MAX when there is no such string. The indexes match those in Descriptors.
size_t EmulatedBridgeChip::StringDescriptor(uint8_t index, uint8_t* out, size_t room) const {
    std::string text;
    if (index == 0) {
        const uint8_t languages[] = {4, 3, 0x09, 0x04}; // US English
        const size_t n = std::min(room, sizeof languages);
        std::memcpy(out, languages, n);
        return n;
    }
    if (index == 1)
        text = options_.manufacturer;
    else if (index == 2)
        text = options_.product;
    else if (index == 3 && options_.serial)
        text = *options_.serial;
    else
        return SIZE_MAX;
    // The length has to fit one byte: 126 characters make 2 + 2 * 126 = 254 bytes.
    text.resize(std::min<size_t>(text.size(), 126));
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    // Each byte becomes one UTF-16 unit, low byte first with a zero high byte.
    for (char ch : text) {
        d.push_back(static_cast<uint8_t>(ch));
        d.push_back(0);
    }
    const size_t n = std::min(room, d.size());
    std::memcpy(out, d.data(), n);
    return n;
}

// Carries out a vendor request that sends settings to the chip. Cases that change link_ break out
// to ApplyLink at the end; the others return directly. An unknown request gives -EPIPE, the status
// of a stalled endpoint.
int EmulatedBridgeChip::VendorOut(uint8_t request, uint16_t value, uint16_t index) {
    switch (request) {
    // These resets empty buffers and nothing more: baud rate, data format and latency stay as they
    // were. RX is the direction towards the host.
    case kSioReset:
        if (value == kResetChip)
            bus_.Purge(busHandle_, FT_PURGE_RX | FT_PURGE_TX);
        else if (value == kFlushToHost)
            bus_.Purge(busHandle_, FT_PURGE_RX);
        else if (value == kFlushToPlate)
            bus_.Purge(busHandle_, FT_PURGE_TX);
        return 0;
    case kSioSetBaudRate: link_.baud = DecodeBaudRate(options_.model, value, index); break;
    case kSioSetData:
        // Data bits are in the low byte, parity in bits 8 to 10, stop bits in bits 11 and 12.
        // 0x0008 is 8 bits, no parity and stop code 0; 0x1008 has stop code 2.
        link_.dataBits = static_cast<uint8_t>(value & 0xFF);
        link_.parity = static_cast<uint8_t>((value >> 8) & 7);
        link_.stopBits = static_cast<uint8_t>((value >> 11) & 3);
        break;
    case kSioSetFlowCtrl:
        // The mode sits in the high byte of index and is kept there; the low byte is dropped. The
        // two characters share value: 0x1311 gives xon 0x11 and xoff 0x13.
        link_.flowControl = static_cast<uint16_t>(index & 0xFF00);
        link_.xon = static_cast<uint8_t>(value & 0xFF);
        link_.xoff = static_cast<uint8_t>(value >> 8);
        break;
    case kSioSetLatencyTimer:
        // At least 1 ms: with 0, FillIn would end each waiting URB at once with nothing but status
        // bytes.
        latencyMs_ = static_cast<uint8_t>(std::max(1, value & 0xFF));
        return 0;
    case kSioModemCtrl:
    case kSioSetEventChar:
    case kSioSetErrorChar:
    case kSioSetBitmode: return 0;
    default: return -EPIPE;
    }
    ApplyLink();
    return 0;
}

// Answers one control transfer from its 8-byte setup packet. The return value becomes the URB's
// status, and `answered` the number of data bytes, not counting the setup packet.
int EmulatedBridgeChip::Control(uint8_t* setup, uint8_t* data, size_t dataLength,
                                size_t& answered) {
    const uint8_t type = setup[0], request = setup[1];
    const uint16_t value = Le16(setup + 2), index = Le16(setup + 4);
    // The smaller of what the host asks for and what its buffer holds, so that answers are cut
    // short and never run past the buffer.
    const size_t length = std::min<size_t>(Le16(setup + 6), dataLength);
    // Logged before it is judged, so refused requests appear too. Type and request share one
    // number: setting the baud rate is 0x4003.
    traffic_.controls.push_back({static_cast<uint16_t>(type << 8 | request), value, index});
    ++traffic_.controlTransfers;
    answered = 0;
    auto answer = [&](std::initializer_list<uint8_t> bytes) {
        answered = std::min(length, bytes.size());
        std::copy_n(bytes.begin(), answered, data);
        return 0;
    };
    switch (type) {
    case 0x40: answered = length; return VendorOut(request, value, index);
    case 0xC0:
        switch (request) {
        case kSioPollModemStatus: return answer({kModemStatus, kLineStatus});
        case kSioGetLatencyTimer: return answer({latencyMs_});
        case kSioReadPins: return answer({0});
        case kSioReadEeprom: return answer({0xFF, 0xFF}); // a blank EEPROM
        default: return -EPIPE;
        }
    case 0x80:
        if (request == 0) // GET_STATUS: bus powered, no remote wake-up
            return answer({0, 0});
        if (request == 8) // GET_CONFIGURATION
            return answer({1});
        if (request == 6) { // GET_DESCRIPTOR
            // The descriptor's kind is in the high byte of value, its index in the low byte:
            // 0x0302 asks for string 2.
            const uint8_t kind = static_cast<uint8_t>(value >> 8);
            const std::vector<uint8_t> all = Descriptors();
            if (kind == 1) {
                answered = std::min<size_t>(length, 18);
                std::memcpy(data, all.data(), answered);
                return 0;
            }
            if (kind == 2) {
                // A host may first ask for 9 bytes to learn the total length; it gets just those,
                // and the whole 32 when it asks again.
                answered = std::min(length, all.size() - 18);
                std::memcpy(data, all.data() + 18, answered);
                return 0;
            }
            if (kind == 3) {
                const size_t n = StringDescriptor(static_cast<uint8_t>(value & 0xFF), data, length);
                if (n == SIZE_MAX)
                    return -EPIPE;
                answered = n;
                return 0;
            }
        }
        return -EPIPE;
    case 0x00:
        if (request == 9) // SET_CONFIGURATION
            return 0;
        return -EPIPE;
    default: return -EPIPE;
    }
}

// Takes one URB from a client. Once accepted, its references belong to a queue; on each refusal
// they are released here. Each path answers the ioctl exactly once. A failing control transfer is
// still accepted: its error goes into the URB's status, not into the ioctl's result.
void EmulatedBridgeChip::SubmitUrb(UMockdevIoctlClient* client, Client& c, uint32_t attachment) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urbData == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* u = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    Urb urb;
    urb.urb = urbData;
    // The address in the client's memory is how a later discard names this URB.
    urb.address = urbData->client_addr;
    urb.type = u->type;
    urb.endpoint = u->endpoint;
    // A negative length is taken as 0, and no buffer is fetched then.
    urb.length = u->buffer_length > 0 ? static_cast<size_t>(u->buffer_length) : 0;
    if (urb.length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                 urb.length, &error);
        if (urb.buffer == nullptr) {
            g_clear_error(&error);
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
    }

    const bool bulkIn = urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == kEndpointIn;
    // The test's rule sees the URB's number, from 1, and whether it is bulk IN. The number goes up
    // only while a rule is set and the client is on the present attachment, as the conditions
    // before it cut the evaluation short.
    if (attached_ && attachment == attachment_ && unplugAtUrb_ &&
        unplugAtUrb_(++urbsThisAttachment_, bulkIn)) {
        removalRequested_ = true;
        if (bulkIn) {
            // Under way when the chip goes: taken, then ended with -ENODEV.
            c.pendingIn.push_back(urb);
            PowerDownLocked();
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        // Other URBs find the chip already gone: the check below refuses them with ENODEV.
        PowerDownLocked();
    }
    if (!attached_ || attachment != attachment_) {
        if (urb.buffer)
            g_object_unref(urb.buffer);
        g_object_unref(urbData);
        ++traffic_.failedWithNoDevice;
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }

    // The buffer begins with the setup packet, so fewer than 8 bytes can't be read as a control
    // transfer and end in the refusal below.
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.length >= 8) {
        size_t answered = 0;
        const int status =
            Control(urb.buffer->data, urb.buffer->data + 8, urb.length - 8, answered);
        urb.filled = answered;
        Complete(c, urb, status);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && urb.endpoint == kEndpointOut) {
        uint32_t written = 0;
        if (urb.length > 0)
            bus_.Write(busHandle_, urb.buffer->data, static_cast<uint32_t>(urb.length), &written);
        urb.filled = written;
        traffic_.bytesToPlate += written;
        ++traffic_.bulkOutTransfers;
        Complete(c, urb, 0);
    } else if (bulkIn) {
        c.pendingIn.push_back(urb);
    } else {
        // No other endpoint: the kernel refuses the URB.
        if (urb.buffer)
            g_object_unref(urb.buffer);
        g_object_unref(urbData);
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Hands the client its oldest finished URB. What finished before an unplug, or was ended by it, is
// still handed out; ENODEV comes only when that queue is empty, which is how a client learns that
// nothing more will follow.
void EmulatedBridgeChip::Reap(UMockdevIoctlClient* client, Client& c) {
    ServeIn();
    if (c.completed.empty()) {
        if (!attached_ || c.attachment != attachment_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        // Nothing done yet: time passes for whatever waits on the chip.
        if (!c.pendingIn.empty())
            clock_.Advance(kIdleReapStep);
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    Urb urb = c.completed.front();
    c.completed.pop_front();
    GError* error = nullptr;
    UMockdevIoctlData* cell = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                          sizeof(void*), &error);
    if (cell == nullptr) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    } else {
        // The client gets back the address of its own URB structure, by which it recognizes the
        // transfer.
        umockdev_ioctl_data_set_ptr(cell, 0, urb.urb);
        g_object_unref(cell);
        umockdev_ioctl_client_complete(client, 0, 0);
    }
    if (urb.buffer)
        g_object_unref(urb.buffer);
    g_object_unref(urb.urb);
}

// Answers one ioctl under the mutex. Submitting, reaping and discarding come first because they
// have their own handling of a chip that is gone; the requests in the second switch need it
// present.
bool EmulatedBridgeChip::HandleIoctl(UMockdevIoctlClient* client, uint32_t attachment) {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetClosedClients();
    Client& c = ClientOf(client, attachment);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // False also for a client of an earlier attachment, even though the chip is plugged in again.
    const bool present = attached_ && attachment == attachment_;
    GError* error = nullptr;
    // The memory the argument points to, `size` bytes of it (null: fault).
    auto resolve = [&](size_t size) -> UMockdevIoctlData* {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, size, &error);
        g_clear_error(&error);
        return d;
    };
    auto finish = [&](long result, int err) {
        umockdev_ioctl_client_complete(client, result, err);
        return TRUE;
    };

    switch (request) {
    case USBDEVFS_SUBMITURB: SubmitUrb(client, c, attachment); return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: Reap(client, c); return TRUE;
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address itself and not a pointer to it, so nothing is fetched
        // from the client.
        const unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
        auto it = std::find_if(c.pendingIn.begin(), c.pendingIn.end(),
                               [&](const Urb& u) { return u.address == address; });
        // A URB that has already finished is no longer waiting: the discard fails, and the client
        // reaps it as usual.
        if (it == c.pendingIn.end())
            return finish(-1, EINVAL);
        Urb urb = *it;
        c.pendingIn.erase(it);
        ++traffic_.discardedUrbs;
        // A discarded URB still has to be reaped; its actual_length tells how much had arrived.
        Complete(c, urb, -ENOENT);
        return finish(0, 0);
    }
    default: break;
    }
    if (!present)
        return finish(-1, ENODEV);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = resolve(sizeof(uint32_t));
        if (!d)
            return finish(-1, EFAULT);
        *reinterpret_cast<uint32_t*>(d->data) =
            USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        g_object_unref(d);
        return finish(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = resolve(sizeof(unsigned int));
        if (!d)
            return finish(-1, EFAULT);
        const unsigned int interface = *reinterpret_cast<unsigned int*>(d->data);
        g_object_unref(d);
        if (interface != 0)
            return finish(-1, request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
        if (request == USBDEVFS_RELEASEINTERFACE) {
            if (!c.claimed)
                return finish(-1, EINVAL);
            c.claimed = false;
            return finish(0, 0);
        }
        // Claiming again through the same client succeeds and changes nothing.
        if (c.claimed)
            return finish(0, 0);
        // Claims from earlier attachments don't count, so a program still holding its old
        // connection after a replug doesn't block a new one.
        const bool takenElsewhere =
            std::any_of(clients_.begin(), clients_.end(), [&](const auto& entry) {
                return entry.first != client && entry.second.claimed &&
                       entry.second.attachment == attachment_;
            });
        if (!kernelDriver_.empty() || takenElsewhere)
            return finish(-1, EBUSY);
        c.claimed = true;
        return finish(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_getdriver));
        if (!d)
            return finish(-1, EFAULT);
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        // Reported when no driver is bound, and for an interface other than 0.
        int err = ENODATA;
        if (g->interface == 0 && !kernelDriver_.empty()) {
            std::memset(g->driver, 0, sizeof g->driver);
            // One byte less than the field, so the zero from memset always ends the name.
            kernelDriver_.copy(g->driver, sizeof g->driver - 1);
            err = 0;
        }
        g_object_unref(d);
        return finish(err ? -1 : 0, err);
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_ioctl));
        if (!d)
            return finish(-1, EFAULT);
        const auto* command = reinterpret_cast<usbdevfs_ioctl*>(d->data);
        const int code = command->ioctl_code, ifno = command->ifno;
        g_object_unref(d);
        if (ifno != 0)
            return finish(-1, EINVAL);
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
            // Nothing is left to detach the second time, so the counter shows real detaches only.
            if (kernelDriver_.empty())
                return finish(-1, ENODATA);
            kernelDriver_.clear();
            ++traffic_.kernelDriverDetaches;
            return finish(0, 0);
        }
        if (code == static_cast<int>(USBDEVFS_CONNECT)) {
            // Binds the configured driver again after a detach, but not while this client holds
            // the interface.
            if (kernelDriver_.empty() && !options_.kernelDriver.empty() && !c.claimed)
                kernelDriver_ = options_.kernelDriver;
            return finish(0, 0);
        }
        return finish(-1, ENOTTY);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_disconnect_claim));
        if (!d)
            return finish(-1, EFAULT);
        const unsigned int interface =
            reinterpret_cast<usbdevfs_disconnect_claim*>(d->data)->interface;
        g_object_unref(d);
        if (interface != 0)
            return finish(-1, EINVAL);
        // Detach and claim in a single request, so a bound kernel driver does not lead to EBUSY as
        // it does with a plain claim.
        if (!kernelDriver_.empty()) {
            kernelDriver_.clear();
            ++traffic_.kernelDriverDetaches;
        }
        c.claimed = true;
        return finish(0, 0);
    }
    // Accepted without effect: a reset here keeps the link settings, the latency and the waiting
    // URBs.
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET: return finish(0, 0);
    // Kept in the traffic record, so that a test can see which request was refused.
    default: traffic_.unknownIoctls.push_back(request); return finish(-1, ENOTTY);
    }
}

// The public pair takes the mutex. SubmitUrb already holds it and calls the Locked form, since
// locking a std::mutex twice on one thread is not allowed.
uint32_t EmulatedBridgeChip::PowerDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return PowerDownLocked();
}

uint32_t EmulatedBridgeChip::PowerUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return PowerUpLocked();
}

// Unplugs the chip: waiting IN URBs end with -ENODEV and keep the bytes they already had, and then
// the bus device goes. Returns the number of the attachment that ended, the same again when the
// chip was already gone.
uint32_t EmulatedBridgeChip::PowerDownLocked() {
    if (!attached_)
        return attachment_;
    attached_ = false;
    for (auto& [key, c] : clients_) {
        while (!c.pendingIn.empty()) {
            Urb urb = c.pendingIn.front();
            c.pendingIn.pop_front();
            Complete(c, urb, -ENODEV);
        }
    }
    bus_.Unplug(busDevice_);
    busHandle_ = nullptr;
    return attachment_;
}

// Plugs the chip in under a new attachment number, which shuts out clients of the earlier ones.
// Link, latency and kernel driver return to their starting values, even a driver that was
// detached; the traffic record and the unplug rule stay.
uint32_t EmulatedBridgeChip::PowerUpLocked() {
    if (attached_)
        return attachment_;
    ++attachment_;
    attached_ = true;
    urbsThisAttachment_ = 0;
    removalRequested_ = false;
    kernelDriver_ = options_.kernelDriver;
    link_ = ChipLink{};
    latencyMs_ = kDefaultLatencyMs;
    bus_.Replug(busDevice_);
    // The old handle ended with the unplug, so the device is replugged and opened anew before the
    // link can be set.
    bus_.Open(0, &busHandle_);
    ApplyLink();
    return attachment_;
}

uint32_t EmulatedBridgeChip::Attachment() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attachment_;
}

bool EmulatedBridgeChip::Attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
}

// The rule runs with the mutex held, so it must not call this object's public methods. Setting a
// rule doesn't restart the URB count; plugging in does.
void EmulatedBridgeChip::SetUnplugAtUrb(std::function<bool(uint32_t, bool)> decide) {
    std::lock_guard<std::mutex> lock(mutex_);
    unplugAtUrb_ = std::move(decide);
}

// Reads and clears the mark in one step, so a removal that a rule caused is reported once.
// Plugging in clears it too.
bool EmulatedBridgeChip::TakeRemovalRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(removalRequested_, false);
}

ChipLink EmulatedBridgeChip::Link() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
}

uint8_t EmulatedBridgeChip::LatencyMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencyMs_;
}

std::string EmulatedBridgeChip::KernelDriver() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kernelDriver_;
}

// Records of closed clients stay until the next connection or ioctl, so the count asks each one
// whether it is still connected.
int EmulatedBridgeChip::OpenClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const auto& e) {
        return umockdev_ioctl_client_get_connected(e.second.client);
    }));
}

// Waits in real time, not on the virtual clock, and returns how many clients are still open, 0
// when none is. The mutex is free during each pause, so that ioctls can go on meanwhile.
int EmulatedBridgeChip::WaitUntilClosed(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    int open = OpenClients();
    while (open > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        open = OpenClients();
    }
    return open;
}

int EmulatedBridgeChip::ClaimedInterfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](const auto& e) {
        return e.second.claimed && umockdev_ioctl_client_get_connected(e.second.client);
    }));
}

// Counts IN URBs still waiting and finished ones not yet reaped, for connected clients.
int EmulatedBridgeChip::UrbsInFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [key, c] : clients_)
        if (umockdev_ioctl_client_get_connected(c.client))
            n += c.pendingIn.size() + c.completed.size();
    return static_cast<int>(n);
}

ChipTraffic EmulatedBridgeChip::Traffic() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return traffic_;
}

// Resets the record alone; the URB number given to the unplug rule is kept apart and runs on.
void EmulatedBridgeChip::ClearTraffic() {
    std::lock_guard<std::mutex> lock(mutex_);
    traffic_ = {};
}

} // namespace reflash::usbtest
