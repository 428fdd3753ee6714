// The read and list roads and the reset road's start, in process on the virtual bus: each
// plate described by what was read of that very plate, when it was read.
#include "Zgen15Fixture.h"

#include "app/ListRoad.h"
#include "app/ReadRoad.h"
#include "app/ResetRoad.h"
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
    std::function<void()> onSearched;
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

// Pulled between the search and the open: the device opened is another plate, described by
// the serial its check read and nothing the search read of the plate asked for.
TEST_F(PlateRoadsTest, APlateThatMovedIsDescribedByWhatTheOpenedDeviceSaid) {
    const auto first = Attach("FIRST", 88);
    Attach("WANTED", 88);
    Attach("THIRD", 88);
    Starts observer;
    observer.onSearched = [&] { bus.Unplug(first.device); };
    ResetRequest request;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, observer), reset_code::kNoPlateFound);
    ASSERT_EQ(observer.plates.size(), 1u);
    EXPECT_THAT(observer.plates[0].serial, Optional(std::string("THIRD")));
    EXPECT_EQ(observer.plates[0].description, std::nullopt);
}

// Pulled right after its open: nothing read of it tells who it is, and it is described so, not
// by the texts the search left of the bus's last device.
TEST_F(PlateRoadsTest, APlatePulledAtItsOpenIsNotDescribedAsAnother) {
    const auto wanted = Attach("WANTED", 88);
    Attach("LAST", 88);
    Starts observer;
    observer.onSearched = [&] { bus.UnplugAfterCalls(wanted.device, 1); };
    ResetRequest request;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, observer), reset_code::kNoPlateFound);
    ASSERT_EQ(observer.plates.size(), 1u);
    EXPECT_EQ(observer.plates[0].serial, std::nullopt);
    EXPECT_EQ(observer.plates[0].description, std::nullopt);
    EXPECT_FALSE(observer.plates[0].identified);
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
