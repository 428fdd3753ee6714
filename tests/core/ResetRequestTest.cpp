// The reset road as reflash-cli asks for it: a plate chosen by its serial number, the bus
// changing under the search, the read-back, and what the observer hears.
#include "Zgen15Fixture.h"

#include "app/ResetRoad.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

namespace reflash {
namespace {

using ::testing::ElementsAre;

// Keeps what the road reports for the checks afterwards. result starts at 99, which differs from
// the index 1 both tests expect, so a Searched call that never came fails them.
struct Heard final : ResetRoadObserver {
    void Searched(const PlateSearch& search) override {
        result = search.result;
        if (onSearched)
            onSearched();
    }
    void SerialChanged(const std::string& serial) override { changedTo = serial; }
    void ReadBack(std::optional<uint8_t> cell) override { readBack.push_back(cell); }
    void Finished(int code) override { finished = code; }

    // Runs inside Searched, after the result is stored, so a test can change the bus between the
    // search and the open. Left empty, it is skipped.
    std::function<void()> onSearched;
    int32_t result = 99;
    // Stays empty unless SerialChanged is called, which is how the second test proves that the
    // serial number still matched.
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

TEST_F(ResetRequestTest, APlateThatMovedBetweenTheSearchAndTheOpenIsNotWritten) {
    const auto first = Attach("FIRST", 0x11);
    const auto wanted = Attach("WANTED", 0x22);
    const auto third = Attach("THIRD", 0x33);
    Heard heard;
    // The search closed WANTED at index 1; then the first plate is pulled, and index 1 is THIRD.
    heard.onSearched = [&] { bus.Unplug(first.device); };
    ResetRequest request;
    // 7 differs from the start values 0x11, 0x22 and 0x33, so a write to a wrong plate would show.
    request.value = 7;
    request.serial = "WANTED";
    EXPECT_EQ(RunResetRoad(request, heard), reset_code::kNoPlateFound);
    EXPECT_EQ(heard.result, 1);
    // With FIRST gone, WANTED moves to index 0 and THIRD to index 1, the index the search had
    // returned.
    EXPECT_EQ(heard.changedTo, "THIRD");
    EXPECT_EQ(heard.finished, reset_code::kNoPlateFound);
    EXPECT_EQ(third.plate->EepromByte(16), 0x33);
    EXPECT_EQ(wanted.plate->EepromByte(16), 0x22);
    EXPECT_FALSE(bus.IsOpen(third.device)) << "closed again";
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
