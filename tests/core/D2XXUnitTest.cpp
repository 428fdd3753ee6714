/*
 * Exercises the bridge layer, a set of free functions that work on module-wide variables, against
 * a virtual device bus and a shell that records error boxes. A test sets the variables, calls an
 * operation, then looks at three things: the value handed back, the variables afterwards, and the
 * call the bus recorded. Most operations hand back the library's status, while reads and writes
 * hand back a byte count, so a failed transfer shows only in the error box or the call record. The
 * variables outlive a single test, which is why the fixture resets them.
 */
#include "bridge/D2XXUnit.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::Bytes;
using ::testing::ElementsAre;

// The bus needs the clock, and ports_ holds pointers to clock, shell and bus, so the member order
// matters: ports_ comes last, is built after them and is destroyed before them.
class D2XXUnitTest : public ::testing::Test {
protected:
    // Runs after the members are built, and the destructor's reset before they are destroyed, so
    // both happen with the ports in place. Without them a handle or baud rate set by one test
    // would reach the next.
    D2XXUnitTest() { D2XXUnit::Start(); }
    ~D2XXUnitTest() override { D2XXUnit::Start(); }

    // Returns the bus's own number for the device, used to deliver bytes or arm failures. It is
    // not the handle, which only BridgeOpen provides.
    int AddPlate() {
        return bus_.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, "FT5ZGEN1", "ZGEN USB"});
    }

    // Returns every box since the start of the test, not just the newest, and checks each caption
    // on the way.
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : shell_.ErrorBoxes()) {
            EXPECT_EQ(box.caption, "Erreur");
            texts.push_back(box.text);
        }
        return texts;
    }

    VirtualBridgeCallRecord LastCall() const {
        const auto calls = bus_.Calls();
        // EXPECT does not leave the function, so the empty case still needs the guard below:
        // back() on an empty vector is undefined.
        EXPECT_FALSE(calls.empty());
        return calls.empty() ? VirtualBridgeCallRecord{} : calls.back();
    }

    VirtualClock clock_;
    RecordingShell shell_;
    VirtualBridgeBus bus_{clock_};
    ScopedPorts ports_{Ports{&clock_, &shell_, &bus_, nullptr}};
};

TEST_F(D2XXUnitTest, StartPutsEveryValueBackToItsStartUpValue) {
    BridgeHandle = reinterpret_cast<FtHandle>(0x1234);
    BridgeDeviceCount = 3;
    // Marking both the first and the last byte catches a reset that clears only part of a buffer.
    BridgeRxBuffer[0] = BridgeRxBuffer[BridgeBufferSize - 1] = 7;
    BridgeTxBuffer[0] = BridgeTxBuffer[BridgeBufferSize - 1] = 7;
    BridgeRxQueued = 9;
    BridgeBaudRate = 2'000'000;
    BridgeWordLength = 8;
    BridgeStopBits = 2;
    BridgeParity = 2;
    BridgeFlowControl = 0x0100;
    // These two start at 17 and 19 rather than 0, so 0 is the value that shows they were put back.
    BridgeXonChar = BridgeXoffChar = 0;
    std::strcpy(BridgeSerialNumber, "FT5ZGEN1");
    std::strcpy(BridgeDescription, "ZGEN USB");
    BridgeErrorDialogs = false;

    D2XXUnit::Start();

    EXPECT_EQ(BridgeHandle, nullptr);
    EXPECT_EQ(BridgeDeviceCount, 0u);
    EXPECT_EQ(BridgeRxBuffer[0] + BridgeRxBuffer[BridgeBufferSize - 1], 0);
    EXPECT_EQ(BridgeTxBuffer[0] + BridgeTxBuffer[BridgeBufferSize - 1], 0);
    EXPECT_EQ(BridgeRxQueued, 0u);
    EXPECT_EQ(BridgeBaudRate, 0u);
    EXPECT_EQ(BridgeWordLength + BridgeStopBits + BridgeParity + BridgeFlowControl, 0);
    EXPECT_EQ(BridgeXonChar, 17);
    EXPECT_EQ(BridgeXoffChar, 19);
    // Built with an explicit length so that all 16 bytes are compared; a C string comparison would
    // stop at the first zero and miss leftovers behind it.
    EXPECT_EQ(std::string(BridgeSerialNumber, sizeof BridgeSerialNumber), std::string(16, '\0'));
    EXPECT_EQ(std::string(BridgeDescription, sizeof BridgeDescription), std::string(64, '\0'));
    EXPECT_TRUE(BridgeErrorDialogs);
}

TEST_F(D2XXUnitTest, OperationsCallTheLibraryWithTheModuleState) {
    const int plate = AddPlate();
    // The return value is the status; the number of devices arrives in BridgeDeviceCount.
    EXPECT_EQ(GetFTDeviceCount(), 0);
    EXPECT_EQ(BridgeDeviceCount, 1u);
    EXPECT_EQ(BridgeOpen(0), 0);
    ASSERT_NE(BridgeHandle, nullptr);

    BridgeBaudRate = 2'000'000;
    BridgeWordLength = 8;
    BridgeStopBits = 0;
    BridgeParity = 2;
    BridgeFlowControl = 0x0100;
    EXPECT_EQ(BridgeSetBaudRate(), 0);
    EXPECT_EQ(BridgeSetDataCharacteristics(), 0);
    EXPECT_EQ(BridgeSetFlowControl(), 0);
    EXPECT_EQ(BridgePurgeRx(), 0);
    EXPECT_EQ(BridgePurgeTx(), 0);

    const uint8_t frame[] = {10, 8, 8, 255};
    std::memcpy(BridgeTxBuffer, frame, sizeof frame);
    // Unlike the calls above, this 4 is the number of bytes written, not a status. The bytes are
    // taken from the start of BridgeTxBuffer.
    EXPECT_EQ(BridgeWrite(4), 4);
    bus_.Deliver(plate, {10, 1, 88});
    EXPECT_EQ(BridgeGetQueueStatus(), 0);
    EXPECT_EQ(BridgeRxQueued, 3u);
    EXPECT_EQ(BridgeRead(3), 3);
    EXPECT_EQ(Bytes(BridgeRxBuffer, BridgeRxBuffer + 3), (Bytes{10, 1, 88}));

    uint32_t type = 0, id = 0;
    EXPECT_EQ(BridgeGetDeviceInfo(type, id, BridgeSerialNumber, BridgeDescription), 0);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    EXPECT_EQ(id, 0x04036015u);
    EXPECT_STREQ(BridgeSerialNumber, "FT5ZGEN1");
    EXPECT_STREQ(BridgeDescription, "ZGEN USB");
    EXPECT_EQ(BridgeClose(), 0);

    EXPECT_TRUE(shell_.ErrorBoxes().empty()); // status 0 shows nothing
    EXPECT_EQ(bus_.Written(plate), Bytes(frame, frame + 4));
    const auto calls = bus_.Calls();
    ASSERT_EQ(calls.size(), 12u);
    // Calls 0 and 1, the listing and the open, are made before a handle exists. The comparison
    // still works after BridgeClose because closing leaves BridgeHandle as it was.
    for (size_t i = 2; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].handle, BridgeHandle) << VirtualBridgeCallName(calls[i].call);
    EXPECT_THAT(calls[0].args, ElementsAre(FT_LIST_NUMBER_ONLY));
    EXPECT_THAT(calls[2].args, ElementsAre(2'000'000u));
    EXPECT_THAT(calls[3].args, ElementsAre(8u, 0u, 2u));
    // 17 and 19 are the start-up XON and XOFF characters, which this test leaves alone.
    EXPECT_THAT(calls[4].args, ElementsAre(0x0100u, 17u, 19u));
    EXPECT_THAT(calls[5].args, ElementsAre(FT_PURGE_RX));
    EXPECT_THAT(calls[6].args, ElementsAre(FT_PURGE_TX));
    EXPECT_THAT(calls[9].args, ElementsAre(3u));
}

TEST_F(D2XXUnitTest, StatusTextsFollowTheLabelDirectly) {
    // The text brings its own separator: 8 and 9 follow the label with a space, the others with a
    // dash. From 18 on the number itself is shown, as unsigned, so the largest status reads
    // 4294967295 and not -1.
    const struct {
        FtStatus status;
        const char* text;
    } cases[] = {
        {1, "L - Invalid handle..."},
        {2, "L - Device not found..."},
        {3, "L - Device not opened..."},
        {4, "L - General IO error..."},
        {5, "L - Insufficient resources..."},
        {6, "L - Invalid parameter..."},
        {7, "L - Invalid baud rate..."},
        {8, "L Device not opened for erase..."},
        {9, "L Device not opened for write..."},
        {10, "L - Failed to write..."},
        {11, "L - EEPROM read failed..."},
        {12, "L - EEPROM write failed..."},
        {13, "L - EEPROM erase failed..."},
        {14, "L - EEPROM not present..."},
        {15, "L - EEPROM not programmed..."},
        {16, "L - Invalid arguments..."},
        {17, "L - Other error ..."},
        {18, "L - Unknown error 18..."},
        {4294967295u, "L - Unknown error 4294967295..."},
    };
    ShowBridgeError("L", 0);
    EXPECT_TRUE(shell_.ErrorBoxes().empty());
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        ShowBridgeError("L", c.status);
        expected.push_back(c.text);
    }
    // Comparing the whole list also proves one box for each status, in order.
    EXPECT_EQ(BoxTexts(), expected);
}

TEST_F(D2XXUnitTest, EachFailingOperationShowsItsLabelAndHandsBackItsResult) {
    // Each row arms a fault, runs one operation and names its result and box text. The open, baud
    // and data rows arm nothing, as device 5 does not exist and the baud rate and word length are
    // still 0. Read and write hand back 0 bytes, whatever the status.
    const struct {
        const char* name;
        std::function<void(VirtualBridgeBus&, int)> fault;
        std::function<int32_t()> operation;
        int32_t result;
        const char* text;
    } cases[] = {
        {"count", [](auto& bus, int) { bus.FailNextListDevices(5); },
         [] { return GetFTDeviceCount(); }, 5, "GetFTDeviceCount - Insufficient resources..."},
        {"open", [](auto&, int) {}, [] { return BridgeOpen(5); }, 2,
         "FT_Open - Device not found..."},
        {"close", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::Close, 4); },
         [] { return BridgeClose(); }, 4, "FT_Close - General IO error..."},
        {"read", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::Read, 4); },
         [] { return BridgeRead(8); }, 0, "FT_Read - General IO error..."},
        {"write", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::Write, 9); },
         [] { return BridgeWrite(2); }, 0, "FT_Write Device not opened for write..."},
        {"baud", [](auto&, int) {}, [] { return BridgeSetBaudRate(); }, 7, // baud rate 0
         "FT_SetBaudRate - Invalid baud rate..."},
        {"data", [](auto&, int) {}, [] { return BridgeSetDataCharacteristics(); }, 6, // 0 bits
         "FT_SetDataCharacteristics - Invalid parameter..."},
        {"flow", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::SetFlowControl, 17); },
         [] { return BridgeSetFlowControl(); }, 17, "FT_SetFlowControl - Other error ..."},
        {"purge rx", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::Purge, 8); },
         [] { return BridgePurgeRx(); }, 8, "FT_Purge RX Device not opened for erase..."},
        {"purge tx", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::Purge, 18); },
         [] { return BridgePurgeTx(); }, 18, "FT_Purge TX - Unknown error 18..."},
        {"queue", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::GetQueueStatus, 3); },
         [] { return BridgeGetQueueStatus(); }, 3, "FT_GetQueueStatus - Device not opened..."},
        {"info", [](auto& bus, int d) { bus.FailNext(d, VirtualBridgeCall::GetDeviceInfo, 1); },
         [] {
             // The label of this operation ends in a space of its own, hence the two spaces before
             // the dash in the expected text.
             uint32_t type = 0, id = 0;
             return BridgeGetDeviceInfo(type, id, BridgeSerialNumber, BridgeDescription);
         },
         1, "FT_GetDeviceInfo  - Invalid handle..."},
    };
    const int plate = AddPlate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The baud and data rows depend on this reset, since they fail only while their settings
        // are 0.
        D2XXUnit::Start();
        ASSERT_EQ(BridgeOpen(0), 0);
        c.fault(bus_, plate);
        // Boxes pile up over the rows, so the check is for exactly one more than before.
        const size_t boxesBefore = shell_.ErrorBoxes().size();
        EXPECT_EQ(c.operation(), c.result);
        const auto texts = BoxTexts();
        ASSERT_EQ(texts.size(), boxesBefore + 1);
        EXPECT_EQ(texts.back(), c.text);
        // Frees the plate for the next row's open. In the open row the handle is still the one
        // from BridgeOpen(0), because a failed open does not replace it; in the close row the
        // armed failure has been used up by now.
        BridgeClose();
    }
}

TEST_F(D2XXUnitTest, WithDialogsOffFailuresAreSilentAndStillHandedBack) {
    const int plate = AddPlate();
    ASSERT_EQ(BridgeOpen(0), 0);
    // With the plate gone, calls on the old handle give 4 and a new open gives 2. Listing uses no
    // handle, so its failure is armed separately below.
    bus_.Unplug(plate);
    BridgeErrorDialogs = false;
    // Values no call here would produce, so that a failed call which cleared or overwrote them
    // would be noticed.
    BridgeRxQueued = 42;
    BridgeDeviceCount = 7;
    bus_.FailNextListDevices(4);
    uint32_t type = 0, id = 0;

    EXPECT_EQ(GetFTDeviceCount(), 4);
    EXPECT_EQ(BridgeOpen(0), 2);
    EXPECT_EQ(BridgeSetBaudRate(), 4);
    EXPECT_EQ(BridgeSetDataCharacteristics(), 4);
    EXPECT_EQ(BridgeSetFlowControl(), 4);
    EXPECT_EQ(BridgePurgeRx(), 4);
    EXPECT_EQ(BridgePurgeTx(), 4);
    EXPECT_EQ(BridgeGetQueueStatus(), 4);
    EXPECT_EQ(BridgeGetDeviceInfo(type, id, BridgeSerialNumber, BridgeDescription), 4);
    EXPECT_EQ(BridgeRead(1), 1); // the preset count cell, left as it was
    EXPECT_EQ(BridgeRead(5), 0);
    EXPECT_EQ(BridgeWrite(3), 0);
    EXPECT_EQ(BridgeClose(), 4);
    // Called directly, it obeys the same switch, so silence does not depend on the operations
    // checking it first.
    ShowBridgeError("FT_Read", 4);

    EXPECT_TRUE(shell_.ErrorBoxes().empty());
    // The layer changes nothing beyond what the library wrote.
    EXPECT_EQ(BridgeRxQueued, 42u);
    EXPECT_EQ(BridgeDeviceCount, 7u);
}

TEST_F(D2XXUnitTest, OnlyAOneByteReadPresetsItsCountCell) {
    const int plate = AddPlate();
    ASSERT_EQ(BridgeOpen(0), 0);
    BridgeErrorDialogs = false;
    // A one-byte read starts its count at 1, so a failure that leaves the cell alone hands back 1
    // as if a byte had come. When the library does write the cell, its 0 wins. Other lengths, and
    // writes, start at 0.
    const struct {
        const char* name;
        std::optional<VirtualBridgeCall> failing; // the library leaves the count cell
        std::function<int32_t()> operation;
        int32_t result;
    } cases[] = {
        {"read 1, cell left", VirtualBridgeCall::Read, [] { return BridgeRead(1); }, 1},
        {"read 1, library reports none", std::nullopt, [] { return BridgeRead(1); }, 0},
        {"read 2, cell left", VirtualBridgeCall::Read, [] { return BridgeRead(2); }, 0},
        {"read 0, cell left", VirtualBridgeCall::Read, [] { return BridgeRead(0); }, 0},
        {"write 1, cell left", VirtualBridgeCall::Write, [] { return BridgeWrite(1); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failing)
            bus_.FailNext(plate, *c.failing, FT_IO_ERROR);
        EXPECT_EQ(c.operation(), c.result);
        // Confirms which path the row took: the first row returns 1 although the call itself
        // failed.
        EXPECT_EQ(LastCall().status, c.failing ? FT_IO_ERROR : FT_OK);
    }
}

TEST_F(D2XXUnitTest, ReadsAndWritesNeverAskForMoreThanABuffer) {
    const int plate = AddPlate();
    ASSERT_EQ(BridgeOpen(0), 0);
    bus_.Deliver(plate, Bytes(70'000, 0x5A));
    ASSERT_EQ(BridgeGetQueueStatus(), 0);
    // The queued count is not limited to the buffer size; only the transfer is.
    EXPECT_EQ(BridgeRxQueued, 70'000u);

    EXPECT_EQ(BridgeRead(static_cast<int32_t>(BridgeRxQueued)), 65'536);
    EXPECT_THAT(LastCall().args, ElementsAre(65'536u));
    // 70,000 - 65,536 leaves 4,464 bytes waiting in the device for a later read.
    EXPECT_EQ(bus_.Arrived(plate), 70'000u - 65'536u);
    // A negative length becomes 0 and the library is still called. Converted straight to unsigned,
    // -7 would ask for 4,294,967,289 bytes.
    EXPECT_EQ(BridgeRead(-7), 0);
    EXPECT_THAT(LastCall().args, ElementsAre(0u));

    EXPECT_EQ(BridgeWrite(70'000), 65'536);
    EXPECT_THAT(LastCall().args, ElementsAre(65'536u));
    EXPECT_EQ(BridgeWrite(-1), 0);
    EXPECT_THAT(LastCall().args, ElementsAre(0u));
    EXPECT_EQ(bus_.Written(plate).size(), 65'536u);
    EXPECT_TRUE(shell_.ErrorBoxes().empty());
}

// A faulty library that claims to have moved every byte there is.
class OverReportingLibrary final : public D2xx {
public:
    FtStatus ListDevices(void*, void*, uint32_t) override { return FT_OK; }
    FtStatus Open(int, FtHandle*) override { return FT_OK; }
    FtStatus Close(FtHandle) override { return FT_OK; }
    // Leaves the buffer untouched and reports 4,294,967,295 bytes with a good status; passed on
    // unchecked as int32_t, that count would come out as -1.
    FtStatus Read(FtHandle, void*, uint32_t, uint32_t* returned) override {
        *returned = std::numeric_limits<uint32_t>::max();
        return FT_OK;
    }
    FtStatus Write(FtHandle, const void*, uint32_t, uint32_t* written) override {
        *written = std::numeric_limits<uint32_t>::max();
        return FT_OK;
    }
    FtStatus SetBaudRate(FtHandle, uint32_t) override { return FT_OK; }
    FtStatus SetDataCharacteristics(FtHandle, uint8_t, uint8_t, uint8_t) override { return FT_OK; }
    FtStatus SetFlowControl(FtHandle, uint16_t, uint8_t, uint8_t) override { return FT_OK; }
    FtStatus Purge(FtHandle, uint32_t) override { return FT_OK; }
    FtStatus GetQueueStatus(FtHandle, uint32_t*) override { return FT_OK; }
    FtStatus GetDeviceInfo(FtHandle, uint32_t*, uint32_t*, char*, char*, void*) override {
        return FT_OK;
    }
};

TEST_F(D2XXUnitTest, AReportedCountIsNeverAboveWhatWasAskedFor) {
    OverReportingLibrary library;
    // Puts the faulty library in place of the bus. It is declared after the library, so it is
    // destroyed first and never outlives what it points to.
    ScopedPorts ports(Ports{&clock_, &shell_, &library, nullptr});
    EXPECT_EQ(BridgeRead(10), 10);
    EXPECT_EQ(BridgeRead(1), 1);
    // Two limits apply in turn: the request drops from 100,000 to 65,536, then the reported count
    // is cut to that request.
    EXPECT_EQ(BridgeRead(100'000), 65'536);
    EXPECT_EQ(BridgeRead(-1), 0);
    EXPECT_EQ(BridgeWrite(3), 3);
    EXPECT_EQ(BridgeWrite(100'000), 65'536);
}

TEST_F(D2XXUnitTest, CloseLeavesTheHandleSoALaterCallUsesTheOldOne) {
    // Two plates are needed so that the open of device 1 at the end can yield a different handle.
    AddPlate();
    AddPlate();
    ASSERT_EQ(BridgeOpen(0), 0);
    const FtHandle opened = BridgeHandle;
    EXPECT_EQ(BridgeClose(), 0);
    EXPECT_EQ(BridgeHandle, opened);

    uint32_t type = 0, id = 0;
    EXPECT_EQ(BridgeGetDeviceInfo(type, id, BridgeSerialNumber, BridgeDescription), 1);
    // The stale handle really reached the library; status 1 is the library's answer, not a check
    // made by the layer.
    EXPECT_EQ(LastCall().handle, opened);
    EXPECT_THAT(BoxTexts(), ElementsAre("FT_GetDeviceInfo  - Invalid handle..."));

    // A failing open leaves the old value too; the next good one overwrites it.
    EXPECT_EQ(BridgeOpen(9), 2);
    EXPECT_EQ(BridgeHandle, opened);
    EXPECT_EQ(BridgeOpen(1), 0);
    EXPECT_NE(BridgeHandle, opened);
}

TEST_F(D2XXUnitTest, BeforeAnyOpenTheNullHandleGoesToTheLibrary) {
    AddPlate();
    // Status 1 comes from the library, as the recorded call with a null handle shows; the layer
    // does not stop such a call itself.
    EXPECT_EQ(BridgeGetQueueStatus(), 1);
    EXPECT_EQ(LastCall().handle, nullptr);
    EXPECT_THAT(BoxTexts(), ElementsAre("FT_GetQueueStatus - Invalid handle..."));
}

TEST_F(D2XXUnitTest, DeviceTextsAreAlwaysTerminatedWithinTheirArrays) {
    // Both texts fill their arrays of 16 and 64 exactly, leaving no room for a terminator, so the
    // last character gives way: 15 and 63 remain.
    bus_.AddDevice({FT_DEVICE_232H, 0x04036014, std::string(16, 'S'), std::string(64, 'D')});
    bus_.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, "FT8X", "Short"});
    uint32_t type = 0, id = 0;

    ASSERT_EQ(BridgeOpen(0), 0);
    ASSERT_EQ(BridgeGetDeviceInfo(type, id, BridgeSerialNumber, BridgeDescription), 0);
    EXPECT_EQ(type, FT_DEVICE_232H);
    EXPECT_EQ(id, 0x04036014u);
    EXPECT_EQ(std::string(BridgeSerialNumber), std::string(15, 'S'));
    EXPECT_EQ(std::string(BridgeDescription), std::string(63, 'D'));
    BridgeClose();

    // Reads short texts over the long ones; without a terminator of their own, the old S and D
    // characters would show after them.
    ASSERT_EQ(BridgeOpen(1), 0);
    ASSERT_EQ(BridgeGetDeviceInfo(type, id, BridgeSerialNumber, BridgeDescription), 0);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    EXPECT_STREQ(BridgeSerialNumber, "FT8X");
    EXPECT_STREQ(BridgeDescription, "Short");
}

TEST_F(D2XXUnitTest, AnErrorRaisedByTheLibraryPassesThrough) {
    const int plate = AddPlate();
    bus_.RaiseNext(plate, VirtualBridgeCall::Open);
    // An exception is not turned into a status: it leaves BridgeOpen before a handle is stored or
    // a box shown.
    EXPECT_THROW(BridgeOpen(0), VirtualBridgeFault);
    EXPECT_EQ(BridgeHandle, nullptr);
    EXPECT_TRUE(shell_.ErrorBoxes().empty());
}

} // namespace
} // namespace reflash
