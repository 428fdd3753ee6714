// The libftdi1 backend over a fake libftdi: the device list, the read-ahead buffer that stands
// in for the queue status, and libftdi's failures as D2XX statuses.
#include "platform/linux/LibFtdiBridge.h"
#include "LibFtdiFake.h"

#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"
#include "support/PlateExchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::Bytes;
using test::fake;
using test::FakeChip;
using test::FakeLibFtdi;
using test::kFakeApi;
using ::testing::ElementsAre;

class LibFtdiBridgeTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the bridge is constructed while fake is
    // still null: its constructor must not call into the table.
    LibFtdiBridgeTest() { fake = &libftdi_; }
    ~LibFtdiBridgeTest() override {
        // The bridge goes first, while fake is still set: its destructor frees the contexts of
        // handles left open, and the counts below are only meaningful after that.
        bridge_.reset();
        // Every context and list the adapter took has been given back.
        EXPECT_EQ(libftdi_.liveContexts, 0);
        EXPECT_EQ(libftdi_.liveListEntries, 0);
        fake = nullptr;
    }

    FtHandle Open(int index) { return test::OpenDevice(*bridge_, index); }
    uint32_t Queued(FtHandle handle) { return test::QueuedBytes(*bridge_, handle); }
    Bytes Read(FtHandle handle, uint32_t size) { return test::ReadUpTo(*bridge_, handle, size); }
    // Adds behind whatever still waits, as bytes arriving on the line would.
    static void Receive(FakeChip& chip, const Bytes& bytes) {
        chip.rx.insert(chip.rx.end(), bytes.begin(), bytes.end());
    }

    FakeLibFtdi libftdi_;
    std::unique_ptr<LibFtdiBridge> bridge_ = std::make_unique<LibFtdiBridge>(kFakeApi);
};

TEST_F(LibFtdiBridgeTest, ListsFt232hThenFtXAndTakesTheTypeFromTheProductId) {
    // An X chip comes first on purpose: H1 at index 0 then shows that the product decides the
    // order, not the order of adding.
    libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    libftdi_.Add(LibFtdiBridge::kProductFt232h, "H1");
    libftdi_.Add(0x6001, "R1"); // an FT232R: not a plate's bridge
    libftdi_.Add(LibFtdiBridge::kProductFtX, "X2");
    uint32_t count = 0;
    ASSERT_EQ(bridge_->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 3u);

    struct Expected {
        uint32_t type;
        uint32_t id;
        const char* serial;
    };
    // The id is the vendor in the upper 16 bits and the product in the lower: 0x0403 and 0x6014
    // make 0x04036014.
    const Expected expected[] = {
        {FT_DEVICE_232H, 0x04036014, "H1"},
        {FT_DEVICE_X_SERIES, 0x04036015, "X1"},
        {FT_DEVICE_X_SERIES, 0x04036015, "X2"},
    };
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const FtHandle handle = Open(index);
        uint32_t type = 0, id = 0;
        char serial[16], description[64];
        // Filled with non-zero bytes, so the string comparison holds only if the bridge writes the
        // terminator of a short serial itself.
        std::memset(serial, 'x', sizeof serial);
        ASSERT_EQ(bridge_->GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
        EXPECT_EQ(type, expected[index].type);
        EXPECT_EQ(id, expected[index].id);
        EXPECT_STREQ(serial, expected[index].serial);
        EXPECT_STREQ(description, "USB <-> Serial");
        EXPECT_EQ(bridge_->Close(handle), FT_OK);
    }
    FtHandle handle = nullptr;
    // Three devices are listed, so 3 is the first index past the end.
    EXPECT_EQ(bridge_->Open(3, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(bridge_->Open(-1, &handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(LibFtdiBridgeTest, TextsThatFillTheirFieldsComeBackWithoutATerminator) {
    // Longer than the 16-byte serial field, as the 70 characters below are longer than the 64-byte
    // description field.
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "0123456789ABCDEFGH"); // 18
    chip.description = std::string(70, 'd');
    const FtHandle handle = Open(0);
    // One byte larger than each field; the extra byte keeps its '!' unless the bridge writes too
    // far.
    char serial[17], description[65];
    std::memset(serial, '!', sizeof serial);
    std::memset(description, '!', sizeof description);
    uint32_t type = 0, id = 0;
    ASSERT_EQ(bridge_->GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
    // Built with an explicit length, because a full field has no terminator to stop at.
    EXPECT_EQ(std::string(serial, 16), "0123456789ABCDEF");
    EXPECT_EQ(serial[16], '!'); // nothing written past the 16 bytes
    EXPECT_EQ(std::string(description, 64), std::string(64, 'd'));
    EXPECT_EQ(description[64], '!');
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeTest, TheQueueStatusReadsAheadAndReadsAreServedFromTheBuffer) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    const FtHandle handle = Open(0);
    Receive(chip, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(Queued(handle), 6u);
    EXPECT_TRUE(chip.rx.empty()); // taken from the chip

    // The poll above has logged its own reads; without this the check for no reads would fail.
    chip.reads.clear();
    EXPECT_THAT(Read(handle, 4), ElementsAre(1, 2, 3, 4));
    EXPECT_TRUE(chip.reads.empty()); // served from the buffer alone

    Receive(chip, {7, 8, 9});
    EXPECT_EQ(Queued(handle), 5u); // the two left and the three new ones
    // Now 5 to 9 are in the buffer and 10 and 11 only in the chip, so a read of 7 has to cross
    // from one to the other.
    Receive(chip, {10, 11});
    // More than buffered: the buffer first, then the chip, in the line's order.
    EXPECT_THAT(Read(handle, 7), ElementsAre(5, 6, 7, 8, 9, 10, 11));
    // More than there is: what there is, at once.
    Receive(chip, {12});
    EXPECT_THAT(Read(handle, 10), ElementsAre(12));
    EXPECT_EQ(Queued(handle), 0u);
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeTest, TheReadAheadStopsAtItsBoundAndLosesNothing) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    const FtHandle handle = Open(0);
    // 100,000 bytes more than the bound, so that some must stay behind in the chip.
    const size_t total = LibFtdiBridge::kReadAheadLimit + 100'000;
    // 251 does not divide the usual block sizes, so a lost block shows. Losing 65,536 bytes shifts
    // the pattern by 25, while a pattern of 256 would look unbroken.
    for (size_t i = 0; i < total; ++i)
        chip.rx.push_back(static_cast<uint8_t>(i % 251));

    uint32_t queued = 0;
    // Polls until two polls in a row give the same count, as a single poll need not reach the
    // bound. The start value only lets the loop run the first time.
    for (uint32_t last = UINT32_MAX; queued != last;) {
        last = queued;
        queued = Queued(handle);
        for (int size : chip.reads)
            ASSERT_LE(size, LibFtdiBridge::kReadChunk);
        chip.reads.clear();
    }
    EXPECT_EQ(queued, LibFtdiBridge::kReadAheadLimit);
    EXPECT_EQ(chip.rx.size(), total - LibFtdiBridge::kReadAheadLimit); // still in the chip

    // Reading in 65,536-byte pieces, with the queue polled in between, gives every byte once, in
    // order.
    size_t next = 0;
    while (next < total) {
        // The poll does two jobs: it gives the size to ask for and refills the buffer from the
        // chip as reading makes room.
        const Bytes piece = Read(handle, std::min<uint32_t>(Queued(handle), 65536));
        // Without this an empty piece would leave next where it is and the loop would never end.
        ASSERT_FALSE(piece.empty());
        for (uint8_t byte : piece)
            ASSERT_EQ(byte, next++ % 251) << "at byte " << next - 1;
    }
    EXPECT_EQ(Queued(handle), 0u);
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeTest, APurgeOfTheReceiveQueueEmptiesTheReadAheadToo) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    const FtHandle handle = Open(0);
    Receive(chip, {1, 2, 3});
    // The poll moves all three bytes into the bridge, so the chip's own queue is empty and only
    // the read-ahead can still hold them.
    ASSERT_EQ(Queued(handle), 3u);
    EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_TX), FT_OK);
    // A purge of the transmit side must not cost received bytes.
    EXPECT_EQ(Queued(handle), 3u);
    EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_RX), FT_OK);
    // One flush after two purges: the transmit purge did not touch the receive side.
    EXPECT_EQ(chip.rxFlushes, 1);
    EXPECT_EQ(Queued(handle), 0u);
    // 4 is neither of the two purge flags, so the call is refused.
    EXPECT_EQ(bridge_->Purge(handle, 4), FT_INVALID_PARAMETER);
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeTest, AfterAnUnplugEveryCallGivesIoErrorAndCloseReleasesTheHandle) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    // Found by the device-information check before any read, and by a read.
    for (bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst);
        // The second pass plugs the same chip in again and opens a fresh handle.
        chip.unplugged = false;
        const FtHandle handle = Open(0);
        Receive(chip, {1, 2});
        chip.unplugged = true;
        uint32_t n = 0, type = 0, id = 0;
        char serial[16], description[64];
        uint8_t buffer[4] = {};
        // In this pass the queue poll meets the failure first; in the other one GetDeviceInfo
        // does.
        if (readFirst) {
            EXPECT_EQ(bridge_->GetQueueStatus(handle, &n), FT_IO_ERROR);
        }
        EXPECT_EQ(bridge_->GetDeviceInfo(handle, &type, &id, serial, description, nullptr),
                  FT_IO_ERROR);
        // Let go of at once: the caller may never close a device that no longer answers.
        EXPECT_EQ(libftdi_.liveContexts, 0);
        // The context is gone but the handle is still known, so calls give an I/O error, not an
        // invalid handle. The first Close reports the error and forgets the handle; only the
        // second finds it invalid.
        EXPECT_EQ(bridge_->GetQueueStatus(handle, &n), FT_IO_ERROR);
        EXPECT_EQ(bridge_->Read(handle, buffer, 2, &n), FT_IO_ERROR);
        EXPECT_EQ(bridge_->Write(handle, buffer, 2, &n), FT_IO_ERROR);
        // A rate the bridge accepts on a working chip, so the error comes from the lost device and
        // not from the argument.
        EXPECT_EQ(bridge_->SetBaudRate(handle, 2'000'000), FT_IO_ERROR);
        EXPECT_EQ(bridge_->SetDataCharacteristics(handle, 8, 0, 0), FT_IO_ERROR);
        EXPECT_EQ(bridge_->SetFlowControl(handle, 0, 17, 19), FT_IO_ERROR);
        EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_IO_ERROR);
        EXPECT_EQ(bridge_->Close(handle), FT_IO_ERROR);
        EXPECT_EQ(bridge_->Close(handle), FT_INVALID_HANDLE);
        // The two bytes were never read; left in, they would add to those of the next pass.
        chip.rx.clear();
    }
}

TEST_F(LibFtdiBridgeTest, TheOpenSetsTheChipsLatencyTimerAndAChipThatRefusesItStillOpens) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    RecordingShell shell;
    const ScopedPorts ports({nullptr, &shell, nullptr, nullptr});
    EXPECT_EQ(bridge_->Close(Open(0)), FT_OK);
    EXPECT_EQ(chip.latency, LibFtdiBridge::kLatencyTimerMs);
    // A timer that was set is not worth a line; only the refusal below is logged.
    EXPECT_TRUE(shell.DebugLines().empty());

    // Put back by hand, since the first open has changed it; the check below then shows that the
    // second open did not.
    chip.latency = 16;
    chip.refusesLatency = true;
    EXPECT_EQ(bridge_->Close(Open(0)), FT_OK);
    EXPECT_EQ(chip.latency, 16);
    EXPECT_THAT(shell.DebugLines(),
                ElementsAre(::testing::StartsWith("libftdi1: the chip keeps its own latency")));
}

TEST_F(LibFtdiBridgeTest, ADeviceThatCannotBeOpenedGivesNotOpenedAndTheDebuggerOutputSaysWhy) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    RecordingShell shell;
    const ScopedPorts ports({nullptr, &shell, nullptr, nullptr});
    // libftdi1 reports every failure to open the device node as -4 ("libusb_open() failed"),
    // no permission included: the reason comes from libusb. -5: claimed by a kernel driver that
    // would not let go, or by another program.
    struct Case {
        int result;
        int libusbOpen;
        const char* told;
    };
    // The first two cases are the same failure: its one message holds both the udev rule and the
    // group, and each case looks for one part.
    const Case cases[] = {
        {-4, LIBUSB_ERROR_ACCESS,
         "no permission to open the USB device 0403:6015 at /dev/bus/"
         "usb/001/002: install the udev rule 99-reflash-ftdi.rules"},
        {-4, LIBUSB_ERROR_ACCESS, "add the user to the plugdev group"},
        {-5, 0, "is in use"},
        {-4, LIBUSB_ERROR_IO,
         "cannot open the USB device 0403:6015 at /dev/bus/usb/001/002: "
         "fake libftdi failure (-4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.told);
        chip.openResult = c.result;
        chip.libusbOpen = c.libusbOpen;
        // Each case expects exactly one line, so those of the case before have to go.
        shell.ClearDebugLines();
        FtHandle handle = nullptr;
        EXPECT_EQ(bridge_->Open(0, &handle), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(handle, nullptr);
        // A failed open hands out no handle to close, so the bridge has to free the context
        // itself.
        EXPECT_EQ(libftdi_.liveContexts, 0);
        EXPECT_THAT(shell.DebugLines(), ElementsAre(::testing::StartsWith("libftdi1: ")));
        EXPECT_THAT(shell.DebugLines(), ElementsAre(::testing::HasSubstr(c.told)));
    }
}

TEST_F(LibFtdiBridgeTest, WithoutUsbThereIsNoDevice) {
    libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    libftdi_.usbFails = true;
    // Starts at a value that is not the answer, so the 0 must have been written by the bridge.
    uint32_t count = 9;
    EXPECT_EQ(bridge_->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
    FtHandle handle = nullptr;
    // A chip is present, yet the result is "not found" and not "not opened": without a context
    // nothing can be listed, so index 0 is already past the end.
    EXPECT_EQ(bridge_->Open(0, &handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(LibFtdiBridgeTest, LinkSettingsReachLibFtdiInItsEncodingOrAreRefused) {
    FakeChip& chip = libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    const FtHandle handle = Open(0);
    EXPECT_EQ(bridge_->SetBaudRate(handle, 2'000'000), FT_OK);
    EXPECT_EQ(chip.baud, 2'000'000);
    libftdi_.badBaud = 123;
    EXPECT_EQ(bridge_->SetBaudRate(handle, 123), FT_INVALID_BAUD_RATE);
    // The fake refuses only 123 and would store a 0, so this refusal is the bridge's own; the
    // unchanged rate below shows that nothing was passed on.
    EXPECT_EQ(bridge_->SetBaudRate(handle, 0), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(chip.baud, 2'000'000);

    // Stop value 2 becomes STOP_BIT_2 and parity value 2 becomes EVEN.
    EXPECT_EQ(bridge_->SetDataCharacteristics(handle, 7, 2, 2), FT_OK);
    EXPECT_EQ(chip.lineBits, BITS_7);
    EXPECT_EQ(chip.lineStop, STOP_BIT_2);
    EXPECT_EQ(chip.lineParity, EVEN);
    // One bad value per call: 9 data bits, a stop value of 1 between the accepted 0 and 2, and
    // parity 5. The fake takes anything, so the bridge must do the refusing.
    EXPECT_EQ(bridge_->SetDataCharacteristics(handle, 9, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(bridge_->SetDataCharacteristics(handle, 8, 1, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(bridge_->SetDataCharacteristics(handle, 8, 0, 5), FT_INVALID_PARAMETER);

    EXPECT_EQ(bridge_->SetFlowControl(handle, 0x0100, 17, 19), FT_OK);
    EXPECT_EQ(chip.flow, 0x0100);
    EXPECT_EQ(bridge_->SetFlowControl(handle, 0x0400, 17, 19), FT_OK);
    EXPECT_EQ(chip.xon, 17);
    EXPECT_EQ(chip.xoff, 19);
    // 0x0300 is 0x0100 and 0x0200 together, and a combination is not accepted as a mode.
    EXPECT_EQ(bridge_->SetFlowControl(handle, 0x0300, 17, 19), FT_INVALID_PARAMETER);

    uint32_t written = 0;
    const uint8_t frame[] = {10, 8, 8, 255};
    EXPECT_EQ(bridge_->Write(handle, frame, 4, &written), FT_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_THAT(chip.written, ElementsAre(10, 8, 8, 255));
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeTest, AClosedOrUnknownHandleIsInvalidAndOpenHandlesGoWithTheAdapter) {
    libftdi_.Add(LibFtdiBridge::kProductFtX, "X1");
    libftdi_.Add(LibFtdiBridge::kProductFtX, "X2");
    const FtHandle first = Open(0);
    ASSERT_EQ(bridge_->Close(first), FT_OK);
    uint32_t n = 0;
    EXPECT_EQ(bridge_->GetQueueStatus(first, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(bridge_->GetQueueStatus(nullptr, &n), FT_INVALID_HANDLE);
    // A new open never gets a handle that was handed out before.
    const FtHandle second = Open(0);
    // Were the value used again, a caller still holding the old handle would reach the new
    // connection instead of getting an error.
    EXPECT_NE(second, first);
    // The handle is dropped on purpose: both devices stay open, and only the bridge's destructor
    // can free their contexts.
    Open(1);
    EXPECT_EQ(libftdi_.liveContexts, 2); // freed by the adapter's end (checked in teardown)
}

} // namespace
} // namespace reflash
