#pragma once
// A fake libftdi for the libftdi1 backend's tests: chips in memory behind LibFtdiApi's table.
#include "platform/linux/LibFtdiBridge.h"
#include "support/Bytes.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace reflash::test {

// A chip behind the fake libftdi.
struct FakeChip {
    uint16_t product = LibFtdiBridge::kProductFtX;
    std::string serial;
    std::string description;
    int openResult = 0;     // what ftdi_usb_open_dev returns
    int libusbOpen = 0;     // what libusb_open returns (LIBUSB_ERROR_ACCESS: no permission)
    bool unplugged = false; // unlisted; every transfer fails, reads with LIBUSB_ERROR_NO_DEVICE
    std::deque<uint8_t> rx; // bytes the chip has received from the plate
    Bytes written;          // bytes the host wrote
    std::vector<int> reads; // the size of every ftdi_read_data call
    int baud = 9600;
    int lineBits = -1, lineStop = -1, lineParity = -1;
    int flow = -1, xon = -1, xoff = -1;
    int rxFlushes = 0;
    int latency = 16;            // the chip's latency timer, ms
    bool refusesLatency = false; // ftdi_set_latency_timer fails
    bool held = false;           // opened by a context: a second open finds it in use (-5)
    // The plate behind the chip: what it answers each write with, when the chip is at its link
    // (an FT-X at 2,000,000 baud, 8N1, no flow control; an FT232H at any).
    Bytes answer;

    bool AtPlateLink() const;
};

// One fake libftdi for the process (`fake`, set by the test): the table's functions are plain
// function pointers.
struct FakeLibFtdi {
    std::vector<std::unique_ptr<FakeChip>> chips;
    bool usbFails = false; // ftdi_new fails, as when libusb cannot start
    int liveContexts = 0;
    int liveListEntries = 0;
    int badBaud = -1; // a rate ftdi_set_baudrate refuses with -1

    FakeChip& Add(uint16_t product, std::string serial) {
        chips.push_back(std::make_unique<FakeChip>());
        chips.back()->product = product;
        chips.back()->serial = std::move(serial);
        chips.back()->description = "USB <-> Serial";
        return *chips.back();
    }
};

extern FakeLibFtdi* fake;
// The table over `fake`.
extern const LibFtdiApi kFakeApi;

} // namespace reflash::test
