// Finding, opening, identifying and closing bridge plates, against virtual plates on the bus.
#include "Zgen15Fixture.h"

#include "virtual/VirtualBridgePlate.h"

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Lines = std::vector<std::string>;
using Fault = VirtualPlateAnswerFault;
using K = VirtualPlateFaultKind;

// An eight-byte read expects ten bytes back, the data between 10 and 255, so a silent plate shows
// as 0 of 10. The escape is a single byte, the c with cedilla in Latin-1, and not a UTF-8
// sequence.
const std::string kNoAnswer = "Read_Eeprom: err nb octet re\xE7u 0/10";

// The plate ignores the frames of `command` for `target` (an EEPROM address or a register).
Fault SilentOn(int command, int target) {
    // No skip or repeat count is set here; the unreadable matrix case needs the fault to hold
    // through three attempts.
    Fault fault;
    fault.kind = K::Silent;
    fault.command = command;
    fault.target = target;
    return fault;
}

// A world of its own for one case of a table: clock, shell and bus installed as the ports, and
// the bridge modules started afresh.
struct CaseWorld {
    CaseWorld() {
        // The members are built before this body runs, so the ports already point at this world's
        // clock, shell and bus when the modules start.
        D2XXUnit::Start();
        zgen15::Start();
    }
    // The order of the members matters: the bus takes the clock, and the ports take the addresses
    // of the three members above them. Destruction runs backwards, so the ports go first, while
    // their targets still exist.
    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    ScopedPorts ports{Ports{&clock, &shell, &bus, nullptr}};
};

class Zgen15ConnectionTest : public test::Zgen15Fixture {
protected:
    // Attaches to the fixture's own bus. Tests that build a CaseWorld attach to that world's bus
    // instead, because that is the one installed as a port.
    AttachedVirtualBridgePlate Attach(const VirtualBridgePlateDescription& description) {
        return AttachVirtualBridgePlate(bus, description);
    }

    // Describes a plate whose USB id is derived from its chip type, so that the two agree; without
    // further arguments it is a 48 x 48 matrix behind an FT-X chip.
    static VirtualBridgePlateDescription Plate(uint8_t cardType, uint32_t chip = FT_DEVICE_X_SERIES,
                                               uint8_t rows = 48, uint8_t columns = 48) {
        auto d = MakeVirtualBridgePlate(cardType, rows, columns);
        d.chipType = chip;
        d.usbId = DefaultUsbIdForChip(chip);
        return d;
    }

    // Gives the device indexes in the order they were opened; the index is the first argument of
    // the bus's open call.
    std::vector<uint32_t> OpenedIndexes() const {
        std::vector<uint32_t> indexes;
        for (const auto& call : CallsOf(VirtualBridgeCall::Open))
            indexes.push_back(call.args[0]);
        return indexes;
    }
};

TEST_F(Zgen15ConnectionTest, WithNoDeviceOpenPlateOpensNothing) {
    TZGEN15 z;
    // With an empty bus the result is -1, and it comes without a sleep.
    EXPECT_EQ(z.OpenPlate(88), -1);
    EXPECT_TRUE(OpenedIndexes().empty());
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(Zgen15ConnectionTest, OpenPlateSkipsAnotherChipAndChecksThePlateBehindTheNext) {
    // Takes index 0, so the wanted plate lands at index 1, which is the value OpenPlate returns.
    const int other = bus.AddDevice({FT_DEVICE_232R, 0x04036001, "A1", "FT232R"});
    const auto plate88 = Attach(Plate(88));
    TZGEN15 z;

    EXPECT_EQ(z.OpenPlate(88), 1);

    // The foreign chip is opened and closed, but nothing is sent to it; only the plate at index 1
    // gets the identity read.
    EXPECT_EQ(OpenedIndexes(), std::vector<uint32_t>({0, 1}));
    EXPECT_EQ(CallsOf(VirtualBridgeCall::Close).size(), 2u);
    EXPECT_TRUE(bus.Written(other).empty());
    EXPECT_EQ(bus.Written(plate88.device), Bytes({10, 8, 8, 255}));
    EXPECT_FALSE(bus.IsOpen(other));
    EXPECT_FALSE(bus.IsOpen(plate88.device));
    EXPECT_EQ(z.CardType, 88);
    // OpenPlate only finds the plate: it closes the device again and keeps the card type.
    // StartPlate then has to open it for use.
    EXPECT_FALSE(z.Opened);
}

TEST_F(Zgen15ConnectionTest, AnFtXBridgeGetsItsLinkBeforeTheCheckAndAnFt232HKeepsItsOwn) {
    // The FT-X row has an additional 400 ms sleep and ends at 2,000,000 baud, while the 232H row
    // stays at the starting 9600.
    const struct {
        uint32_t chip;
        Lines lines;
        std::vector<uint32_t> sleeps;
        uint32_t baud;
    } cases[] = {
        {FT_DEVICE_X_SERIES, {"set param K55 "}, {200, 400, 200}, 2000000},
        {FT_DEVICE_232H, {}, {200, 200}, 9600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        CaseWorld world;
        const auto first = AttachVirtualBridgePlate(world.bus, Plate(88, c.chip));
        AttachVirtualBridgePlate(world.bus, Plate(88, c.chip));
        TZGEN15 z;

        EXPECT_EQ(z.OpenPlate(88), 0);

        // The first plate matched: the second is never opened.
        int opens = 0;
        for (const auto& call : world.bus.Calls())
            opens += call.call == VirtualBridgeCall::Open ? 1 : 0;
        EXPECT_EQ(opens, 1);
        EXPECT_EQ(world.shell.DebugLines(), c.lines);
        EXPECT_EQ(world.clock.Sleeps(), c.sleeps);
        const auto settings = world.bus.Settings(first.device);
        EXPECT_EQ(settings.baudRate, c.baud);
        EXPECT_EQ(settings.wordLength, 8);
        EXPECT_EQ(settings.stopBits, 0);
        EXPECT_EQ(settings.parity, 0);
        EXPECT_EQ(settings.flowControl, 0);
    }
}

TEST_F(Zgen15ConnectionTest, APlateThatIsNotTheOneWantedIsCheckedTwice) {
    auto silent = Plate(88);
    // Silent from time zero, so even the first identity read gets no answer.
    silent.silentFrom = 0s;
    auto noReframing = Plate(88);
    noReframing.eeprom[plate_eeprom::kReframing] = 0;
    // A wanted type of -1 accepts any card. The result is the device index on a match, -10 for
    // another card type and -24 for an identity that could not be read. In the failing rows the
    // second check shows as three more sleeps of 100, 200 and 100 ms. Re-framing being off costs
    // only a debug line.
    const struct {
        const char* name;
        VirtualBridgePlateDescription plate;
        int32_t wanted;
        int32_t result;
        int32_t cardType;
        Lines lines;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {"card type 89",
         Plate(89),
         88,
         -10,
         89,
         {"set param K55 "},
         {200, 400, 200, 100, 200, 100}},
        {"identity unreadable",
         silent,
         88,
         -24,
         88,
         {"set param K55 ", kNoAnswer, kNoAnswer},
         {200, 400, 200, 100, 200, 100}},
        {"re-framing off",
         noReframing,
         88,
         0,
         88,
         {"set param K55 ", " mode recadrage OFF"},
         {200, 400, 200}},
        {"any card type", Plate(15, FT_DEVICE_232H), -1, 0, 15, {}, {200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseWorld world;
        const auto attached = AttachVirtualBridgePlate(world.bus, c.plate);
        TZGEN15 z;

        EXPECT_EQ(z.OpenPlate(c.wanted), c.result);

        EXPECT_EQ(z.CardType, c.cardType);
        EXPECT_EQ(world.shell.DebugLines(), c.lines);
        EXPECT_EQ(world.clock.Sleeps(), c.sleeps);
        const Bytes check = {10, 8, 8, 255};
        // A match takes one identity read; after a negative result the same four bytes have gone
        // out a second time.
        Bytes written = check;
        if (c.result < 0)
            written.insert(written.end(), check.begin(), check.end());
        EXPECT_EQ(world.bus.Written(attached.device), written);
        EXPECT_FALSE(world.bus.IsOpen(attached.device));
    }
}

TEST_F(Zgen15ConnectionTest, ADeviceThatFailsToOpenOrToAnswerIsSkipped) {
    // The raise field picks between an error code and an exception from the bus call. The failing
    // open reports 4, the injected FT_IO_ERROR, while the exception is reported as 3, the D2XX
    // code for a device not opened. Failures of the device information leave no debug line.
    const struct {
        const char* name;
        VirtualBridgeCall call;
        bool raise;
        Lines lines;
    } cases[] = {
        {"open fails", VirtualBridgeCall::Open, false, {"Open Usb Device : ret code 4 "}},
        {"open raises",
         VirtualBridgeCall::Open,
         true,
         {"**** open device exception", "Open Usb Device : ret code 3 "}},
        {"device information fails", VirtualBridgeCall::GetDeviceInfo, false, {}},
        {"device information raises", VirtualBridgeCall::GetDeviceInfo, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseWorld world;
        // Apart from its fault this plate at index 0 fits the search, so a result of 1 shows that
        // OpenPlate went on to the next device.
        const auto faulty = AttachVirtualBridgePlate(world.bus, Plate(88, FT_DEVICE_232H));
        AttachVirtualBridgePlate(world.bus, Plate(88, FT_DEVICE_232H));
        if (c.raise)
            world.bus.RaiseNext(faulty.device, c.call);
        else
            world.bus.FailNext(faulty.device, c.call, FT_IO_ERROR);
        TZGEN15 z;

        EXPECT_EQ(z.OpenPlate(88), 1);

        EXPECT_EQ(world.shell.DebugLines(), c.lines);
        EXPECT_TRUE(world.bus.Written(faulty.device).empty());
        // In the device information cases the open itself went through, so this checks that the
        // device is closed again before the search moves on.
        EXPECT_FALSE(world.bus.IsOpen(faulty.device));
    }
}

TEST_F(Zgen15ConnectionTest, IdentificationReadsVersionsMatrixAndMatrixCount) {
    auto multi = Plate(99, FT_DEVICE_X_SERIES, 32, 32);
    // The record holds the number of matrices: 3 of 32 x 32 in a row give 32 rows, 96 columns and
    // 3,072 cells.
    multi.eeprom[plate_eeprom::kOtherMatrixRecord] = 3;
    auto fw119on15 = Plate(15, FT_DEVICE_232H);
    // The high byte is the major and the low byte the minor version: 0x01 and 0x13 make 1.19,
    // where the default plate has 1.20.
    fw119on15.registers[plate_register::kFirmware] = 0x0113;
    auto fw119on88 = Plate(88);
    fw119on88.registers[plate_register::kFirmware] = 0x0113;
    auto noFirmware = Plate(88);
    noFirmware.faults = {SilentOn(13, plate_register::kFirmware)};
    auto noFpga = Plate(88);
    noFpga.faults = {SilentOn(13, plate_register::kFpga)};
    auto noMatrix = Plate(88);
    noMatrix.faults = {SilentOn(10, plate_eeprom::kMatrixRecord)};
    const std::string versions = "Fpga 2.3 - Firmware 1.20";
    const std::vector<Bytes> noRewrite;
    // 48 x 75 is accepted, while 76 columns or 19 rows are not; those two fall back to 40 x 40
    // with a debug line and still start. Firmware 1.19 leads to register writes on card type 15
    // but not on 88. An unreadable version or an unknown card type is only reported, whereas an
    // unreadable matrix record makes the start fail with -3 after three attempts.
    const struct {
        const char* name;
        VirtualBridgePlateDescription plate;
        int32_t result;
        int32_t rows, columns, cells;
        Lines lines;
        // On card type 15 with firmware 1.19, register 0 gets 0x0011 and then 0x0010, and register
        // 1 gets 0x0021 and then 0x0020: bit 0 is set and cleared again, which ends at the values
        // the registers had before.
        std::vector<Bytes> registerWrites;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {"48 x 75",
         Plate(88, FT_DEVICE_X_SERIES, 48, 75),
         88,
         48,
         75,
         3600,
         {versions},
         noRewrite,
         {200, 200}},
        {"48 x 76",
         Plate(88, FT_DEVICE_X_SERIES, 48, 76),
         88,
         40,
         40,
         1600,
         {versions, "Matrix not recognized 48x76"},
         noRewrite,
         {200, 200}},
        {"19 x 40",
         Plate(88, FT_DEVICE_X_SERIES, 19, 40),
         88,
         40,
         40,
         1600,
         {versions, "Matrix not recognized 19x40"},
         noRewrite,
         {200, 200}},
        {"multi-plate of 3",
         multi,
         99,
         32,
         96,
         3072,
         {versions, "Multiplat : 3 matrices"},
         noRewrite,
         {200, 200, 200}},
        {"firmware 1.19 on card type 15",
         fw119on15,
         15,
         48,
         48,
         2304,
         {"Fpga 2.3 - Firmware 1.19"},
         {{12, 1, 0, 0x11, 255},
          {12, 1, 0, 0x10, 255},
          {12, 2, 0, 0x21, 255},
          {12, 2, 0, 0x20, 255}},
         {300, 300, 300, 200, 200}},
        {"firmware 1.19 on card type 88",
         fw119on88,
         88,
         48,
         48,
         2304,
         {"Fpga 2.3 - Firmware 1.19"},
         noRewrite,
         {200, 200}},
        {"firmware unreadable",
         noFirmware,
         88,
         48,
         48,
         2304,
         {"Firmware err"},
         noRewrite,
         {200, 200}},
        {"FPGA unreadable",
         noFpga,
         88,
         48,
         48,
         2304,
         {"Fpga err - Firmware 1.20"},
         noRewrite,
         {200, 200}},
        {"card type 7",
         Plate(7, FT_DEVICE_232H),
         7,
         48,
         48,
         2304,
         {versions, "Type de carte non reconnue"},
         noRewrite,
         {200, 200}},
        {"matrix unreadable",
         noMatrix,
         -3,
         32,
         32,
         2304,
         {versions, kNoAnswer, kNoAnswer, kNoAnswer, "Eeprom read err"},
         noRewrite,
         {200, 200, 200, 200, 200, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseWorld world;
        const auto attached = AttachVirtualBridgePlate(world.bus, c.plate);
        TZGEN15 z;
        // Set before the plate is opened and put back to null at the end of the case, since the
        // connection is a local that the global pointer would outlive.
        ActiveZgen15 = &z;
        const int32_t index = z.OpenPlate(-1);
        ASSERT_EQ(index, 0);
        // What the search logged and sent is cleared, so only the effects of StartPlate are
        // compared. The sleeps are kept, so their number is remembered and just the tail is
        // checked.
        world.shell.ClearDebugLines();
        attached.plate->ClearFrames();
        const size_t sleepsBefore = world.clock.Sleeps().size();

        EXPECT_EQ(z.StartPlate(index), c.result);

        // A positive result is the card type and means the plate is open for use; the -3 of the
        // unreadable matrix leaves Opened false.
        EXPECT_EQ(z.Opened, c.result > 0);
        EXPECT_EQ(z.RowCount, c.rows);
        EXPECT_EQ(z.ColumnCount, c.columns);
        EXPECT_EQ(z.CellCount, c.cells);
        EXPECT_EQ(z.AnswerTimeoutMs, 450u);
        EXPECT_EQ(world.shell.DebugLines(), c.lines);
        std::vector<Bytes> registerWrites;
        for (const auto& frame : attached.plate->Frames())
            if (!frame.bytes.empty() && frame.bytes[0] == 12)
                registerWrites.push_back(frame.bytes);
        EXPECT_EQ(registerWrites, c.registerWrites);
        const auto sleeps = world.clock.Sleeps();
        EXPECT_EQ(std::vector<uint32_t>(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore),
                                        sleeps.end()),
                  c.sleeps);
        // The paused reader exists whatever identification found.
        ASSERT_NE(BridgeReaderThread, nullptr);
        EXPECT_TRUE(BridgeReaderThread->Suspended());
        EXPECT_FALSE(BridgeErrorDialogs);

        // Closing returns 1 after the failed matrix read too, where Opened is false, so the -2 for
        // a connection that was not opened at all does not hang on Opened alone.
        EXPECT_EQ(z.ClosePlate(), 1);
        EXPECT_EQ(BridgeReaderThread, nullptr);
        ActiveZgen15 = nullptr;
    }
}

TEST_F(Zgen15ConnectionTest, StartPlateOutsideTheDevicesOpensNothing) {
    Attach(Plate(88));
    TZGEN15 z;
    // One device is on the bus, so 0 is the only valid index. -1 is also what OpenPlate returns
    // when it finds nothing, so its result can be passed straight on to StartPlate.
    for (const int32_t index : {1, -1}) {
        EXPECT_EQ(z.StartPlate(index), -1);
        EXPECT_TRUE(OpenedIndexes().empty());
        EXPECT_FALSE(BridgeErrorDialogs);
        EXPECT_EQ(BridgeReaderThread, nullptr);
    }

    // The index is valid this time but the open raises, which gives -2 instead of -1 and also
    // leaves no reader thread.
    bus.RaiseNext(0, VirtualBridgeCall::Open);
    EXPECT_EQ(z.StartPlate(0), -2);
    EXPECT_EQ(BridgeReaderThread, nullptr);
}

TEST_F(Zgen15ConnectionTest, ClosePlateOutcomes) {
    enum class Setup { NeverOpened, Unplugged, Normal, CloseFails };
    // An unplugged plate gives -3 and leaves the connection marked as opened, with its reader
    // still referenced. A failing close gives -1 but clears both, as a normal close does.
    const struct {
        const char* name;
        Setup setup;
        int32_t result;
        bool openedAfter;
        bool readerReferenced;
    } cases[] = {
        {"never opened", Setup::NeverOpened, -2, false, false},
        {"unplugged", Setup::Unplugged, -3, true, true},
        {"closed", Setup::Normal, 1, false, false},
        {"close fails", Setup::CloseFails, -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseWorld world;
        const auto attached = AttachVirtualBridgePlate(world.bus, Plate(88));
        // Held by pointer so that the connection can be freed within the case and the effect on
        // the reader checked afterwards.
        auto z = std::make_unique<TZGEN15>();
        ActiveZgen15 = z.get();
        if (c.setup != Setup::NeverOpened) {
            ASSERT_EQ(z->StartPlate(z->OpenPlate(88)), 88);
            ASSERT_TRUE(z->Opened);
        }
        // The unplugging and the close failure are set up only after the start has succeeded, so
        // they affect ClosePlate and not the opening.
        if (c.setup == Setup::Unplugged)
            world.bus.Unplug(attached.device);
        if (c.setup == Setup::CloseFails)
            world.bus.FailNext(attached.device, VirtualBridgeCall::Close, FT_IO_ERROR);
        world.bus.ClearCalls();
        world.shell.ClearDebugLines();
        const Bytes writtenBefore = world.bus.Written(attached.device);

        EXPECT_EQ(z->ClosePlate(), c.result);

        EXPECT_EQ(z->Opened, c.openedAfter);
        EXPECT_EQ(BridgeReaderThread != nullptr, c.readerReferenced);
        const Bytes written = world.bus.Written(attached.device);
        // Written returns the whole list, so only the bytes beyond the length taken before the
        // call belong to ClosePlate.
        const Bytes sentByClose(written.begin() + static_cast<std::ptrdiff_t>(writtenBefore.size()),
                                written.end());
        // Both outcomes send the short stop first, so a close that fails has still told the plate
        // to stop.
        if (c.result == 1 || c.result == -1) {
            EXPECT_EQ(sentByClose, Bytes({21, 255}));
            EXPECT_EQ(world.shell.DebugLines(), Lines({" ** Stop_acquisition **", "vidage de 0"}));
            // After a failed close the bus still has the device open, although the connection's
            // Opened is already false.
            EXPECT_EQ(world.bus.IsOpen(attached.device), c.result != 1);
        } else {
            EXPECT_TRUE(sentByClose.empty());
            EXPECT_TRUE(world.shell.DebugLines().empty());
        }
        // With nothing opened, ClosePlate has to return without a single bus call.
        if (c.setup == Setup::NeverOpened) {
            EXPECT_TRUE(world.bus.Calls().empty());
        }
        // Freeing the connection ends a reader that no close ended, and forgets it.
        z.reset();
        EXPECT_EQ(BridgeReaderThread, nullptr);
        ActiveZgen15 = nullptr;
    }
}

TEST_F(Zgen15ConnectionTest, FreeingAConnectionSignalsItsFrameEventOnce) {
    auto z = std::make_unique<TZGEN15>();
    // The test keeps its own reference, because the event has to outlive the connection to be
    // checked after the reset.
    const std::shared_ptr<AutoResetEvent> event = z->FrameEvent;
    EXPECT_EQ(event->Name(), "frame_event");
    EXPECT_FALSE(event->TryWait());

    z.reset();

    // An auto-reset event hands its signal to the first wait and is clear again for the second. A
    // thread still waiting for a frame is woken this way when the connection goes.
    EXPECT_TRUE(event->TryWait());
    EXPECT_FALSE(event->TryWait());
}

} // namespace
} // namespace reflash
