// The emulated chip as libftdi1 and libusb meet it: it is found and opened, it decodes the baud
// divisors libftdi1 computes for its chip type, and the bytes from its far side come in bulk IN
// packets with the two status bytes at their head, or as a status-only packet once per latency
// period when there is nothing.
#include "EmulatedBridgeChip.h"
#include "UsbTestBed.h"
#include "virtual/VirtualClock.h"

#include <ftdi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <numeric>
#include <vector>

namespace reflash::usbtest {
namespace {

using std::chrono::milliseconds;

// One chip in a test bed and a libftdi1 context opened on it.
class EmulatedChipTest : public ::testing::Test {
protected:
    void Open(ChipModel model) {
        ChipOptions options;
        options.model = model;
        chip_ = &bed_.Plug(options);
        context_ = ftdi_new();
        ASSERT_NE(context_, nullptr);
        const int product = model == ChipModel::FtX ? 0x6015 : 0x6014;
        ASSERT_EQ(ftdi_usb_open(context_, 0x0403, product), 0) << ftdi_get_error_string(context_);
    }
    ~EmulatedChipTest() override {
        if (context_) {
            ftdi_usb_close(context_);
            ftdi_free(context_);
        }
    }
    // Bytes from the far side, readable on the chip at once.
    void FromFarSide(const std::vector<uint8_t>& bytes) {
        chip_->Bus().Deliver(chip_->BusDevice(), bytes);
    }

    VirtualClock clock_;
    UsbTestBed bed_{clock_};
    EmulatedBridgeChip* chip_ = nullptr;
    ftdi_context* context_ = nullptr;
};

TEST_F(EmulatedChipTest, LibFtdiTellsTheChipTypeFromTheDescriptorsAndDetachesTheKernelDriver) {
    ChipOptions options;
    options.model = ChipModel::Ft232h;
    options.kernelDriver = "ftdi_sio";
    chip_ = &bed_.Plug(options);
    context_ = ftdi_new();
    ASSERT_EQ(ftdi_usb_open(context_, 0x0403, 0x6014), 0) << ftdi_get_error_string(context_);
    EXPECT_EQ(context_->type, TYPE_232H);
    EXPECT_EQ(context_->max_packet_size, 512u);
    EXPECT_EQ(chip_->KernelDriver(), "");
    EXPECT_EQ(chip_->Traffic().kernelDriverDetaches, 1u);
    EXPECT_EQ(chip_->ClaimedInterfaces(), 1);
    EXPECT_TRUE(chip_->Traffic().unknownIoctls.empty());
    ftdi_usb_close(context_);
    EXPECT_EQ(chip_->ClaimedInterfaces(), 0);
    EXPECT_EQ(chip_->WaitUntilClosed(), 0);
}

// The rates libftdi1 can make, as the chip decodes its divisors: the 3 MHz clock of the FT-X
// with its eighths, and the FT232H's 12 MHz clock (libftdi1 switches it on above 732 baud).
TEST_F(EmulatedChipTest, TheChipDecodesTheBaudDivisorAsItsTypeDoes) {
    struct Case {
        ChipModel model;
        int requested;
        uint32_t made;
    };
    const Case cases[] = {
        {ChipModel::FtX, 9600, 9600},
        {ChipModel::FtX, 115200, 115385},
        {ChipModel::FtX, 1'000'000, 1'000'000},
        {ChipModel::FtX, 2'000'000, 2'000'000},
        {ChipModel::FtX, 3'000'000, 3'000'000},
        {ChipModel::Ft232h, 9600, 9600},
        {ChipModel::Ft232h, 115200, 115246},
        {ChipModel::Ft232h, 2'000'000, 2'000'000},
        {ChipModel::Ft232h, 3'000'000, 3'000'000},
        {ChipModel::Ft232h, 12'000'000, 12'000'000},
    };
    for (ChipModel model : {ChipModel::FtX, ChipModel::Ft232h}) {
        Open(model);
        // libftdi1's own open leaves the chip at 9600 baud.
        EXPECT_EQ(chip_->Link().baud, 9600u);
        for (const Case& c : cases) {
            if (c.model != model)
                continue;
            SCOPED_TRACE(c.requested);
            ASSERT_EQ(ftdi_set_baudrate(context_, c.requested), 0);
            EXPECT_EQ(chip_->Link().baud, c.made);
        }
        ftdi_usb_close(context_);
        ftdi_free(context_);
        context_ = nullptr;
    }
    // Read the other chip's way, the FT232H's divisor for 2,000,000 is another rate: the
    // decoding depends on the type.
    EXPECT_NE(DecodeBaudRate(ChipModel::FtX, 6, 0x0201), 2'000'000u);
    EXPECT_EQ(DecodeBaudRate(ChipModel::Ft232h, 6, 0x0201), 2'000'000u);
}

TEST_F(EmulatedChipTest, LinePropertiesFlowControlAndLatencyAreDecoded) {
    Open(ChipModel::FtX);
    ASSERT_EQ(ftdi_set_line_property(context_, BITS_7, STOP_BIT_2, EVEN), 0);
    ASSERT_EQ(ftdi_setflowctrl_xonxoff(context_, 0x11, 0x13), 0);
    ChipLink link = chip_->Link();
    EXPECT_EQ(link.dataBits, 7);
    EXPECT_EQ(link.stopBits, 2);
    EXPECT_EQ(link.parity, 2);
    EXPECT_EQ(link.flowControl, 0x0400);
    EXPECT_EQ(link.xon, 0x11);
    EXPECT_EQ(link.xoff, 0x13);
    ASSERT_EQ(ftdi_set_line_property(context_, BITS_8, STOP_BIT_1, NONE), 0);
    ASSERT_EQ(ftdi_setflowctrl(context_, SIO_RTS_CTS_HS), 0);
    link = chip_->Link();
    EXPECT_EQ(link.dataBits, 8);
    EXPECT_EQ(link.stopBits, 0);
    EXPECT_EQ(link.parity, 0);
    EXPECT_EQ(link.flowControl, 0x0100);

    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(context_, &latency), 0);
    EXPECT_EQ(latency, 16);
    ASSERT_EQ(ftdi_set_latency_timer(context_, 2), 0);
    EXPECT_EQ(chip_->LatencyMs(), 2);
    unsigned short status = 0;
    ASSERT_EQ(ftdi_poll_modem_status(context_, &status), 0);
    EXPECT_EQ(status, 0x6001);
}

TEST_F(EmulatedChipTest, AnIdleChipAnswersAReadWithAStatusOnlyPacketOncePerLatencyPeriod) {
    Open(ChipModel::FtX);
    for (uint8_t latency : {uint8_t{16}, uint8_t{2}}) {
        SCOPED_TRACE(int{latency});
        ASSERT_EQ(ftdi_set_latency_timer(context_, latency), 0);
        chip_->ClearTraffic();
        // A read long after the last packet gets its answer at once; the next one waits a whole
        // latency period (on the virtual clock the reaps move).
        clock_.Advance(milliseconds(100));
        unsigned char buffer[64];
        EXPECT_EQ(ftdi_read_data(context_, buffer, sizeof buffer), 0);
        const VirtualDuration before = clock_.Now();
        EXPECT_EQ(ftdi_read_data(context_, buffer, sizeof buffer), 0);
        const VirtualDuration waited = clock_.Now() - before;
        EXPECT_GE(waited, milliseconds(latency));
        EXPECT_LE(waited, milliseconds(latency) + EmulatedBridgeChip::kIdleReapStep);
        EXPECT_EQ(chip_->Traffic().statusOnlyPackets, 2u);
        EXPECT_EQ(chip_->Traffic().discardedUrbs, 0u);
    }
}

TEST_F(EmulatedChipTest, BytesComeInPacketsThatLibFtdiStripsOfTheirStatusBytes) {
    for (ChipModel model : {ChipModel::FtX, ChipModel::Ft232h}) {
        SCOPED_TRACE(model == ChipModel::FtX ? "FT-X" : "FT232H");
        Open(model);
        // More than a bulk transfer holds, so that libftdi1 takes several; the last packet
        // of each transfer short or status-only.
        std::vector<uint8_t> sent(5000);
        std::iota(sent.begin(), sent.end(), uint8_t{0});
        FromFarSide(sent);
        std::vector<uint8_t> got(sent.size() + 100);
        const int n = ftdi_read_data(context_, got.data(), static_cast<int>(got.size()));
        ASSERT_EQ(n, static_cast<int>(sent.size()));
        got.resize(static_cast<size_t>(n));
        EXPECT_EQ(got, sent);
        EXPECT_EQ(chip_->Traffic().bytesFromPlate, sent.size());

        // What the host writes reaches the far side as written.
        const std::vector<uint8_t> frame = {10, 8, 8, 255};
        ASSERT_EQ(ftdi_write_data(context_, frame.data(), 4), 4);
        EXPECT_EQ(chip_->Bus().Written(chip_->BusDevice()), frame);
        ftdi_usb_close(context_);
        ftdi_free(context_);
        context_ = nullptr;
    }
}

TEST_F(EmulatedChipTest, AfterAnUnplugTransfersFailWithNoDevice) {
    Open(ChipModel::FtX);
    bed_.Unplug(*chip_);
    unsigned char buffer[64];
    EXPECT_EQ(ftdi_read_data(context_, buffer, sizeof buffer), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(ftdi_write_data(context_, buffer, 4), 0);
    EXPECT_LT(ftdi_set_baudrate(context_, 2'000'000), 0);
    EXPECT_GT(chip_->Traffic().failedWithNoDevice, 0u);
    // A new libusb context no longer lists it.
    ftdi_context* fresh = ftdi_new();
    ftdi_device_list* list = nullptr;
    EXPECT_EQ(ftdi_usb_find_all(fresh, &list, 0x0403, 0x6015), 0);
    ftdi_list_free(&list);
    ftdi_free(fresh);
    // A read under way when the chip goes ends with the same error.
    bed_.Replug(*chip_);
    ftdi_usb_close(context_);
    ASSERT_EQ(ftdi_usb_open(context_, 0x0403, 0x6015), 0) << ftdi_get_error_string(context_);
    chip_->SetUnplugAtUrb([](uint32_t, bool bulkIn) { return bulkIn; });
    EXPECT_EQ(ftdi_read_data(context_, buffer, sizeof buffer), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bed_.CompleteRemovals(), 1);
    EXPECT_EQ(chip_->Traffic().discardedUrbs, 0u);
}

} // namespace
} // namespace reflash::usbtest
