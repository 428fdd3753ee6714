// The road asked for a serial on a bus that other programs search too: a device that does not
// open because another program holds it for a moment may be the plate asked for, and the road
// searches again; one whose serial an earlier search read, and not the one asked for, is not
// waited for.
#include "Zgen15Fixture.h"

#include "app/PlateSteps.h"
#include "app/ResetRoad.h"
#include "virtual/VirtualBridgePlate.h"

#include <functional>
#include <string>

namespace reflash {
namespace {

struct Searches final : ResetRoadObserver {
    void Searched(const PlateSearch&) override {
        if (++count == 1 && onFirst)
            onFirst();
    }
    void Retrying(int) override { ++retries; }
    std::function<void()> onFirst;
    int count = 0;
    int retries = 0;
};

class HeldPlateSearchTest : public test::Zgen15Fixture {
protected:
    int Attach(const std::string& serial) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
        plate.serial = serial;
        return AttachVirtualBridgePlate(bus, plate).device;
    }

    int Reset(const std::string& serial, Searches& searches) {
        ResetRequest request;
        request.value = 7;
        request.serial = serial;
        return RunResetRoad(request, searches);
    }
};

TEST_F(HeldPlateSearchTest, ThePlateAskedForHeldByAnotherProgramDuringASearchIsFoundByTheNext) {
    const int other = Attach("OTHER");
    const int wanted = Attach("WANTED");
    // Another program's search holds it for two of this road's opens.
    bus.FailNext(wanted, VirtualBridgeCall::Open, FT_DEVICE_NOT_OPENED, 2);
    bus.FailNext(other, VirtualBridgeCall::Open, FT_DEVICE_NOT_OPENED, 1);
    Searches searches;
    EXPECT_EQ(Reset("WANTED", searches), reset_code::kWritten);
    EXPECT_EQ(searches.count, 3);
    EXPECT_EQ(searches.retries, 0) << "the bus did not change";
}

struct HeldCase {
    const char* what;
    uint32_t otherHeld;  // opens of OTHER refused, from the first search on
    uint32_t secondHeld; // opens of SECOND refused, from the second search on
    int searches;
};

class HeldDeviceTest : public HeldPlateSearchTest,
                       public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldDeviceTest, IsWaitedForOnlyWhileItMayCarryTheSerialAskedFor) {
    const HeldCase& c = GetParam();
    const int other = Attach("OTHER");
    const int second = Attach("SECOND");
    if (c.otherHeld > 0)
        bus.FailNext(other, VirtualBridgeCall::Open, FT_DEVICE_NOT_OPENED, c.otherHeld);
    Searches searches;
    searches.onFirst = [&] {
        if (c.secondHeld > 0)
            bus.FailNext(second, VirtualBridgeCall::Open, FT_DEVICE_NOT_OPENED, c.secondHeld);
    };
    EXPECT_EQ(Reset("ABSENT", searches), reset_code::kNoPlateFound);
    EXPECT_EQ(searches.count, c.searches);
    EXPECT_EQ(searches.retries, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldDeviceTest,
    ::testing::Values(
        // SECOND was read by the first search: once held, it is not waited for.
        HeldCase{"ReadBeforeItWasHeld", 1, 100, 2},
        // OTHER is never read: it may be the plate, until the searches run out.
        HeldCase{"NeverRead", 100, 0, 1 + kHeldPlateSearches}, HeldCase{"NothingHeld", 0, 0, 1}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.what); });

} // namespace
} // namespace reflash
