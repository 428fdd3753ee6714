// The bus as a line has it, in process on the virtual bus and clock: a plate another program
// holds for a moment, two plates with one serial, a device that does not open during reset --all.
#include "InProcessCli.h"
#include "cli/commands/ResetSeveral.h"
#include "cli/commands/StationCommand.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

#include <chrono>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

struct Station {
    InProcessCli program;
    std::vector<AttachedVirtualBridgePlate> plates;
    std::vector<std::string> lines; // the result lines as they come
    std::function<void(const std::string&)> onResult;

    void Plug(const char* serial) {
        VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
        plate.serial = serial;
        plates.push_back(AttachVirtualBridgePlate(program.bus, plate));
    }

    // Runs the station until `seconds` of the virtual clock have passed.
    cli::CommandResult RunFor(int seconds) {
        program.clock.SetOnAdvance([this, seconds](VirtualDuration now) {
            if (now > std::chrono::seconds(seconds))
                program.never = true;
        });
        cli::PlateRunner runner = program.Runner();
        cli::StationOptions options;
        cli::RunOutput output;
        output.out = [this](const std::string& line) {
            lines.push_back(line);
            if (onResult)
                onResult(line);
            return true;
        };
        cli::CommandResult result = cli::RunStation(options, runner, cli::Printer(output));
        program.clock.SetOnAdvance(nullptr);
        return result;
    }

    uint8_t Cell16(size_t plate) const { return plates[plate].plate->Eeprom()[16]; }
};

// Another program opens the plate just done for a moment (a read from another shell): the
// station's looks see a device that does not open, then the plate again. It is not reset again.
TEST(CliStationBus, APlateAnotherProgramHoldsForAMomentIsNotResetAgain) {
    Station station;
    station.Plug("P1");
    station.onResult = [&](const std::string&) {
        station.program.bus.FailNext(station.plates[0].device, VirtualBridgeCall::Open,
                                     FT_DEVICE_NOT_OPENED, 5);
    };
    const cli::CommandResult result = station.RunFor(20);
    EXPECT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_THAT(station.lines, ElementsAre(StartsWith("P1  ok  3 ")));
}

// Two plates with one serial: reported once while both are there, neither opened; when one is
// pulled, the other is reset.
TEST(CliStationBus, TwoPlatesWithOneSerialAreReportedOnceAndTheOneLeftIsReset) {
    Station station;
    station.Plug("P1");
    station.Plug("TWIN");
    station.Plug("TWIN");
    station.onResult = [&](const std::string& line) {
        if (line.find("duplicate_serial") != std::string::npos)
            station.program.bus.Unplug(station.plates[2].device);
    };
    const cli::CommandResult result = station.RunFor(30);
    EXPECT_THAT(station.lines,
                ElementsAre(StartsWith("P1  ok  3 "), "TWIN  FAILED  3 duplicate_serial",
                            StartsWith("TWIN  ok  3 ")));
    EXPECT_EQ(result.exitCode, cli::exit_code::kSomeFailed);
    EXPECT_EQ(station.Cell16(1), 3);
    EXPECT_EQ(station.Cell16(2), 0) << "never opened";
}

// A plate pulled in the middle of its road: its own record, reason unplugged; the next plate is
// not the worse for it.
TEST(CliStationBus, APlatePulledMidRoadIsRecordedAsItselfUnplugged) {
    Station station;
    VirtualBridgePlateDescription pulled = MakeVirtualBridgePlate(88);
    pulled.serial = "PULLED";
    pulled.description = "Pulled plate";
    pulled.unplugAfterCalls = 40;
    station.plates.push_back(AttachVirtualBridgePlate(station.program.bus, pulled));
    station.Plug("NEXT");
    cli::PlateRunner runner = station.program.Runner();
    cli::ResetSeveralOptions options;
    options.all = true;
    options.reset.request.verify = true;
    cli::RunOutput output;
    output.format = cli::OutputFormat::Json;
    output.out = [](const std::string&) { return true; };
    const cli::CommandResult result = cli::RunResetSeveral(options, runner, cli::Printer(output));
    ASSERT_EQ(result.json["results"].size(), 2u) << result.json.dump();
    const cli::Json& first = result.json["results"][0];
    EXPECT_EQ(first["serial"], "PULLED");
    EXPECT_EQ(first["reason"], "unplugged") << first.dump();
    EXPECT_NE(first["plate"].value("serial", ""), "NEXT");
    EXPECT_NE(first["plate"].value("description", ""), "Virtual bridge plate");
    EXPECT_EQ(result.json["results"][1]["outcome"], "ok") << result.json["results"][1].dump();
    EXPECT_EQ(station.Cell16(1), 3);
}

// reset --all with a device that does not open: a failed result of its own, so that the run
// never exits 0 with a plate left unreset.
TEST(CliStationBus, ResetAllFailsADeviceThatDoesNotOpen) {
    Station bus;
    for (const char* serial : {"A", "B", "C"})
        bus.Plug(serial);
    bus.program.bus.FailNext(bus.plates[1].device, VirtualBridgeCall::Open, FT_DEVICE_NOT_OPENED);
    cli::PlateRunner runner = bus.program.Runner();
    cli::ResetSeveralOptions options;
    options.all = true;
    cli::RunOutput output;
    output.format = cli::OutputFormat::Json;
    output.out = [](const std::string&) { return true; };
    const cli::CommandResult result = cli::RunResetSeveral(options, runner, cli::Printer(output));
    EXPECT_EQ(result.exitCode, cli::exit_code::kSomeFailed);
    ASSERT_EQ(result.json["results"].size(), 3u);
    const cli::Json& busy = result.json["results"][1];
    EXPECT_EQ(busy["outcome"], "failed");
    EXPECT_EQ(busy["reason"], "busy");
    EXPECT_EQ(busy["serial"], nullptr);
    EXPECT_EQ(result.json["summary"]["done"], 2);
    EXPECT_EQ(result.json["summary"]["failed"], 1);
    EXPECT_EQ(bus.Cell16(0), 3);
    EXPECT_EQ(bus.Cell16(2), 3);
}

} // namespace
} // namespace reflash::test
