// The libftdi1 backend through the real libftdi1 and libusb, on emulated bridge chips: the
// devices and their texts as the USB descriptors give them, answers split over bulk packets or
// held back by the chip's latency timer, the receive queue and the purges as the core sees them,
// an unplug, a device node without permission, a kernel driver in the way.
#include "UsbTestBed.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/linux/LibFtdiBridge.h"
#include "support/PlateExchange.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace reflash::usbtest {
namespace {

using reflash::test::Bytes;
using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

class LibFtdiBridgeUsbTest : public ::testing::Test {
protected:
    FtHandle Open(int index) { return test::OpenDevice(*bridge_, index); }
    uint32_t Count() {
        uint32_t count = 0;
        EXPECT_EQ(bridge_->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return count;
    }
    uint32_t Queued(FtHandle handle) { return test::QueuedBytes(*bridge_, handle); }
    Bytes Read(FtHandle handle, uint32_t size) { return test::ReadUpTo(*bridge_, handle, size); }
    // Bytes from the plate's side of the chip, readable at once.
    static void FromFarSide(EmulatedBridgeChip& chip, const Bytes& bytes) {
        chip.Bus().Deliver(chip.BusDevice(), bytes);
    }
    Bytes Identity(FtHandle handle) { return reflash::test::ReadIdentity(*bridge_, handle, wait_); }
    struct Info {
        uint32_t type = 0, id = 0;
        std::string serial, description;
    };
    Info DeviceInfo(FtHandle handle) {
        Info info;
        char serial[17] = {}, description[65] = {};
        EXPECT_EQ(
            bridge_->GetDeviceInfo(handle, &info.type, &info.id, serial, description, nullptr),
            FT_OK);
        info.serial = serial;
        info.description = description;
        return info;
    }

    VirtualClock clock_;
    UsbTestBed bed_{clock_};
    RecordingShell shell_;
    ScopedPorts ports_{{&clock_, &shell_, nullptr, nullptr}};
    std::unique_ptr<LibFtdiBridge> bridge_ = std::make_unique<LibFtdiBridge>();
    std::function<void()> wait_ = [this] { clock_.Advance(milliseconds(1)); };
};

TEST_F(LibFtdiBridgeUsbTest, DevicesTheirTypesAndTextsComeFromTheUsbDescriptors) {
    VirtualBridgePlateDescription ftX = MakeVirtualBridgePlate(88);
    ftX.serial = "X1";
    ftX.description = "Plate behind an FT-X";
    bed_.PlugPlate(ftX);
    // A chip with a blank EEPROM has no serial number string: libftdi1 closes an open device
    // whose strings it cannot read, so the adapter reads them before it opens.
    ChipOptions blank = ChipOptionsFor(ftX);
    blank.serial.reset();
    blank.product = "FT230X Basic UART";
    bed_.PlugPlate(ftX, &blank);
    VirtualBridgePlateDescription ft232h = MakeVirtualBridgePlate(88);
    ft232h.chipType = FT_DEVICE_232H;
    ft232h.usbId = 0x04036014;
    ft232h.serial = "H1";
    ft232h.description = "Single RS232-HS";
    bed_.PlugPlate(ft232h);
    ChipOptions ft232r;
    ft232r.model = ChipModel::Ft232r;
    EmulatedBridgeChip& other = bed_.Plug(ft232r); // not a plate's bridge: never listed

    ASSERT_EQ(Count(), 3u);
    // The FT232H first, then the FT-X chips in libusb's order.
    std::set<std::string> ftXs;
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const FtHandle handle = Open(index);
        const Info info = DeviceInfo(handle);
        if (index == 0) {
            EXPECT_EQ(info.type, FT_DEVICE_232H);
            EXPECT_EQ(info.id, 0x04036014u);
            EXPECT_EQ(info.serial, "H1");
            EXPECT_EQ(info.description, "Single RS232-HS");
        } else {
            EXPECT_EQ(info.type, FT_DEVICE_X_SERIES);
            EXPECT_EQ(info.id, 0x04036015u);
            ftXs.insert(info.serial + "/" + info.description);
        }
        // Each of them works: the plate behind it answers at its link.
        reflash::test::SetPlateLink(*bridge_, handle);
        const Bytes identity = Identity(handle);
        ASSERT_EQ(identity.size(), 10u);
        EXPECT_EQ(identity[3], 88);
        EXPECT_EQ(bridge_->Close(handle), FT_OK);
    }
    EXPECT_EQ(ftXs, (std::set<std::string>{"X1/Plate behind an FT-X", "/FT230X Basic UART"}));
    FtHandle handle = nullptr;
    EXPECT_EQ(bridge_->Open(3, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(other.Traffic().clientsOpened, 0u);
}

// An EEPROM read of 255 bytes is an answer of 257: five packets of an FT-X, one of an FT232H;
// a plate that sends one byte per millisecond spreads a short answer over several latency
// periods. A measurement stream runs longer than one bulk transfer.
TEST_F(LibFtdiBridgeUsbTest, AnswersSplitAcrossPacketsComeWholeAndInOrder) {
    struct Case {
        uint32_t chip;
        VirtualDuration byteTime;
    };
    const Case cases[] = {
        {FT_DEVICE_X_SERIES, std::chrono::microseconds(5)},
        {FT_DEVICE_X_SERIES, milliseconds(1)},
        {FT_DEVICE_232H, std::chrono::microseconds(5)},
        {FT_DEVICE_232H, milliseconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + " byte time " + std::to_string(c.byteTime.count()));
        VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
        description.chipType = c.chip;
        description.usbId = DefaultUsbIdForChip(c.chip);
        description.byteTime = c.byteTime;
        for (size_t i = 0; i < description.eeprom.size(); ++i)
            description.eeprom[i] = static_cast<uint8_t>(i * 7 + 3);
        description.SetCardType(88);
        const PluggedPlate plugged = bed_.PlugPlate(description);
        const FtHandle handle = Open(static_cast<int>(Count()) - 1);
        reflash::test::SetPlateLink(*bridge_, handle);

        const Bytes answer =
            reflash::test::Exchange(*bridge_, handle, {10, 0, 255, 255}, 257, wait_);
        ASSERT_EQ(answer.size(), 257u);
        EXPECT_EQ(answer.front(), 10);
        EXPECT_EQ(answer.back(), 255);
        EXPECT_TRUE(std::equal(answer.begin() + 1, answer.end() - 1, description.eeprom.begin()));

        // A stream of 4 x 1,500 bytes and their end markers, taken as the stream reader takes
        // it: the queue's count, then that many bytes.
        VirtualBridgeStream stream;
        stream.data.resize(1500);
        for (size_t i = 0; i < stream.data.size(); ++i)
            stream.data[i] = static_cast<uint8_t>(i % 253);
        stream.frames = 4;
        stream.byteTime = std::chrono::microseconds(5);
        plugged.plate->StartStreaming(stream);
        Bytes received;
        for (int polls = 0; polls < 2000 && received.size() < 4 * 1503u; ++polls) {
            const uint32_t queued = Queued(handle);
            const Bytes piece = Read(handle, queued);
            EXPECT_EQ(piece.size(), queued);
            received.insert(received.end(), piece.begin(), piece.end());
        }
        Bytes expected;
        for (int frame = 0; frame < 4; ++frame) {
            expected.insert(expected.end(), stream.data.begin(), stream.data.end());
            expected.insert(expected.end(), {255, 255, 255});
        }
        EXPECT_EQ(received, expected);
        EXPECT_EQ(bridge_->Close(handle), FT_OK);
        bed_.Unplug(*plugged.chip);
    }
}

// The chip decodes the link from libftdi1's control transfers, and the plate behind an FT-X
// listens at 2,000,000 baud, 8 data bits, one stop bit, no parity only.
TEST_F(LibFtdiBridgeUsbTest, AnFtXPlateAnswersOnlyAt2000000Baud8N1) {
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    const FtHandle handle = Open(0);
    struct Case {
        uint32_t baud;
        uint8_t wordLength, stopBits, parity;
        bool answered;
    };
    const Case cases[] = {
        {9600, 8, 0, 0, false}, // as libftdi1's open leaves the chip
        {1'000'000, 8, 0, 0, false}, {2'000'000, 7, 0, 0, false}, {2'000'000, 8, 2, 0, false},
        {2'000'000, 8, 0, 2, false}, {2'000'000, 8, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " " + std::to_string(c.wordLength) + "/" +
                     std::to_string(c.stopBits) + "/" + std::to_string(c.parity));
        ASSERT_EQ(bridge_->SetBaudRate(handle, c.baud), FT_OK);
        ASSERT_EQ(bridge_->SetDataCharacteristics(handle, c.wordLength, c.stopBits, c.parity),
                  FT_OK);
        const Bytes answer =
            reflash::test::Exchange(*bridge_, handle, {10, 8, 8, 255}, 10, wait_, 20);
        EXPECT_EQ(answer.size(), c.answered ? 10u : 0u);
        ASSERT_FALSE(plugged.plate->Frames().empty());
        EXPECT_EQ(plugged.plate->Frames().back().outcome,
                  c.answered ? VirtualBridgePlateFrame::Outcome::Answered
                             : VirtualBridgePlateFrame::Outcome::Garbled);
    }
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeUsbTest, TheChipHoldsAShortAnswerForALatencyPeriodAndALateOneComesLater) {
    // The adapter sets the chip's latency timer at the open. The plate answers 1 ms after the
    // frame; the chip keeps the 10 bytes until its latency timer runs out, and the queue status,
    // which reads the chip, waits for them: whole at the first look, one latency period (the
    // adapter's, not the chip's 16 ms default) after the write.
    const PluggedPlate prompt = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    FtHandle handle = Open(0);
    EXPECT_EQ(prompt.chip->LatencyMs(), LibFtdiBridge::kLatencyTimerMs);
    reflash::test::SetPlateLink(*bridge_, handle);
    clock_.Advance(milliseconds(100));
    uint32_t written = 0;
    const uint8_t identityRead[] = {10, 8, 8, 255};
    Queued(handle); // the chip's latency timer starts again
    ASSERT_EQ(bridge_->Write(handle, identityRead, 4, &written), FT_OK);
    const VirtualDuration sent = clock_.Now();
    EXPECT_EQ(Queued(handle), 10u);
    EXPECT_GE(clock_.Now() - sent, milliseconds(LibFtdiBridge::kLatencyTimerMs));
    EXPECT_LT(clock_.Now() - sent, milliseconds(EmulatedBridgeChip::kDefaultLatencyMs));
    EXPECT_EQ(Read(handle, 10).size(), 10u);
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
    bed_.Unplug(*prompt.chip);

    // A plate that takes longer than two latency periods: the first looks find nothing, a later
    // one the whole answer.
    VirtualBridgePlateDescription slow = MakeVirtualBridgePlate(88);
    slow.answerDelay = milliseconds(3 * LibFtdiBridge::kLatencyTimerMs);
    bed_.PlugPlate(slow);
    handle = Open(0);
    reflash::test::SetPlateLink(*bridge_, handle);
    ASSERT_EQ(bridge_->Write(handle, identityRead, 4, &written), FT_OK);
    EXPECT_EQ(Queued(handle), 0u);
    uint32_t queued = 0;
    int looks = 1;
    while (queued < 10 && looks < 20) {
        queued = Queued(handle);
        ++looks;
    }
    EXPECT_EQ(queued, 10u);
    EXPECT_GE(looks, 3);
    const Bytes answer = Read(handle, queued);
    ASSERT_EQ(answer.size(), 10u);
    EXPECT_EQ(answer[0], 10);
    EXPECT_EQ(answer[9], 255);
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeUsbTest, TheReceiveQueueAndThePurgesAsTheCoreSeesThem) {
    EmulatedBridgeChip& chip = bed_.Plug(ChipOptions{});
    const FtHandle handle = Open(0);
    Bytes bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    FromFarSide(chip, bytes);
    // Only the bytes count, never the packets' status bytes.
    EXPECT_EQ(Queued(handle), 100u);
    EXPECT_EQ(Read(handle, 30), Bytes(bytes.begin(), bytes.begin() + 30));
    EXPECT_EQ(Queued(handle), 70u);
    FromFarSide(chip, {200, 201});
    EXPECT_EQ(Queued(handle), 72u);
    EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(Queued(handle), 72u);
    EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(Queued(handle), 0u);

    // More than one read of the chip takes: some in the adapter's buffer, some in libftdi1's,
    // the rest in the chip. A receive purge empties all three.
    FromFarSide(chip, Bytes(20'000, 0x55));
    EXPECT_GT(Queued(handle), 0u);
    EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(Queued(handle), 0u);
    FromFarSide(chip, {1, 2, 3});
    EXPECT_EQ(Queued(handle), 3u);
    EXPECT_EQ(Read(handle, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeUsbTest, AfterAnUnplugEveryCallFailsAndTheDeviceIsLetGoOfAtOnce) {
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    EmulatedBridgeChip& chip = *plugged.chip;
    FtHandle handle = Open(0);
    bed_.Unplug(chip);
    uint32_t n = 0, type = 0, id = 0;
    char serial[16], description[64];
    uint8_t buffer[4] = {10, 8, 8, 255};
    EXPECT_EQ(bridge_->GetDeviceInfo(handle, &type, &id, serial, description, nullptr),
              FT_IO_ERROR);
    // Nothing stays open for a device the caller may never close.
    EXPECT_EQ(chip.WaitUntilClosed(), 0);
    EXPECT_EQ(chip.ClaimedInterfaces(), 0);
    EXPECT_EQ(bridge_->GetQueueStatus(handle, &n), FT_IO_ERROR);
    EXPECT_EQ(bridge_->Read(handle, buffer, 2, &n), FT_IO_ERROR);
    EXPECT_EQ(bridge_->Write(handle, buffer, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(bridge_->SetBaudRate(handle, 2'000'000), FT_IO_ERROR);
    EXPECT_EQ(bridge_->Purge(handle, FT_PURGE_RX), FT_IO_ERROR);
    EXPECT_EQ(bridge_->Close(handle), FT_IO_ERROR);
    EXPECT_EQ(bridge_->Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(bridge_->Open(0, &handle), FT_DEVICE_NOT_FOUND);

    // Plugged in again, and pulled while a read of the chip waits for its packet: the transfer
    // ends with ENODEV, not by a time-out.
    bed_.Replug(chip);
    ASSERT_EQ(Count(), 1u);
    handle = Open(0);
    reflash::test::SetPlateLink(*bridge_, handle);
    EXPECT_EQ(Identity(handle).size(), 10u);
    chip.SetUnplugAtUrb([](uint32_t, bool bulkIn) { return bulkIn; });
    EXPECT_EQ(bridge_->GetQueueStatus(handle, &n), FT_IO_ERROR);
    EXPECT_EQ(bed_.CompleteRemovals(), 1);
    EXPECT_EQ(chip.WaitUntilClosed(), 0);
    EXPECT_EQ(bridge_->Write(handle, buffer, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(bridge_->Close(handle), FT_IO_ERROR);
    EXPECT_EQ(chip.Traffic().discardedUrbs, 0u);
    EXPECT_GT(chip.Traffic().failedWithNoDevice, 0u);
}

TEST_F(LibFtdiBridgeUsbTest, WithoutPermissionOnTheNodeTheOpenFailsAndTheOutputSaysWhatToDo) {
    EmulatedBridgeChip& chip = *bed_.PlugPlate(MakeVirtualBridgePlate(88)).chip;
    bed_.DenyAccess(chip, true);
    {
        const WithoutPermissionOverride asAUser;
        EXPECT_EQ(Count(), 1u); // listing needs no access to the node
        FtHandle handle = nullptr;
        EXPECT_EQ(bridge_->Open(0, &handle), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_THAT(
        shell_.DebugLines(),
        Contains(AllOf(HasSubstr("no permission"), HasSubstr(bed_.NodeOf(chip)),
                       HasSubstr("udev rule 99-reflash-ftdi.rules"), HasSubstr("plugdev"))));
    EXPECT_EQ(chip.Traffic().controlTransfers, 0u); // never reached

    bed_.DenyAccess(chip, false);
    const WithoutPermissionOverride asAUser;
    const FtHandle handle = Open(0);
    reflash::test::SetPlateLink(*bridge_, handle);
    EXPECT_EQ(Identity(handle).size(), 10u);
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
}

TEST_F(LibFtdiBridgeUsbTest, AKernelDriverIsDetachedAndADeviceOpenTwiceIsRefusedTheSecondTime) {
    ChipOptions options = ChipOptionsFor(MakeVirtualBridgePlate(88));
    options.kernelDriver = "ftdi_sio";
    EmulatedBridgeChip& chip = *bed_.PlugPlate(MakeVirtualBridgePlate(88), &options).chip;
    const FtHandle handle = Open(0);
    EXPECT_EQ(chip.KernelDriver(), "");
    EXPECT_EQ(chip.Traffic().kernelDriverDetaches, 1u);
    reflash::test::SetPlateLink(*bridge_, handle);
    EXPECT_EQ(Identity(handle).size(), 10u);

    // Claimed by the first open: the second one is told the device is in use.
    FtHandle second = nullptr;
    EXPECT_EQ(bridge_->Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_THAT(shell_.DebugLines(), Contains(HasSubstr("is in use")));
    EXPECT_EQ(bridge_->Close(handle), FT_OK);
    EXPECT_EQ(chip.WaitUntilClosed(), 0);
    // libftdi1 does not bind the driver again: the serial port stays away until a replug.
    EXPECT_EQ(chip.KernelDriver(), "");
}

} // namespace
} // namespace reflash::usbtest
