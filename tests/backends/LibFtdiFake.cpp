#include "LibFtdiFake.h"

#include <libusb.h>

#include <cstdio>

namespace reflash::test {

bool FakeChip::AtPlateLink() const {
    if (product == LibFtdiBridge::kProductFt232h)
        return true;
    // Never set: as the chip powers up, 8N1 without flow control.
    return baud == 2'000'000 && (lineBits == -1 || lineBits == BITS_8) &&
           (lineStop == -1 || lineStop == STOP_BIT_1) && (lineParity == -1 || lineParity == NONE) &&
           flow <= 0;
}

FakeLibFtdi* fake = nullptr;

namespace {

// A context is a small object of ours; the chip it opened is kept beside it.
struct FakeContext {
    FakeChip* chip = nullptr;
};

FakeContext& Ctx(ftdi_context* c) {
    return *reinterpret_cast<FakeContext*>(c);
}
FakeChip* Chip(libusb_device* dev) {
    return reinterpret_cast<FakeChip*>(dev);
}

} // namespace

const LibFtdiApi kFakeApi = {
    []() -> ftdi_context* {
        if (fake->usbFails)
            return nullptr;
        ++fake->liveContexts;
        return reinterpret_cast<ftdi_context*>(new FakeContext);
    },
    [](ftdi_context* c) {
        --fake->liveContexts;
        delete &Ctx(c);
    },
    [](ftdi_context*, ftdi_device_list** list, int vendor, int product) {
        int n = 0;
        ftdi_device_list** tail = list;
        for (auto& chip : fake->chips) {
            if (vendor != LibFtdiBridge::kVendor || chip->product != product || chip->unplugged)
                continue;
            *tail = new ftdi_device_list{nullptr, reinterpret_cast<libusb_device*>(chip.get())};
            tail = &(*tail)->next;
            ++n;
        }
        fake->liveListEntries += n;
        return n;
    },
    [](ftdi_device_list** list) {
        for (ftdi_device_list* e = *list; e != nullptr;) {
            ftdi_device_list* next = e->next;
            delete e;
            --fake->liveListEntries;
            e = next;
        }
        *list = nullptr;
    },
    [](ftdi_context* c, libusb_device* dev) {
        if (Chip(dev)->openResult < 0)
            return Chip(dev)->openResult;
        if (Chip(dev)->held)
            return -5; // claimed by the context that opened it
        Chip(dev)->held = true;
        Ctx(c).chip = Chip(dev);
        return 0;
    },
    [](ftdi_context* c) {
        if (Ctx(c).chip == nullptr)
            return 0;
        Ctx(c).chip->held = false;
        return Ctx(c).chip->unplugged ? -1 : 0;
    },
    [](ftdi_context*, libusb_device* dev, char*, int, char* description, int descriptionSize,
       char* serial, int serialSize) {
        std::snprintf(description, static_cast<size_t>(descriptionSize), "%s",
                      Chip(dev)->description.c_str());
        std::snprintf(serial, static_cast<size_t>(serialSize), "%s", Chip(dev)->serial.c_str());
        return 0;
    },
    [](ftdi_context* c, int baud) {
        if (Ctx(c).chip->unplugged)
            return -3;
        if (baud == fake->badBaud)
            return -1;
        Ctx(c).chip->baud = baud;
        return 0;
    },
    [](ftdi_context* c, ftdi_bits_type bits, ftdi_stopbits_type stop, ftdi_parity_type parity) {
        if (Ctx(c).chip->unplugged)
            return -1;
        Ctx(c).chip->lineBits = bits;
        Ctx(c).chip->lineStop = stop;
        Ctx(c).chip->lineParity = parity;
        return 0;
    },
    [](ftdi_context* c, int mode) {
        if (Ctx(c).chip->unplugged)
            return -1;
        Ctx(c).chip->flow = mode;
        return 0;
    },
    [](ftdi_context* c, unsigned char xon, unsigned char xoff) {
        if (Ctx(c).chip->unplugged)
            return -1;
        Ctx(c).chip->flow = 0x0400;
        Ctx(c).chip->xon = xon;
        Ctx(c).chip->xoff = xoff;
        return 0;
    },
    [](ftdi_context* c, unsigned char ms) {
        if (Ctx(c).chip->unplugged || Ctx(c).chip->refusesLatency)
            return -1;
        Ctx(c).chip->latency = ms;
        return 0;
    },
    [](ftdi_context* c) {
        if (Ctx(c).chip->unplugged)
            return -1;
        Ctx(c).chip->rx.clear();
        ++Ctx(c).chip->rxFlushes;
        return 0;
    },
    [](ftdi_context* c) { return Ctx(c).chip->unplugged ? -1 : 0; },
    [](ftdi_context* c, unsigned char* buffer, int size) {
        FakeChip& chip = *Ctx(c).chip;
        chip.reads.push_back(size);
        if (chip.unplugged)
            return static_cast<int>(LIBUSB_ERROR_NO_DEVICE);
        int n = 0;
        while (n < size && !chip.rx.empty()) {
            buffer[n++] = chip.rx.front();
            chip.rx.pop_front();
        }
        return n;
    },
    [](ftdi_context* c, const unsigned char* buffer, int size) {
        if (Ctx(c).chip->unplugged)
            return -1;
        FakeChip& chip = *Ctx(c).chip;
        chip.written.insert(chip.written.end(), buffer, buffer + size);
        if (chip.AtPlateLink())
            chip.rx.insert(chip.rx.end(), chip.answer.begin(), chip.answer.end());
        return size;
    },
    [](ftdi_context* c, unsigned short* status) {
        *status = 0x6001;
        return Ctx(c).chip->unplugged ? -1 : 0;
    },
    [](ftdi_context*) { return "fake libftdi failure"; },
    [](libusb_device* dev, char* node, int nodeSize) {
        std::snprintf(node, static_cast<size_t>(nodeSize), "/dev/bus/usb/001/%03d",
                      static_cast<int>(Chip(dev) - fake->chips.front().get()) + 2);
        return Chip(dev)->libusbOpen;
    },
    [](ftdi_context* c) {
        return Ctx(c).chip->unplugged ? static_cast<int>(LIBUSB_ERROR_NO_DEVICE) : 0;
    },
};

} // namespace reflash::test
