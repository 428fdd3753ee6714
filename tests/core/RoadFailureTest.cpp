// Why a reset road asked for a serial and verify failed, told apart: one bus and one fault per
// way it can fail, each with its reset_code and the failure the observer hears.
#include "Zgen15Fixture.h"

#include "app/ReadRoad.h"
#include "app/ResetRoad.h"
#include "support/CallCountingD2xx.h"
#include "virtual/VirtualBridgePlate.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace reflash {
namespace {

using Fault = VirtualPlateAnswerFault;
using Kind = VirtualPlateFaultKind;

struct Heard final : ResetRoadObserver {
    void Searched(const PlateSearch&) override {
        if (onSearched)
            onSearched(++searches);
    }
    void Failed(RoadFailure why) override { failures.push_back(why); }
    void Finished(int code) override { finished = code; }

    std::function<void(int)> onSearched;
    int searches = 0;
    std::vector<RoadFailure> failures;
    int finished = 99;
};

// A fresh bus and modules for one case.
struct Bench {
    Bench() {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~Bench() { zgen15::Start(); }
    int Attach(const std::string& serial, uint8_t cardType = 88, std::vector<Fault> faults = {}) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(cardType);
        plate.serial = serial;
        plate.faults = std::move(faults);
        return AttachVirtualBridgePlate(bus, plate).device;
    }
    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    CallCountingD2xx port{bus};
    ScopedPorts ports{{&clock, &shell, &port, nullptr}};
};

TEST(RoadFailureTest, EachWayARoadFailsIsToldApart) {
    const uint8_t cell = plate_eeprom::kResetCell;
    const uint8_t identity = plate_eeprom::kIdentityBlock;
    const struct {
        const char* name;
        // Puts the bus in place; returns what to do after each search (may be empty).
        std::function<std::function<void(int)>(Bench&)> bus;
        int code;
        RoadFailure failure;
    } cases[] = {
        {"no plate carries the serial",
         [](Bench& t) {
             t.Attach("OTHER");
             return std::function<void(int)>();
         },
         reset_code::kNoPlateFound, RoadFailure::NotFound},
        {"a plate of another card type",
         [](Bench& t) {
             t.Attach("WANTED", 21);
             return std::function<void(int)>();
         },
         reset_code::kNoPlateFound, RoadFailure::OtherCardType},
        {"two plates carry the serial",
         [](Bench& t) {
             t.Attach("WANTED");
             t.Attach("WANTED");
             return std::function<void(int)>();
         },
         reset_code::kNoPlateFound, RoadFailure::DuplicateSerial},
        {"a device ahead of it pulled after each search",
         [](Bench& t) {
             const int ahead[] = {t.Attach("A"), t.Attach("B"), t.Attach("C")};
             t.Attach("WANTED");
             return std::function<void(int)>(
                 [&t, ahead](int search) { t.bus.Unplug(ahead[search - 1]); });
         },
         reset_code::kNoPlateFound, RoadFailure::BusChanged},
        {"pulled during its identification",
         [](Bench& t) {
             const int wanted = t.Attach("WANTED");
             return std::function<void(int)>(
                 [&t, wanted](int) { t.bus.UnplugAfterCalls(wanted, 3); });
         },
         reset_code::kNotIdentified, RoadFailure::Unplugged},
        {"the matrix size never answered",
         [](Bench& t) {
             t.Attach("WANTED", 88,
                      {Fault::Of(Kind::Silent, kPlateReadEeprom).At(plate_eeprom::kMatrixRecord)});
             return std::function<void(int)>();
         },
         reset_code::kNotIdentified, RoadFailure::NotIdentified},
        {"the identity block not answered before the write",
         [identity](Bench& t) {
             t.Attach("WANTED", 88,
                      {Fault::Of(Kind::Silent, kPlateReadEeprom).At(identity).Skip(1)});
             return std::function<void(int)>();
         },
         reset_code::kIdentityReadFailed, RoadFailure::IdentityUnreadable},
        {"the write refused",
         [cell](Bench& t) {
             t.Attach("WANTED", 88,
                      {Fault::Of(Kind::Status, kPlateWriteEeprom).At(cell).Bytes({5})});
             return std::function<void(int)>();
         },
         reset_code::kWriteFailed, RoadFailure::WriteRefused},
        {"the write not kept",
         [cell](Bench& t) {
             t.Attach("WANTED", 88, {Fault::Of(Kind::Forget, kPlateWriteEeprom).At(cell)});
             return std::function<void(int)>();
         },
         reset_code::kReadBackFailed, RoadFailure::ReadBackDiffers},
        {"the read-back not closed by 255",
         [cell](Bench& t) {
             t.Attach("WANTED", 88,
                      {Fault::Of(Kind::LastByte, kPlateReadEeprom).At(cell).Bytes({0x55})});
             return std::function<void(int)>();
         },
         reset_code::kReadBackFailed, RoadFailure::Misaligned},
        {"the read-back with a byte after it",
         [cell](Bench& t) {
             t.Attach("WANTED", 88,
                      {Fault::Of(Kind::Trailing, kPlateReadEeprom).At(cell).Count(1)});
             return std::function<void(int)>();
         },
         reset_code::kReadBackFailed, RoadFailure::Misaligned},
        {"the read-back not answered",
         [cell](Bench& t) {
             t.Attach("WANTED", 88, {Fault::Of(Kind::Silent, kPlateReadEeprom).At(cell)});
             return std::function<void(int)>();
         },
         reset_code::kReadBackFailed, RoadFailure::NoAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        Heard heard;
        heard.onSearched = c.bus(bench);
        ResetRequest request;
        request.value = 7;
        request.serial = "WANTED";
        request.verify = true;
        EXPECT_EQ(RunResetRoad(request, heard), c.code);
        EXPECT_EQ(heard.failures, std::vector<RoadFailure>{c.failure});
    }
}

// The read road tells the same ways apart in its outcome; a misaligned answer gives no bytes.
TEST(RoadFailureTest, TheReadRoadsOutcomesTellTheSameWaysApart) {
    const uint8_t address = 16;
    const struct {
        const char* name;
        std::vector<Fault> faults;
        int aheadPulled; // devices ahead of it, one pulled after each search
        bool pulledMidRoad;
        ReadOutcome outcome;
    } cases[] = {
        {"whole", {}, 0, false, ReadOutcome::Read},
        {"not closed by 255",
         {Fault::Of(Kind::LastByte, kPlateReadEeprom).At(address).Bytes({0x55})},
         0,
         false,
         ReadOutcome::Misaligned},
        {"not answered",
         {Fault::Of(Kind::Silent, kPlateReadEeprom).At(address)},
         0,
         false,
         ReadOutcome::Unreadable},
        {"pulled during its identification", {}, 0, true, ReadOutcome::Unplugged},
        {"the bus changed at each search", {}, 3, false, ReadOutcome::SerialChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        std::vector<int> ahead;
        for (int i = 0; i < c.aheadPulled; ++i)
            ahead.push_back(bench.Attach("AHEAD" + std::to_string(i)));
        const int wanted = bench.Attach("WANTED", 88, c.faults);
        uint32_t listsSeen = 0;
        // Each search counts the devices, then the start counts them again: every second count
        // is a start's, right after its search.
        bench.port.beforeCall = [&](uint32_t) {
            const uint32_t lists = bench.port.ListCalls();
            if (lists % 2 != 0 || lists == listsSeen)
                return;
            listsSeen = lists;
            if (c.pulledMidRoad) // the open, the serial check, the baud rate
                bench.bus.UnplugAfterCalls(wanted, 3);
            if (lists / 2 <= ahead.size())
                bench.bus.Unplug(ahead[lists / 2 - 1]);
        };
        ReadRequest request;
        request.address = address;
        request.count = 1;
        request.serial = "WANTED";
        PlateObserver observer;
        const ReadResult read = RunReadRoad(request, observer);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.bytes.empty(), c.outcome != ReadOutcome::Read);
        EXPECT_FALSE(bench.bus.IsOpen(wanted));
    }
}

} // namespace
} // namespace reflash
