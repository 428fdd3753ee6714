// The reset command on the libftdi1 backend, through the real libftdi1 and libusb, on plates
// behind emulated bridge chips: the same road as on the virtual bus, with the same frames at the
// plate and the same codes in the memo.
#include "../core/FakeView.h"
#include "UsbTestBed.h"
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/linux/LibFtdiBridge.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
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
    EXPECT_EQ(FramesOf(*plugged.plate), FramesOnTheVirtualBus(description, 7));
    EXPECT_EQ(plugged.chip->WaitUntilClosed(), 0);
    EXPECT_EQ(plugged.chip->Link().baud, 2'000'000u);
    const ChipTraffic traffic = plugged.chip->Traffic();
    EXPECT_EQ(traffic.discardedUrbs, 0u);
    EXPECT_TRUE(traffic.unknownIoctls.empty());
}

} // namespace
} // namespace reflash::usbtest
