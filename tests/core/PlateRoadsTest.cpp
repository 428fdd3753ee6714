// The read and list roads and the reset road's start, in process on the virtual bus: each
// plate described by what was read of that very plate, when it was read.
#include "Zgen15Fixture.h"

#include "app/BusCensus.h"
#include "app/ListRoad.h"
#include "app/ReadRoad.h"
#include "app/ResetRoad.h"
#include "support/CallCountingD2xx.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

namespace reflash {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

struct Starts final : ResetRoadObserver {
    void Started(const PlateInfo& plate) override { plates.push_back(plate); }
    void Searched(const PlateSearch&) override {
        if (onSearched)
            onSearched();
    }
    void Closing() override { ++closings; }
    void Failed(RoadFailure why) override { failure = why; }
    std::function<void()> onSearched;
    std::optional<RoadFailure> failure;
    std::vector<PlateInfo> plates;
    int closings = 0;
};

class PlateRoadsTest : public test::Zgen15Fixture {
protected:
    AttachedVirtualBridgePlate Attach(const std::string& serial, uint8_t cardType,
                                      uint8_t cell16 = 0) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(cardType, 40, 44);
        plate.serial = serial;
        plate.description = "plate " + serial;
        plate.eeprom[16] = cell16;
        return AttachVirtualBridgePlate(bus, plate);
    }
};

TEST_F(PlateRoadsTest, ReadTakesThePlateAskedForAndDescribesItWithItsOwnTexts) {
    const auto first = Attach("FIRST", 88, 0x11);
    const auto second = Attach("SECOND", 88, 0x22);
    Starts observer;
    ReadRequest request;
    request.address = 15;
    request.count = 2;
    request.serial = "SECOND";
    const ReadResult read = RunReadRoad(request, observer);
    EXPECT_EQ(read.outcome, ReadOutcome::Read);
    EXPECT_THAT(read.bytes, ElementsAre(second.plate->EepromByte(15), 0x22));
    ASSERT_TRUE(read.plate);
    EXPECT_EQ(read.plate->index, 1);
    EXPECT_THAT(read.plate->serial, Optional(std::string("SECOND")));
    EXPECT_THAT(read.plate->description, Optional(std::string("plate SECOND")));
    EXPECT_THAT(read.plate->rows, Optional(40));
    EXPECT_THAT(read.plate->columns, Optional(44));
    EXPECT_THAT(read.plate->firmware, Optional(std::string("1.20")));
    EXPECT_THAT(read.plate->fpga, Optional(std::string("2.3")));
    EXPECT_EQ(observer.closings, 1);
    EXPECT_FALSE(bus.IsOpen(first.device));
    EXPECT_FALSE(bus.IsOpen(second.device));
}

// The search left the bridge module's texts at the last device of the bus; the plate taken is
// the first, and is described as itself.
TEST_F(PlateRoadsTest, AStartedPlateIsNotDescribedByTheLastDeviceTheSearchLookedAt) {
    Attach("WANTED", 88);
    Attach("LAST", 88);
    Starts observer;
    ResetRequest request;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, observer), reset_code::kWritten);
    ASSERT_EQ(observer.plates.size(), 1u);
    EXPECT_THAT(observer.plates[0].serial, Optional(std::string("WANTED")));
    EXPECT_THAT(observer.plates[0].description, Optional(std::string("plate WANTED")));
}

// Pulled right after its open: nothing read of it tells who it is. The road does not describe it
// by the texts the search left of the bus's last device; it looks again, and it is gone.
TEST_F(PlateRoadsTest, APlatePulledAtItsOpenIsNotDescribedAsAnother) {
    const auto wanted = Attach("WANTED", 88);
    Attach("LAST", 88);
    Starts observer;
    observer.onSearched = [&] {
        if (bus.IsAttached(wanted.device))
            bus.UnplugAfterCalls(wanted.device, 1);
    };
    ResetRequest request;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, observer), reset_code::kNoPlateFound);
    EXPECT_TRUE(observer.plates.empty());
    EXPECT_EQ(observer.failure, RoadFailure::Unplugged);
}

// Three plates, the one in hand pulled during its identification: its record carries the serial
// and description its own device gave right after the open, and nothing it did not read whole.
TEST_F(PlateRoadsTest, APlatePulledMidRoadIsReportedAsItself) {
    Attach("FIRST", 88);
    const auto wanted = Attach("WANTED", 88);
    Attach("THIRD", 88);
    Starts observer;
    // The open, the serial check, the baud rate; the next call finds it gone.
    observer.onSearched = [&] { bus.UnplugAfterCalls(wanted.device, 3); };
    ResetRequest request;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, observer), reset_code::kNotIdentified);
    ASSERT_EQ(observer.plates.size(), 1u);
    const PlateInfo& plate = observer.plates[0];
    EXPECT_EQ(plate.index, 1);
    EXPECT_THAT(plate.serial, Optional(std::string("WANTED")));
    EXPECT_THAT(plate.description, Optional(std::string("plate WANTED")));
    EXPECT_FALSE(plate.identified);
    EXPECT_EQ(plate.fpga, std::nullopt);
    EXPECT_EQ(plate.firmware, std::nullopt);
    EXPECT_EQ(plate.rows, std::nullopt);
    EXPECT_EQ(observer.failure, RoadFailure::Unplugged);
}

// A value is reported only when its answer came whole. A plate 300 ms slow to answer misses the
// version reads' allowance, and the FPGA's late answer comes during the firmware's wait: taken,
// it would be firmware "2.03".
TEST_F(PlateRoadsTest, ValuesWhoseAnswersDidNotComeWholeAreLeftEmpty) {
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        std::optional<VirtualDuration> answerDelay;
        std::optional<VirtualPlateAnswerFault> fault;
        bool versions, matrix, identity;
    } cases[] = {
        {"whole", {}, {}, true, true, true},
        {"300 ms slow", milliseconds(300), {}, false, true, true},
        {"a byte after the matrix record",
         {},
         VirtualPlateAnswerFault::Of(VirtualPlateFaultKind::Trailing, kPlateReadEeprom)
             .At(plate_eeprom::kMatrixRecord)
             .Count(1),
         true,
         false,
         true},
        {"the identity not closed by 255",
         {},
         VirtualPlateAnswerFault::Of(VirtualPlateFaultKind::LastByte, kPlateReadEeprom)
             .At(plate_eeprom::kIdentityBlock)
             .Bytes({0x55}),
         true,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool list : {true, false}) {
            SCOPED_TRACE(list ? "list" : "reset");
            VirtualBridgeBus local{clock};
            ScopedPorts localPorts{{&clock, &shell, &local, nullptr}};
            D2XXUnit::Start();
            zgen15::Start();
            VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88, 40, 44);
            description.serial = "SLOW";
            if (c.answerDelay)
                description.answerDelay = *c.answerDelay;
            if (c.fault)
                description.faults.push_back(*c.fault);
            AttachVirtualBridgePlate(local, description);
            std::optional<PlateInfo> plate;
            if (list) {
                PlateObserver nobody;
                const ListResult result = RunListRoad({}, nobody);
                ASSERT_EQ(result.devices.size(), 1u);
                plate = result.devices[0].plate;
                ASSERT_TRUE(plate);
                EXPECT_EQ(plate->identity.has_value(), c.identity);
                EXPECT_EQ(result.devices[0].device.identity.has_value(), c.identity);
            } else {
                Starts observer;
                ResetRequest request;
                request.serial = "SLOW";
                RunResetRoad(request, observer);
                ASSERT_EQ(observer.plates.size(), 1u);
                plate = observer.plates[0];
            }
            EXPECT_TRUE(plate->identified);
            EXPECT_EQ(plate->firmware,
                      c.versions ? std::optional<std::string>("1.20") : std::nullopt);
            EXPECT_EQ(plate->fpga, c.versions ? std::optional<std::string>("2.3") : std::nullopt);
            EXPECT_EQ(plate->rows, c.matrix ? std::optional<int32_t>(40) : std::nullopt);
            EXPECT_EQ(plate->columns, c.matrix ? std::optional<int32_t>(44) : std::nullopt);
        }
    }
}

// The first plate pulled between its probe and its start: the device the start opened is the
// second plate, told by its own texts and not identified as the first one (whose card type and
// identity block the probe read); it is closed before any frame.
TEST_F(PlateRoadsTest, ListDescribesAPlateByTheDeviceItsStartOpened) {
    CallCountingD2xx port{bus};
    ScopedPorts counted{{&clock, &shell, &port, nullptr}};
    const auto first = Attach("FIRST", 88);
    const auto second = Attach("SECOND", 21);
    port.beforeCall = [&](uint32_t) {
        if (port.ListCalls() == 2 && bus.IsAttached(first.device))
            bus.Unplug(first.device);
    };
    PlateObserver nobody;
    const ListResult list = RunListRoad({}, nobody);
    ASSERT_GE(list.devices.size(), 1u);
    EXPECT_EQ(list.devices[0].device.serial, "FIRST");
    ASSERT_TRUE(list.devices[0].plate);
    const PlateInfo& plate = *list.devices[0].plate;
    EXPECT_THAT(plate.serial, Optional(std::string("SECOND")));
    EXPECT_THAT(plate.description, Optional(std::string("plate SECOND")));
    EXPECT_FALSE(plate.identified);
    EXPECT_NE(plate.cardType, 88);
    EXPECT_EQ(plate.identity, std::nullopt);
    EXPECT_TRUE(second.plate->Frames().empty());
    EXPECT_FALSE(bus.IsOpen(second.device));
}

// The census closes what it opened and nothing else: a device that does not open has no handle
// of its own, and closing the one left from before is a call on an invalid handle.
TEST_F(PlateRoadsTest, TheCensusClosesOnlyTheDevicesItOpened) {
    Attach("FIRST", 88);
    const auto held = Attach("HELD", 88);
    Attach("THIRD", 88);
    bus.FailNext(held.device, VirtualBridgeCall::Open, FT_DEVICE_NOT_OPENED);
    const std::vector<DeviceInfo> devices = TakeCensus(false);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_TRUE(devices[0].opened);
    EXPECT_FALSE(devices[1].opened);
    EXPECT_TRUE(devices[2].opened);
    EXPECT_EQ(devices[2].serial, "THIRD");
    const auto closes = CallsOf(VirtualBridgeCall::Close);
    EXPECT_EQ(closes.size(), 2u);
    for (const auto& close : closes)
        EXPECT_EQ(close.status, FT_OK);
}

TEST_F(PlateRoadsTest, ListDescribesEachDeviceAndPlateAsItself) {
    Attach("K55", 88);
    Attach("OTHER", 21);
    VirtualBridgePlateDescription serialPort = MakeVirtualBridgePlate(88);
    serialPort.chipType = 5; // an FT232R: no plate is looked for behind it
    serialPort.serial = "PORT";
    AttachVirtualBridgePlate(bus, serialPort);
    PlateObserver nobody;
    const ListResult list = RunListRoad({}, nobody);
    ASSERT_EQ(list.devices.size(), 3u);
    EXPECT_EQ(list.plates, 2);
    EXPECT_EQ(list.identified, 2);
    const std::string serials[] = {"K55", "OTHER", "PORT"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(serials[i]);
        const ListedDevice& listed = list.devices[i];
        EXPECT_EQ(listed.device.serial, serials[i]);
        EXPECT_EQ(listed.plate.has_value(), i < 2);
        if (listed.plate) {
            EXPECT_THAT(listed.plate->serial, Optional(serials[i]));
            EXPECT_EQ(listed.plate->cardType, i == 0 ? 88 : 21);
            ASSERT_TRUE(listed.plate->identity);
            EXPECT_EQ((*listed.plate->identity)[2], i == 0 ? 88 : 21);
        }
        EXPECT_FALSE(bus.IsOpen(static_cast<int>(i)));
    }
}

} // namespace
} // namespace reflash
