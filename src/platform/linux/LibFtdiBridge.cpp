/*
 * Carries D2xx calls over to libftdi through a replaceable function table. Open walks the device
 * lists, gives the chosen device its own libftdi context and files it under a numeric handle.
 * Later calls take the lock, resolve the handle with Find, check their arguments and only then
 * talk to the chip. Received bytes may pass through a per-connection buffer that GetQueueStatus
 * fills and Read empties first, so Purge has to clear it too. Chip calls that fail go through
 * Failed, which decides whether the device has vanished and, if so, frees its context while the
 * handle stays known until Close.
 */
#include "platform/linux/LibFtdiBridge.h"

#include "platform/Ports.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace reflash {

namespace {

// Room for the USB strings, one more than the D2XX fields so that a text filling its field
// whole still fits with libftdi's terminator.
constexpr int kSerialField = 16;
constexpr int kDescriptionField = 64;

// The order matters: CountDevices and Open both walk this array, so a count of n matches the
// indexes 0 to n - 1 as long as the devices stay the same.
constexpr uint16_t kProducts[] = {LibFtdiBridge::kProductFt232h, LibFtdiBridge::kProductFtX};

// Whatever is not the FT232H counts as X series, so a product added to kProducts needs its own
// case here.
uint32_t DeviceTypeOf(uint16_t product) {
    return product == LibFtdiBridge::kProductFt232h ? FT_DEVICE_232H : FT_DEVICE_X_SERIES;
}

// A byte count for a libftdi call, which takes an int.
int AsLibFtdiSize(size_t size) {
    // A larger size would turn negative in the cast. The cap means that one call may move less
    // than was asked for; Read loops for the rest, and Write reports the shorter count.
    return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

// Copies a text into a D2XX field: the field is filled to the brim without a terminator when the
// text is that long, as the maker's library does.
void CopyField(const std::string& text, char* field, size_t fieldSize) {
    // The caller's field must hold fieldSize bytes. With a 16-byte field, an 8-character text
    // writes 9 bytes and leaves the rest untouched, while a 16-character text writes all 16 and no
    // terminator.
    if (field == nullptr)
        return;
    const size_t n = std::min(text.size(), fieldSize);
    std::memcpy(field, text.data(), n);
    if (n < fieldSize)
        field[n] = '\0';
}

// The debugger output, as the core's own diagnostics reach it.
void Tell(const std::string& text) {
    // Open reaches this with the adapter's lock held, so DebugOutput must not call back into the
    // bridge: the mutex is not recursive. Without a shell the text is dropped.
    if (Shell* shell = CurrentPorts().shell)
        shell->DebugOutput(text);
}

// Writes the node path before trying the open, so the caller can name the device even when the
// open fails. Bus 1, address 5 gives /dev/bus/usb/001/005. A handle that does open is closed at
// once, since only the result is wanted.
int ProbeOpen(libusb_device* device, char* node, int nodeSize) {
    if (node != nullptr && nodeSize > 0)
        std::snprintf(node, static_cast<size_t>(nodeSize), "/dev/bus/usb/%03u/%03u",
                      libusb_get_bus_number(device), libusb_get_device_address(device));
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result == 0)
        libusb_close(handle);
    return result;
}

// The two status bytes are thrown away; only whether the transfer worked counts. A success returns
// the number of bytes moved, such as 2, which is folded to 0 so that callers see either 0 or a
// negative libusb error.
int ProbeDevice(ftdi_context* context) {
    if (context == nullptr || context->usb_dev == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    unsigned char status[2];
    const int result = libusb_control_transfer(
        context->usb_dev, FTDI_DEVICE_IN_REQTYPE, SIO_POLL_MODEM_STATUS_REQUEST, 0,
        static_cast<uint16_t>(context->index), status, sizeof status, context->usb_read_timeout);
    return result < 0 ? result : 0;
}

} // namespace

const LibFtdiApi& SystemLibFtdi() {
    // The entries are matched to LibFtdiApi's members by position, so both must keep the same
    // order. The table is static because a bridge keeps only a reference to it.
    static const LibFtdiApi api = {
        ftdi_new,
        ftdi_free,
        ftdi_usb_find_all,
        ftdi_list_free,
        ftdi_usb_open_dev,
        ftdi_usb_close,
        ftdi_usb_get_strings2,
        ftdi_set_baudrate,
        ftdi_set_line_property,
        ftdi_setflowctrl,
        ftdi_setflowctrl_xonxoff,
        ftdi_set_latency_timer,
        ftdi_tciflush,
        ftdi_tcoflush,
        ftdi_read_data,
        ftdi_write_data,
        ftdi_poll_modem_status,
        ftdi_get_error_string,
        ProbeOpen,
        ProbeDevice,
    };
    return api;
}

// State of one open device. It has no destructor that frees `context`: whoever drops a connection
// must close and free the context first, unless `gone` says that this has been done.
struct LibFtdiBridge::Connection {
    ftdi_context* context = nullptr;
    uint16_t product = 0;
    std::string serial;
    std::string description;
    // libusb said the device is no longer there; `context` is then closed and freed.
    bool gone = false;
    // The read-ahead buffer: the bytes from `head` on are those not yet read.
    std::vector<uint8_t> buffer;
    // Stays at or below buffer.size(); both are reset together, otherwise Buffered() would wrap
    // around to a huge count.
    size_t head = 0;

    size_t Buffered() const { return buffer.size() - head; }
};

LibFtdiBridge::LibFtdiBridge(const LibFtdiApi& api) : api_(api) {}

LibFtdiBridge::~LibFtdiBridge() {
    // Takes no lock, so calls from other threads must have ended. Connections marked gone are
    // skipped because Failed has already freed their contexts, and a second free would corrupt
    // memory.
    for (auto& [handle, connection] : connections_) {
        if (connection->gone)
            continue;
        api_.close(connection->context);
        api_.freeContext(connection->context);
    }
}

// Call with the lock held, and use the returned pointer only while it is held: the map owns the
// connection, and Close on another thread could destroy it. The pointer is null unless the status
// is FT_OK.
LibFtdiBridge::Lookup LibFtdiBridge::Find(FtHandle handle) {
    const auto found = connections_.find(reinterpret_cast<uintptr_t>(handle));
    if (found == connections_.end())
        return {FT_INVALID_HANDLE, nullptr};
    if (found->second->gone)
        return {FT_IO_ERROR, nullptr};
    return {FT_OK, found->second.get()};
}

uint32_t LibFtdiBridge::CountDevices() {
    ftdi_context* context = api_.newContext();
    if (context == nullptr)
        return 0; // libusb could not start: no USB here
    uint32_t count = 0;
    for (uint16_t product : kProducts) {
        ftdi_device_list* list = nullptr;
        const int found = api_.findAll(context, &list, kVendor, product);
        // A negative result is an error and adds nothing, so one product's failed search does not
        // spoil the count of the other.
        if (found > 0)
            count += static_cast<uint32_t>(found);
        if (list != nullptr)
            api_.listFree(&list);
    }
    api_.freeContext(context);
    return count;
}

FtStatus LibFtdiBridge::ListDevices(void* arg1, void*, uint32_t flags) {
    // Only the plain count is offered; with this flag arg1 is taken as a pointer to a uint32_t.
    if (flags != FT_LIST_NUMBER_ONLY)
        return FT_NOT_SUPPORTED;
    if (arg1 == nullptr)
        return FT_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(mutex_);
    *static_cast<uint32_t*>(arg1) = CountDevices();
    return FT_OK;
}

FtStatus LibFtdiBridge::OpenListed(ftdi_context* context, libusb_device* device, uint16_t product,
                                   Connection& connection) {
    if (device == nullptr)
        return FT_DEVICE_NOT_OPENED;
    // Before the open, one string at a time: libftdi then opens the device for the strings
    // itself, and a string it cannot read costs nothing but that string.
    char description[kDescriptionField + 1] = {};
    // The return value decides whether the text is used, and strnlen bounds it to the field even
    // if no terminator was written.
    if (api_.getStrings(context, device, nullptr, 0, description, sizeof description, nullptr, 0) >=
        0)
        connection.description.assign(description, strnlen(description, kDescriptionField));
    char serial[kSerialField + 1] = {};
    if (api_.getStrings(context, device, nullptr, 0, nullptr, 0, serial, sizeof serial) >= 0)
        connection.serial.assign(serial, strnlen(serial, kSerialField));
    const int opened = api_.openDevice(context, device);
    if (opened < 0) {
        // Must come before the caller frees the context, because the explanation reads libftdi's
        // error text from it.
        ExplainOpenFailure(context, device, product, opened);
        return FT_DEVICE_NOT_OPENED;
    }
    connection.product = product;
    // A refusal is only reported: the link still works, just with slower short answers, so the
    // open goes on to succeed.
    if (api_.setLatencyTimer(context, kLatencyTimerMs) < 0) {
        const char* error = api_.errorString(context);
        Tell(std::string("libftdi1: the chip keeps its own latency timer: ") +
             (error ? error : ""));
    }
    return FT_OK;
}

void LibFtdiBridge::ExplainOpenFailure(ftdi_context* context, libusb_device* device,
                                       uint16_t product, int result) {
    char node[64] = {};
    // Opens the device afresh through libusb to learn the real reason. This probe claims no
    // interface, so it can succeed on a device that another program holds; that case is recognised
    // below by libftdi's own result instead.
    const int why = api_.probeOpen(device, node, sizeof node);
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", kVendor, product);
    std::string named = std::string("the USB device ") + id;
    if (node[0] != '\0')
        named += std::string(" at ") + node;
    if (why == LIBUSB_ERROR_ACCESS) {
        Tell("libftdi1: no permission to open " + named +
             ": install the udev rule 99-reflash-ftdi.rules in /etc/udev/rules.d/ and reload the "
             "rules (sudo udevadm control --reload-rules), add the user to the plugdev group "
             "(sudo usermod -aG plugdev <user>), log in again and plug the plate in again");
        return;
    }
    // libftdi's code for an interface that it could not claim.
    if (result == -5) {
        Tell("libftdi1: " + named +
             " is in use: close the program that holds it; if the kernel's ftdi_sio driver "
             "holds it, unload the driver (sudo rmmod ftdi_sio)");
        return;
    }
    const char* error = api_.errorString(context);
    Tell("libftdi1: cannot open " + named + ": " + (error ? error : "") + " (" +
         std::to_string(result) + ")");
}

FtStatus LibFtdiBridge::Open(int index, FtHandle* handle) {
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    if (index < 0)
        return FT_DEVICE_NOT_FOUND;
    std::lock_guard<std::mutex> lock(mutex_);
    // Each connection gets its own context. Until the open succeeds it belongs to this function,
    // which frees it on failure; afterwards it belongs to the connection.
    ftdi_context* context = api_.newContext();
    if (context == nullptr)
        return FT_DEVICE_NOT_FOUND;

    auto connection = std::make_unique<Connection>();
    FtStatus status = FT_DEVICE_NOT_FOUND;
    bool reached = false;
    // Runs on from one product's list to the next. With two FT232H and one FT-X attached, index 2
    // passes positions 0 and 1 in the first list and matches the first entry of the second.
    int position = 0; // along both products' lists
    for (uint16_t product : kProducts) {
        ftdi_device_list* list = nullptr;
        const int found = api_.findAll(context, &list, kVendor, product);
        int entries = 0; // never more than libftdi said it found
        for (ftdi_device_list* entry = list; !reached && entry != nullptr && entries < found;
             entry = entry->next, ++entries, ++position) {
            if (position != index)
                continue;
            reached = true;
            // The device has to be opened before the list is freed below, since the list holds the
            // references that keep its entries' devices alive.
            status = OpenListed(context, entry->dev, product, *connection);
        }
        if (list != nullptr)
            api_.listFree(&list);
        if (reached)
            break;
    }
    // Still FT_DEVICE_NOT_FOUND when the index lies past the last device, or FT_DEVICE_NOT_OPENED
    // when the entry was found but failed to open.
    if (status != FT_OK) {
        api_.freeContext(context);
        return status;
    }
    connection->context = context;
    // Numbers count upward and are not handed out again after a Close, so a stale handle is
    // reported as invalid and does not reach a newer connection.
    const uintptr_t id = nextHandle_++;
    connections_.emplace(id, std::move(connection));
    *handle = reinterpret_cast<FtHandle>(id);
    return FT_OK;
}

FtStatus LibFtdiBridge::Close(FtHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks in the map directly because Find hides the connection of a vanished device, and that
    // entry must be erased too. A second Close on the same handle then gives FT_INVALID_HANDLE.
    const auto found = connections_.find(reinterpret_cast<uintptr_t>(handle));
    if (found == connections_.end())
        return FT_INVALID_HANDLE;
    const std::unique_ptr<Connection> connection = std::move(found->second);
    connections_.erase(found);
    if (connection->gone)
        return FT_IO_ERROR; // closed when it was found gone
    const int closed = api_.close(connection->context);
    api_.freeContext(connection->context);
    return closed < 0 ? FT_IO_ERROR : FT_OK;
}

size_t LibFtdiBridge::TakeBuffered(Connection& c, uint8_t* out, size_t size) {
    const size_t n = std::min(size, c.Buffered());
    if (n > 0)
        std::memcpy(out, c.buffer.data() + c.head, n);
    c.head += n;
    // Once everything is read, both are reset, which spares ReadAhead from shifting bytes to the
    // front.
    if (c.head == c.buffer.size()) {
        c.buffer.clear();
        c.head = 0;
    }
    return n;
}

FtStatus LibFtdiBridge::ReadAhead(Connection& c) {
    const size_t buffered = c.Buffered();
    if (buffered >= kReadAheadLimit)
        return FT_OK;
    // Drop what has been read before growing, so that the buffer stays within its bound.
    if (c.head > 0) {
        c.buffer.erase(c.buffer.begin(), c.buffer.begin() + static_cast<std::ptrdiff_t>(c.head));
        c.head = 0;
    }
    // The room left sets the size near the limit: with 1,047,576 bytes buffered only 1,000 are
    // asked for, not 4,096, so the total ends at 1,048,576 at most.
    const size_t want = std::min<size_t>(kReadChunk, kReadAheadLimit - buffered);
    c.buffer.resize(buffered + want);
    const int got = api_.readData(c.context, c.buffer.data() + buffered, AsLibFtdiSize(want));
    if (got < 0) {
        // Removes the space added for this read; otherwise its zero bytes would pass for received
        // data. Bytes buffered earlier survive unless Failed finds the device gone.
        c.buffer.resize(buffered);
        return Failed(c, got);
    }
    c.buffer.resize(buffered + std::min(static_cast<size_t>(got), want));
    return FT_OK;
}

FtStatus LibFtdiBridge::Failed(Connection& c, int libusbError) {
    // Any other code, including the default 0, does not settle whether the device is still there,
    // so the chip is asked. If it answers, the connection stays open and the caller may try again.
    if (libusbError != LIBUSB_ERROR_NO_DEVICE)
        libusbError = api_.probeDevice(c.context);
    if (libusbError == LIBUSB_ERROR_NO_DEVICE) {
        // Let go of it now: the caller may never close a device that no longer answers.
        c.gone = true;
        api_.close(c.context);
        api_.freeContext(c.context);
        c.context = nullptr;
        c.buffer.clear();
        c.head = 0;
    }
    return FT_IO_ERROR;
}

FtStatus LibFtdiBridge::GetQueueStatus(FtHandle handle, uint32_t* rxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    // Checked before the read-ahead, so a call that cannot report a count takes no bytes from the
    // chip.
    if (rxBytes == nullptr)
        return FT_INVALID_PARAMETER;
    // One chip read at most per call, so a large backlog shows up over several calls, up to
    // kReadChunk bytes more each time.
    const FtStatus status = ReadAhead(*found.connection);
    if (status != FT_OK)
        return status;
    *rxBytes = static_cast<uint32_t>(found.connection->Buffered());
    return FT_OK;
}

FtStatus LibFtdiBridge::Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    if ((buffer == nullptr && toRead > 0) || returned == nullptr)
        return FT_INVALID_PARAMETER;
    Connection& c = *found.connection;
    auto* out = static_cast<uint8_t*>(buffer);
    // Buffered bytes arrived first and must go out first. For example, a request for 10 with 4
    // buffered takes those 4, and if the chip then gives 3 and next 0, the call returns 7 with
    // FT_OK.
    size_t taken = TakeBuffered(c, out, toRead);
    FtStatus status = FT_OK;
    // The rest straight from the chip, until it has no more to give.
    while (taken < toRead) {
        const size_t want = toRead - taken;
        const int got = api_.readData(c.context, out + taken, AsLibFtdiSize(want));
        if (got < 0) {
            // The loop ends but the count is still stored below, so bytes copied before the
            // failure are reported along with FT_IO_ERROR.
            status = Failed(c, got);
            break;
        }
        if (got == 0)
            break;
        taken += std::min(static_cast<size_t>(got), want);
    }
    *returned = static_cast<uint32_t>(taken);
    return status;
}

FtStatus LibFtdiBridge::Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                              uint32_t* written) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    if ((buffer == nullptr && toWrite > 0) || written == nullptr)
        return FT_INVALID_PARAMETER;
    // A single attempt: a short write is not continued here, so the caller has to compare *written
    // with what it asked for.
    const int sent =
        api_.writeData(found.connection->context, static_cast<const unsigned char*>(buffer),
                       AsLibFtdiSize(toWrite));
    if (sent < 0) {
        *written = 0;
        return Failed(*found.connection);
    }
    *written = std::min(static_cast<uint32_t>(sent), toWrite);
    return FT_OK;
}

FtStatus LibFtdiBridge::SetBaudRate(FtHandle handle, uint32_t baud) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    // The upper bound keeps the cast to int from giving a negative rate.
    if (baud == 0 || baud > INT_MAX)
        return FT_INVALID_BAUD_RATE;
    const int result = api_.setBaudRate(found.connection->context, static_cast<int>(baud));
    // Tested before the general failure case, so a refused rate neither probes the device nor
    // counts as an I/O error.
    if (result == -1) // libftdi: a rate the chip cannot make
        return FT_INVALID_BAUD_RATE;
    return result < 0 ? Failed(*found.connection) : FT_OK;
}

FtStatus LibFtdiBridge::SetDataCharacteristics(FtHandle handle, uint8_t wordLength,
                                               uint8_t stopBits, uint8_t parity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    // D2XX and libftdi number these alike.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
        return FT_INVALID_PARAMETER;
    // The casts to libftdi's enums rely on the check above. It admits 7 or 8 data bits, stop-bit
    // codes 0 and 2, and parity codes 0 to 4; stop-bit code 1 is turned down.
    const int result = api_.setLineProperty(
        found.connection->context, static_cast<ftdi_bits_type>(wordLength),
        static_cast<ftdi_stopbits_type>(stopBits), static_cast<ftdi_parity_type>(parity));
    return result < 0 ? Failed(*found.connection) : FT_OK;
}

FtStatus LibFtdiBridge::SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    int result;
    // Exactly one mode is accepted, so a combination such as 0x0300 is an invalid parameter. The
    // xon and xoff characters matter only for 0x0400 and are ignored otherwise.
    switch (mode) {
    case 0x0000: // none
    case 0x0100: // RTS/CTS
    case 0x0200: // DTR/DSR: the same mode values as libftdi's
        result = api_.setFlowControl(found.connection->context, mode);
        break;
    case 0x0400: result = api_.setFlowControlXonXoff(found.connection->context, xon, xoff); break;
    default: return FT_INVALID_PARAMETER;
    }
    return result < 0 ? Failed(*found.connection) : FT_OK;
}

FtStatus LibFtdiBridge::Purge(FtHandle handle, uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    // Rejects an empty mask and unknown bits before anything is discarded.
    if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0)
        return FT_INVALID_PARAMETER;
    Connection& c = *found.connection;
    bool failed = false;
    if (mask & FT_PURGE_RX) {
        // Our read-ahead is part of the receive queue; libftdi's tciflush empties the chip's
        // and libftdi's own buffer.
        c.buffer.clear();
        c.head = 0;
        // The |= does not short-circuit: with both bits set the transmit side is purged even if
        // this call fails, and a failure of either is handled once at the end.
        failed |= api_.purgeReceive(c.context) < 0;
    }
    if (mask & FT_PURGE_TX)
        failed |= api_.purgeTransmit(c.context) < 0;
    return failed ? Failed(c) : FT_OK;
}

FtStatus LibFtdiBridge::GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                      char* description, void*) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Lookup found = Find(handle);
    if (found.status != FT_OK)
        return found.status;
    Connection& c = *found.connection;
    // A cheap exchange with the chip, so that a device that no longer answers says so here.
    unsigned short modemStatus = 0;
    // Done before any output is written, so on failure the caller's variables keep their old
    // values.
    if (api_.pollModemStatus(c.context, &modemStatus) < 0)
        return Failed(c);
    if (type)
        *type = DeviceTypeOf(c.product);
    // An FT232H gives 0x04036014. Each output pointer may be null, and that value is then skipped.
    if (id)
        *id = uint32_t{kVendor} << 16 | c.product;
    CopyField(c.serial, serial, kSerialField);
    CopyField(c.description, description, kDescriptionField);
    return FT_OK;
}

} // namespace reflash
