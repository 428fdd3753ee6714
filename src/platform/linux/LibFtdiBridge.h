#pragma once
#include "platform/D2xx.h"

#include <ftdi.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reflash {

// The libftdi1 calls the bridge adapter makes, as a table, so that a test can put a fake
// libftdi in its place. SystemLibFtdi() holds the real ones.
struct LibFtdiApi {
    ftdi_context* (*newContext)();
    void (*freeContext)(ftdi_context*);
    int (*findAll)(ftdi_context*, ftdi_device_list** list, int vendor, int product);
    void (*listFree)(ftdi_device_list** list);
    int (*openDevice)(ftdi_context*, libusb_device*);
    int (*close)(ftdi_context*);
    int (*getStrings)(ftdi_context*, libusb_device*, char* manufacturer, int manufacturerSize,
                      char* description, int descriptionSize, char* serial, int serialSize);
    int (*setBaudRate)(ftdi_context*, int baud);
    int (*setLineProperty)(ftdi_context*, ftdi_bits_type, ftdi_stopbits_type, ftdi_parity_type);
    int (*setFlowControl)(ftdi_context*, int mode);
    int (*setFlowControlXonXoff)(ftdi_context*, unsigned char xon, unsigned char xoff);
    int (*setLatencyTimer)(ftdi_context*, unsigned char ms);
    int (*purgeReceive)(ftdi_context*);
    int (*purgeTransmit)(ftdi_context*);
    int (*readData)(ftdi_context*, unsigned char* buffer, int size);
    int (*writeData)(ftdi_context*, const unsigned char* buffer, int size);
    int (*pollModemStatus)(ftdi_context*, unsigned short* status);
    const char* (*errorString)(ftdi_context*);
    // Straight to libusb, for what libftdi does not tell: why a device does not open (libusb's
    // error from opening it, 0 when it opens; `node` receives its device node's path), and
    // whether an open device is still there (libusb's error from a modem-status request, 0 when
    // it answers; LIBUSB_ERROR_NO_DEVICE once it is unplugged).
    int (*probeOpen)(libusb_device*, char* node, int nodeSize);
    int (*probeDevice)(ftdi_context*);
};

const LibFtdiApi& SystemLibFtdi();

// The D2xx port over libftdi1, for Linux machines without the maker's library.
//
// Devices: the chips of vendor 0x0403 with product 0x6014 (FT232H) and then 0x6015 (FT-X), in
// the order libusb lists them; FT_Open's index counts along that list. The device type comes
// from the product id (0x6014: 8, 0x6015: 9), the id is 0x0403 << 16 | product, the texts are
// the USB strings (product and serial number), read once, just before the open: libftdi closes
// an open device whose string it cannot read, and a chip with a blank EEPROM has no serial
// number string; a string that cannot be read is empty.
//
// Latency. A chip holds bytes that fill less than a USB packet until its latency timer runs out,
// 16 ms after power-up; every short answer of a plate waited that long. The adapter sets the
// timer to kLatencyTimerMs when it opens a device (a chip setting, not part of the plate's link:
// the maker's library keeps the chip's own, and the D2xx calls are the same on both paths). A
// chip that refuses it still opens, at its own latency; the debugger output says so.
//
// Queue status. libftdi has no call for the bytes waiting; this adapter keeps a read-ahead
// buffer instead. FT_GetQueueStatus reads what the chip has (one libftdi read of up to
// kReadChunk bytes, which returns at the latest one latency period after the chip falls
// idle) into the buffer and reports the buffer's size; FT_Read takes from the buffer first and
// reads the chip only for the rest. The buffer holds at most kReadAheadLimit (1 MiB): once
// full, FT_GetQueueStatus stops taking bytes from the chip until the host has read some, and
// the chip's own buffer holds the rest (or drops it, as the chip does when nobody reads).
// FT_Read never blocks for long: when the chip has nothing more it returns what it has, as the
// maker's library does with a read time-out.
//
// Statuses. libusb that cannot start (no USB in a container or on CI) is "no device": a
// count of 0 and FT_DEVICE_NOT_FOUND. A bad index gives FT_DEVICE_NOT_FOUND (2). A device that
// is listed but cannot be opened (no permission, claimed by another program or by a kernel
// driver that cannot be detached, a failed reset) gives FT_DEVICE_NOT_OPENED (3), and the
// debugger output says why and what to do: libftdi reports every failure to open the device
// node as "libusb_open() failed" (-4), no permission included, so the reason is asked of libusb
// itself. An unknown or closed handle gives FT_INVALID_HANDLE (1). A transfer that fails (above
// all after an unplug) gives FT_IO_ERROR (4). The device is gone once a read fails with
// LIBUSB_ERROR_NO_DEVICE, or once any other call fails and libusb then finds no device (libftdi
// hands back only its own codes for those): the adapter closes it at once, so that nothing stays
// claimed or open for a device the caller may never close (a connection that finds its plate
// unplugged leaves it as it is), and every call on its handle gives 4, FT_Close included, which
// also forgets the handle. FT_GetDeviceInfo polls the chip's modem status, so that it tells
// whether the device still answers, as the maker's library does after an unplug. A baud rate
// libftdi refuses gives FT_INVALID_BAUD_RATE (7); values outside the D2XX encodings give
// FT_INVALID_PARAMETER (6). FT_Close releases the handle whatever happens and gives 4 when
// libftdi's close failed.
//
// Thread safety: one lock guards the adapter; a call that waits on the chip holds it.
class LibFtdiBridge final : public D2xx {
public:
    static constexpr size_t kReadAheadLimit = size_t{1} << 20;
    static constexpr int kReadChunk = 4096;
    static constexpr unsigned char kLatencyTimerMs = 2;
    static constexpr uint16_t kVendor = 0x0403;
    static constexpr uint16_t kProductFt232h = 0x6014;
    static constexpr uint16_t kProductFtX = 0x6015;

    explicit LibFtdiBridge(const LibFtdiApi& api = SystemLibFtdi());
    ~LibFtdiBridge() override;
    LibFtdiBridge(const LibFtdiBridge&) = delete;
    LibFtdiBridge& operator=(const LibFtdiBridge&) = delete;

    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override;
    FtStatus Open(int index, FtHandle* handle) override;
    FtStatus Close(FtHandle handle) override;
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override;
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override;
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override;
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override;
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override;
    FtStatus Purge(FtHandle handle, uint32_t mask) override;
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override;
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override;

private:
    struct Connection;
    struct Lookup {
        FtStatus status;
        Connection* connection;
    };

    // The connection behind a handle: FT_OK, 1 for an unknown handle, 4 for a device gone.
    Lookup Find(FtHandle handle);
    // Opens a listed device into `connection` and reads its USB strings.
    FtStatus OpenListed(ftdi_context* context, libusb_device* device, uint16_t product,
                        Connection& connection);
    // Counts the devices of both products; 0 when libusb cannot start.
    uint32_t CountDevices();
    // Takes at most kReadChunk bytes from the chip into the read-ahead buffer.
    FtStatus ReadAhead(Connection& c);
    // A call on the connection failed (`libusbError` when libftdi passed libusb's error on, 0
    // otherwise): FT_IO_ERROR, and the device closed when it is gone.
    FtStatus Failed(Connection& c, int libusbError = 0);
    // Says in the debugger output why a listed device did not open.
    void ExplainOpenFailure(ftdi_context* context, libusb_device* device, uint16_t product,
                            int result);
    // Moves up to `size` bytes from the read-ahead buffer to `out`; returns how many.
    size_t TakeBuffered(Connection& c, uint8_t* out, size_t size);

    const LibFtdiApi& api_;
    std::mutex mutex_;
    std::map<uintptr_t, std::unique_ptr<Connection>> connections_;
    uintptr_t nextHandle_ = 0x1000;
};

} // namespace reflash
