// The reset road as reflash-cli asks for it: a plate chosen by its serial number, the bus
// changing under the search, the read-back, and what the observer hears.
#include "Zgen15Fixture.h"

#include "app/ResetRoad.h"
#include "support/CallCountingD2xx.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace reflash {
namespace {

using ::testing::ElementsAre;

struct Heard final : ResetRoadObserver {
    void Searched(const PlateSearch& search) override {
        result = search.result;
        if (onSearched)
            onSearched();
    }
    void Retrying(int search) override { retries.push_back(search); }
    void Started(const PlateInfo& plate) override { started.push_back(plate); }
    void SerialChanged(const std::string& serial) override { changedTo = serial; }
    void ReadBack(std::optional<uint8_t> cell) override { readBack.push_back(cell); }
    void Finished(int code) override { finished = code; }

    std::function<void()> onSearched;
    int32_t result = 99;
    std::vector<int> retries;
    std::vector<PlateInfo> started;
    std::optional<std::string> changedTo;
    std::vector<std::optional<uint8_t>> readBack;
    int finished = 99;
};

class ResetRequestTest : public test::Zgen15Fixture {
protected:
    // Cell 16 is the one the reset writes, so a different start value per plate shows which plate
    // was touched.
    AttachedVirtualBridgePlate Attach(const std::string& serial, uint8_t cell16) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
        plate.serial = serial;
        plate.eeprom[16] = cell16;
        return AttachVirtualBridgePlate(bus, plate);
    }
};

// The search closed WANTED at index 1; then the first plate is pulled, and index 1 is THIRD. The
// road finds that out before it sends THIRD a frame, closes it and searches again.
TEST_F(ResetRequestTest, APlateThatMovedBetweenTheSearchAndTheOpenIsFoundAgainAndWritten) {
    const auto first = Attach("FIRST", 0x11);
    const auto wanted = Attach("WANTED", 0x22);
    const auto third = Attach("THIRD", 0x33);
    Heard heard;
    heard.onSearched = [&] {
        if (bus.IsAttached(first.device))
            bus.Unplug(first.device);
    };
    ResetRequest request;
    request.value = 7;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, heard), reset_code::kWritten);
    EXPECT_EQ(heard.retries, std::vector<int>{2});
    EXPECT_EQ(heard.result, 0) << "the second search finds it where it is now";
    EXPECT_EQ(heard.changedTo, std::nullopt);
    ASSERT_EQ(heard.started.size(), 1u);
    EXPECT_EQ(heard.started[0].serial, "WANTED");
    EXPECT_EQ(wanted.plate->EepromByte(16), 7);
    EXPECT_EQ(third.plate->EepromByte(16), 0x33);
    // The searches close it as soon as its serial is known, and the start before any frame.
    EXPECT_TRUE(third.plate->Frames().empty());
    EXPECT_FALSE(bus.IsOpen(third.device)) << "closed again";
    EXPECT_FALSE(bus.IsOpen(wanted.device));
}

// Bus X, Y, C: X pulled just before each library call of C's road in turn. Whatever the moment,
// C is written once and the road ends well, and no device is asked for its serial through a
// handle that is closed. (The search's close of an index that no longer opens is its own.)
TEST(ResetRequestBusTest, AnotherPlatePulledAtAnyCallOfTheRoadDoesNotFailIt) {
    struct Station {
        Station() {
            D2XXUnit::Start();
            zgen15::Start();
        }
        ~Station() { zgen15::Start(); }
        AttachedVirtualBridgePlate Attach(const std::string& serial) {
            VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
            plate.serial = serial;
            return AttachVirtualBridgePlate(bus, plate);
        }
        int Run() {
            ResetRequest request;
            request.value = 7;
            request.serial = "C";
            return RunResetRoad(request);
        }
        VirtualClock clock;
        RecordingShell shell;
        VirtualBridgeBus bus{clock};
        CallCountingD2xx port{bus};
        ScopedPorts ports{{&clock, &shell, &port, nullptr}};
        AttachedVirtualBridgePlate x = Attach("X");
        AttachedVirtualBridgePlate y = Attach("Y");
        AttachedVirtualBridgePlate c = Attach("C");
    };
    auto writesOf = [](const VirtualBridgePlate& plate) {
        const auto frames = plate.Frames();
        return std::count_if(frames.begin(), frames.end(), [](const auto& frame) {
            return !frame.bytes.empty() && frame.bytes[0] == kPlateWriteEeprom;
        });
    };
    uint32_t calls = 0;
    {
        Station undisturbed;
        ASSERT_EQ(undisturbed.Run(), reset_code::kWritten);
        calls = undisturbed.port.Calls();
    }
    ASSERT_GT(calls, 20u);
    for (uint32_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("X pulled before call " + std::to_string(k));
        Station station;
        station.port.beforeCall = [&station, k](uint32_t call) {
            if (call == k)
                station.bus.Unplug(station.x.device);
        };
        EXPECT_EQ(station.Run(), reset_code::kWritten);
        EXPECT_EQ(station.c.plate->EepromByte(16), 7);
        EXPECT_EQ(writesOf(*station.c.plate), 1);
        EXPECT_EQ(writesOf(*station.y.plate), 0);
        EXPECT_FALSE(station.bus.IsOpen(station.c.device));
        EXPECT_FALSE(station.bus.IsOpen(station.y.device));
        for (const auto& call : station.bus.Calls())
            if (call.call == VirtualBridgeCall::GetDeviceInfo) {
                EXPECT_NE(call.status, FT_INVALID_HANDLE);
            }
    }
}

TEST_F(ResetRequestTest, ThePlateAskedForIsWrittenAndReadBack) {
    Attach("FIRST", 0x11);
    const auto wanted = Attach("WANTED", 0x22);
    Heard heard;
    ResetRequest request;
    request.value = 7;
    request.serial = "WANTED";
    request.verify = true;
    EXPECT_EQ(RunResetRoad(request, heard), reset_code::kWritten);
    EXPECT_EQ(heard.result, 1);
    EXPECT_EQ(heard.changedTo, std::nullopt);
    // ElementsAre also demands that there was exactly one read-back.
    EXPECT_THAT(heard.readBack, ElementsAre(std::optional<uint8_t>(7)));
    EXPECT_EQ(wanted.plate->EepromByte(16), 7);
}

} // namespace
} // namespace reflash
