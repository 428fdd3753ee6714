// The reset command of the service window, through its view, against virtual bridge plates.
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/FakeView.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reflash {
namespace {

using Fault = VirtualPlateAnswerFault;
using Kind = VirtualPlateFaultKind;

class ResetCommandTest : public ::testing::Test {
protected:
    ResetCommandTest() {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~ResetCommandTest() override { zgen15::Start(); }

    AttachedVirtualBridgePlate AddPlate(int cardType = 88) {
        VirtualBridgePlateDescription description;
        description.eeprom[plate_eeprom::kCardType] = static_cast<uint8_t>(cardType);
        return AttachVirtualBridgePlate(bus, description);
    }

    std::vector<std::string> Click() {
        form.btRazClick();
        return view.memo;
    }

    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    ScopedPorts ports{{&clock, &shell, &bus, nullptr}};
    FakeView view;
    TfmReflash form{view};
};

TEST_F(ResetCommandTest, WritesTheUpDownValueIntoCell16) {
    auto attached = AddPlate();
    for (int value : {0, 10, 3}) {
        view.position = value;
        EXPECT_EQ(Click(), std::vector<std::string>{"ret code 1"}) << value;
        EXPECT_EQ(attached.plate->EepromByte(plate_eeprom::kResetCell), value);
    }
    EXPECT_FALSE(bus.IsOpen(attached.device));
    EXPECT_EQ(ActiveZgen15, nullptr);
    EXPECT_EQ(BridgeReaderThread, nullptr);
}

TEST_F(ResetCommandTest, EachFailureShowsItsCodeAndLeavesTheDeviceClosed) {
    const struct {
        const char* name;
        int cardType;
        std::vector<Fault> faults;
        const char* line;
    } cases[] = {
        {"no plate of card type 88", 89, {}, "ret code -3"},
        // The matrix-size record never answers: the plate starts but does not identify.
        {"not identified", 88, {Fault::Of(Kind::Silent, kPlateReadEeprom).At(0)}, "ret code -1"},
        // The search reads the identity block once; the command's own read gets no answer.
        {"identity unreadable",
         88,
         {Fault::Of(Kind::Silent, kPlateReadEeprom).At(8).Skip(1)},
         "ret code -2"},
        {"write refused",
         88,
         {Fault::Of(Kind::Status, kPlateWriteEeprom).Bytes({5})},
         "ret code -4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualBridgeBus caseBus{clock};
        ScopedPorts casePorts{{&clock, &shell, &caseBus, nullptr}};
        VirtualBridgePlateDescription description;
        description.eeprom[plate_eeprom::kCardType] = static_cast<uint8_t>(c.cardType);
        auto attached = AttachVirtualBridgePlate(caseBus, description);
        for (const Fault& fault : c.faults)
            attached.plate->AddFault(fault);

        EXPECT_EQ(Click(), std::vector<std::string>{c.line});
        EXPECT_FALSE(caseBus.IsOpen(attached.device));
        EXPECT_EQ(attached.plate->EepromByte(plate_eeprom::kResetCell), 0);
        EXPECT_EQ(ActiveZgen15, nullptr);

        // Nothing of the run survives it: once the fault is gone the next click works.
        attached.plate->ClearFaults();
        if (c.cardType == 88) {
            EXPECT_EQ(Click(), std::vector<std::string>{"ret code 1"});
        }
    }
}

// The search's first pauses are plain sleeps, during which no window event is handled: the
// window is painted with btRaz disabled and the memo cleared before the first of them, once.
TEST_F(ResetCommandTest, TheWindowIsPaintedDisabledAndClearedBeforeTheFirstPause) {
    AddPlate();
    view.memo = {"ret code -3"}; // the line of an earlier run
    struct Paint {
        bool razEnabled;
        bool memoEmpty;
        std::size_t sleepsBefore;
        int eventPumpsBefore;
    };
    std::vector<Paint> paints;
    view.onRepaint = [&] {
        paints.push_back({view.razEnabled, view.memo.empty(), clock.Sleeps().size(),
                          shell.ProcessMessagesCalls()});
    };
    EXPECT_EQ(Click(), std::vector<std::string>{"ret code 1"});
    ASSERT_EQ(paints.size(), 1u);
    EXPECT_FALSE(paints[0].razEnabled);
    EXPECT_TRUE(paints[0].memoEmpty);
    EXPECT_EQ(paints[0].sleepsBefore, 0u);
    EXPECT_EQ(paints[0].eventPumpsBefore, 0);
    EXPECT_FALSE(clock.Sleeps().empty()); // the pauses came after it
}

TEST_F(ResetCommandTest, WithNoBridgeDeviceTheMemoHoldsTheNotFoundLine) {
    EXPECT_EQ(Click(), std::vector<std::string>{"ret code -3"});
}

TEST_F(ResetCommandTest, AClickDuringARunStartsNoSecondRunAndTheButtonComesBack) {
    auto attached = AddPlate();
    int nestedClicks = 0;
    shell.onProcessMessages = [&] {
        // A window event handled while the command waits for the plate.
        if (nestedClicks++ < 3)
            form.btRazClick();
        EXPECT_TRUE(form.Busy());
        EXPECT_FALSE(view.razEnabled);
    };
    EXPECT_EQ(Click(), std::vector<std::string>{"ret code 1"});
    shell.onProcessMessages = nullptr;
    EXPECT_GT(nestedClicks, 3);
    EXPECT_EQ(view.enabledHistory, (std::vector<bool>{false, true}));
    EXPECT_FALSE(form.Busy());
    // One search, one write: the nested clicks sent nothing.
    int writes = 0;
    for (const auto& frame : attached.plate->Frames())
        writes += !frame.bytes.empty() && frame.bytes[0] == kPlateWriteEeprom;
    EXPECT_EQ(writes, 1);
}

TEST_F(ResetCommandTest, ACloseAskedForDuringARunClosesTheWindowOnceItHasEnded) {
    auto attached = AddPlate();
    bool askedDuringRun = false;
    shell.onProcessMessages = [&] {
        if (!askedDuringRun) {
            askedDuringRun = true;
            EXPECT_FALSE(form.CanClose());
        }
        EXPECT_EQ(view.closeCalls, 0);
    };
    EXPECT_EQ(Click(), std::vector<std::string>{"ret code 1"});
    EXPECT_TRUE(askedDuringRun);
    EXPECT_EQ(view.closeCalls, 1);
    EXPECT_TRUE(form.CanClose());
    EXPECT_FALSE(bus.IsOpen(attached.device));
}

} // namespace
} // namespace reflash
