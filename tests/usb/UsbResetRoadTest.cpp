// The reset command on the libftdi1 backend, through the real libftdi1 and libusb, on plates
// behind emulated bridge chips: the same road as on the virtual bus, with the same frames at the
// plate and the same codes in the memo.
#include "UsbTestBed.h"
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/linux/LibFtdiBridge.h"
#include "support/CallCountingD2xx.h"
#include "support/FakeView.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace reflash::usbtest {
namespace {

using ::testing::ElementsAre;

// The frames a plate received, without their times.
struct SeenFrame {
    std::vector<uint8_t> bytes;
    VirtualBridgePlateFrame::Outcome outcome;
    std::vector<uint8_t> answer;
    bool operator==(const SeenFrame&) const = default;
};

std::vector<SeenFrame> FramesOf(const VirtualBridgePlate& plate) {
    std::vector<SeenFrame> frames;
    for (const auto& f : plate.Frames())
        frames.push_back({f.bytes, f.outcome, f.answer});
    return frames;
}

void PrintTo(const SeenFrame& f, std::ostream* os) {
    *os << "{" << static_cast<int>(f.outcome) << ":";
    for (uint8_t b : f.bytes)
        *os << " " << int{b};
    *os << "}";
}

// One program's modules on a D2xx port, the virtual clock and a recording shell.
struct Program {
    explicit Program(VirtualClock& clock, D2xx& d2xx) : ports({&clock, &shell, &d2xx, nullptr}) {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~Program() { zgen15::Start(); }

    // Clicks "Raz " with the value; returns the memo.
    std::vector<std::string> Raz(int value) {
        view.position = value;
        form.btRazClick();
        return view.memo;
    }

    RecordingShell shell;
    ScopedPorts ports;
    FakeView view;
    TfmReflash form{view};
};

// The frames one fault-free run sends to the plate on the virtual bus.
std::vector<SeenFrame> FramesOnTheVirtualBus(const VirtualBridgePlateDescription& plate,
                                             int value) {
    VirtualClock clock;
    VirtualBridgeBus bus(clock);
    const AttachedVirtualBridgePlate attached = AttachVirtualBridgePlate(bus, plate);
    Program program(clock, bus);
    EXPECT_THAT(program.Raz(value), ElementsAre("ret code 1"));
    return FramesOf(*attached.plate);
}

class UsbResetRoadTest : public ::testing::Test {
protected:
    VirtualClock clock_;
    UsbTestBed bed_{clock_};
};

TEST_F(UsbResetRoadTest, TheResetRoadGivesOneWithTheFramesOfTheVirtualBus) {
    const VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
    const PluggedPlate plugged = bed_.PlugPlate(description);
    {
        LibFtdiBridge bridge;
        Program program(clock_, bridge);
        EXPECT_THAT(program.Raz(7), ElementsAre("ret code 1"));
        EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 7);
        EXPECT_TRUE(program.shell.ErrorBoxes().empty());
    }
    const std::vector<SeenFrame> frames = FramesOf(*plugged.plate);
    EXPECT_EQ(frames, FramesOnTheVirtualBus(description, 7));
    EXPECT_GE(frames.size(), 6u); // identity, registers 4 and 3, matrix, identity, cell 16
    EXPECT_EQ(plugged.chip->WaitUntilClosed(), 0);
    EXPECT_EQ(plugged.chip->Link().baud, 2'000'000u);
    const ChipTraffic traffic = plugged.chip->Traffic();
    EXPECT_EQ(traffic.discardedUrbs, 0u);
    EXPECT_TRUE(traffic.unknownIoctls.empty());
}

TEST_F(UsbResetRoadTest, AnFt232hPlateTakesTheResetWithTheFramesOfTheVirtualBus) {
    VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
    description.chipType = FT_DEVICE_232H;
    description.usbId = DefaultUsbIdForChip(FT_DEVICE_232H);
    const PluggedPlate plugged = bed_.PlugPlate(description);
    {
        LibFtdiBridge bridge;
        Program program(clock_, bridge);
        EXPECT_THAT(program.Raz(4), ElementsAre("ret code 1"));
    }
    EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 4);
    EXPECT_EQ(FramesOf(*plugged.plate), FramesOnTheVirtualBus(description, 4));
    EXPECT_EQ(plugged.chip->WaitUntilClosed(), 0);
}

TEST_F(UsbResetRoadTest, OfTwoChipsThePlateOnTheSecondTakesTheReset) {
    // The first an FT-X cable with nothing that answers behind it. libusb lists the device it
    // found last first: the plate goes in first.
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    ChipOptions cableOptions;
    cableOptions.serial = "FT5CABLE";
    EmulatedBridgeChip& cable = bed_.Plug(cableOptions);
    LibFtdiBridge bridge;
    {
        FtHandle first = nullptr;
        ASSERT_EQ(bridge.Open(0, &first), FT_OK);
        char serial[17] = {};
        ASSERT_EQ(bridge.GetDeviceInfo(first, nullptr, nullptr, serial, nullptr, nullptr), FT_OK);
        ASSERT_EQ(bridge.Close(first), FT_OK);
        ASSERT_STREQ(serial, cable.Options().serial->c_str()) << "the cable is not listed first";
    }
    cable.ClearTraffic();
    Program program(clock_, bridge);
    EXPECT_THAT(program.Raz(5), ElementsAre("ret code 1"));
    EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 5);
    // The cable was tried first (the identity read sent twice at the plate's link) and let go.
    EXPECT_GT(cable.Traffic().bytesToPlate, 0u);
    EXPECT_EQ(cable.Link().baud, 2'000'000u);
    EXPECT_EQ(cable.WaitUntilClosed(), 0);
    EXPECT_EQ(plugged.chip->WaitUntilClosed(), 0);
}

TEST_F(UsbResetRoadTest, ChipsThatAreNotPlatesGiveMinus3) {
    EmulatedBridgeChip& cable = bed_.Plug(ChipOptionsFor(MakeVirtualBridgePlate(88)));
    ChipOptions ft232r;
    ft232r.model = ChipModel::Ft232r;
    EmulatedBridgeChip& other = bed_.Plug(ft232r, std::make_shared<VirtualBridgePlate>());
    LibFtdiBridge bridge;
    Program program(clock_, bridge);
    EXPECT_THAT(program.Raz(5), ElementsAre("ret code -3"));
    EXPECT_GT(cable.Traffic().clientsOpened, 0u);
    EXPECT_EQ(cable.WaitUntilClosed(), 0);
    EXPECT_EQ(other.Traffic().clientsOpened, 0u); // never listed, never opened
}

TEST_F(UsbResetRoadTest, AKernelDriverIsDetachedAndTheResetWorks) {
    ChipOptions options = ChipOptionsFor(MakeVirtualBridgePlate(88));
    options.kernelDriver = "ftdi_sio";
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88), &options);
    LibFtdiBridge bridge;
    Program program(clock_, bridge);
    EXPECT_THAT(program.Raz(6), ElementsAre("ret code 1"));
    EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 6);
    EXPECT_EQ(plugged.chip->KernelDriver(), "");
    EXPECT_EQ(plugged.chip->Traffic().kernelDriverDetaches, 1u);
}

TEST_F(UsbResetRoadTest, WithoutPermissionTheMemoShowsMinus3AndTheOutputSaysWhatToDo) {
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    bed_.DenyAccess(*plugged.chip, true);
    const WithoutPermissionOverride asAUser;
    LibFtdiBridge bridge;
    Program program(clock_, bridge);
    EXPECT_THAT(program.Raz(6), ElementsAre("ret code -3"));
    const std::vector<std::string> lines = program.shell.DebugLines();
    EXPECT_THAT(lines, ::testing::Contains("Open Usb Device : ret code 3 "));
    EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(
                           ::testing::HasSubstr("no permission"),
                           ::testing::HasSubstr(bed_.NodeOf(*plugged.chip)),
                           ::testing::HasSubstr("udev rule"), ::testing::HasSubstr("plugdev"))));
    EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 0);

    // With the rule in place.
    bed_.DenyAccess(*plugged.chip, false);
    EXPECT_THAT(program.Raz(6), ElementsAre("ret code 1"));
    EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 6);
}

// The plate unplugged at each library call of the road in turn: before the call (the device
// gone from sysfs, every transfer failing with ENODEV), or during it (at the call's first URB:
// a read of the chip under way ends with -ENODEV). Each run ends with a code the memo documents,
// in bounded time with no transfer left to a time-out, with nothing left claimed or open; the
// next run after a replug gives 1.
class UsbUnplugMatrixTest : public UsbResetRoadTest,
                            public ::testing::WithParamInterface<bool /*during the call*/> {};

TEST_P(UsbUnplugMatrixTest, APlateUnpluggedAtAnyStepEndsTheRunCleanlyAndTheNextRunGivesOne) {
    const bool during = GetParam();
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    EmulatedBridgeChip& chip = *plugged.chip;
    LibFtdiBridge bridge;
    CallCountingD2xx port(bridge);
    Program program(clock_, port);
    ASSERT_THAT(program.Raz(3), ElementsAre("ret code 1"));
    const uint32_t road = port.Calls();
    ASSERT_GT(road, 20u);

    // The longest runs wait out the core's pauses and allowances once the plate is gone (under
    // two seconds here); a bound of three times that leaves room for the latency periods that
    // each look at the queue adds, and still catches a transfer waiting for a time-out.
    const VirtualDuration bound = std::chrono::seconds(6);
    const std::set<int> documented = {1, -1, -2, -3, -4};
    std::map<uint32_t, int> codes;
    VirtualDuration longest{};
    for (uint32_t k = 1; k <= road; ++k) {
        SCOPED_TRACE("unplugged " + std::string(during ? "during" : "before") + " call " +
                     std::to_string(k) + " of " + std::to_string(road));
        chip.ClearTraffic();
        port.Restart();
        port.beforeCall = [&](uint32_t call) {
            bed_.CompleteRemovals();
            if (call != k)
                return;
            if (during)
                chip.SetUnplugAtUrb([](uint32_t, bool) { return true; });
            else
                bed_.Unplug(chip);
        };
        const VirtualDuration start = clock_.Now();
        const std::vector<std::string> memo = program.Raz(7);
        const VirtualDuration took = clock_.Now() - start;
        port.beforeCall = nullptr;
        chip.SetUnplugAtUrb(nullptr);
        bed_.CompleteRemovals();

        ASSERT_EQ(memo.size(), 1u);
        ASSERT_EQ(memo[0].rfind("ret code ", 0), 0u) << memo[0];
        const int code = std::stoi(memo[0].substr(9));
        codes[k] = code;
        EXPECT_TRUE(documented.count(code)) << code;
        const uint8_t cell = plugged.plate->EepromByte(plate_eeprom::kResetCell);
        if (code == 1) {
            EXPECT_EQ(cell, 7);
        }
        if (cell == 7) {
            EXPECT_TRUE(code == 1 || code == -4) << code;
        }
        EXPECT_LE(took, bound);
        longest = std::max(longest, took);
        EXPECT_EQ(chip.Traffic().discardedUrbs, 0u);
        EXPECT_EQ(chip.WaitUntilClosed(), 0);
        EXPECT_EQ(chip.ClaimedInterfaces(), 0);
        EXPECT_EQ(ActiveZgen15, nullptr);

        bed_.Replug(chip);
        plugged.plate->SetEepromByte(plate_eeprom::kResetCell, 0);
        EXPECT_THAT(program.Raz(9), ElementsAre("ret code 1"));
        EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 9);
        EXPECT_EQ(chip.WaitUntilClosed(), 0);
    }

    // The unplug reaches every stage of the command, from the search to the close after the
    // write.
    std::set<int> seen;
    std::string table;
    for (const auto& [k, code] : codes) {
        seen.insert(code);
        table += std::to_string(k) + ":" + std::to_string(code) + " ";
    }
    RecordProperty("codes", table);
    RecordProperty(
        "longest_run_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    EXPECT_EQ(seen, documented) << table;
}

INSTANTIATE_TEST_SUITE_P(BeforeOrDuringTheCall, UsbUnplugMatrixTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "DuringTheCall" : "BeforeTheCall";
                         });

} // namespace
} // namespace reflash::usbtest
