// The station's record: each plate's log line on disk before the line that reports the plate,
// and a line that cannot be written stops the station with its own exit code.
#include "CliProcess.h"
#include "InProcessCli.h"
#include "cli/commands/StationCommand.h"
#include "virtual/VirtualBridgePlate.h"

#include <gmock/gmock.h>

#include <fstream>
#include <functional>

namespace reflash::test {
namespace {

using ::testing::HasSubstr;

size_t LinesIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

// Three plates and a station that logs them; `out` sees each result line.
struct LoggedStation {
    TempFolder folder;
    const std::filesystem::path log = folder.Folder() + "station.jsonl";
    InProcessCli program;

    cli::CommandResult Run(std::function<void(const std::string&)> out) {
        for (const char* serial : {"P1", "P2", "P3"}) {
            VirtualBridgePlateDescription plate = MakeVirtualBridgePlate(88);
            plate.serial = serial;
            AttachVirtualBridgePlate(program.bus, plate);
        }
        cli::PlateRunner runner = program.Runner();
        cli::StationOptions options;
        options.count = 3;
        options.log = log.string();
        cli::RunOutput output;
        output.out = [&out](const std::string& line) {
            out(line);
            return true;
        };
        return cli::RunStation(options, runner, cli::Printer(output));
    }
};

TEST(CliStationRecord, EachPlatesLineIsInTheLogBeforeItsResultIsPrinted) {
    LoggedStation station;
    const std::filesystem::path& log = station.log;
    std::vector<size_t> logged; // the log's lines as each result line is printed
    const cli::CommandResult result =
        station.Run([&](const std::string&) { logged.push_back(LinesIn(log)); });
    EXPECT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    // The start's line, then each plate's before its result.
    EXPECT_THAT(logged, ::testing::ElementsAre(2u, 3u, 4u));
    EXPECT_EQ(LinesIn(log), 5u) << "and the stop's";
}

// The log taken away during the run (a folder in its place): the plate whose record cannot be
// written is the last; the station says why and ends with 11, its stop not recorded either.
TEST(CliStationRecord, APlatesRecordThatCannotBeWrittenStopsTheStationWith11) {
    LoggedStation station;
    const std::filesystem::path& log = station.log;
    std::vector<std::string> results;
    const cli::CommandResult result = station.Run([&](const std::string& line) {
        results.push_back(line);
        std::filesystem::remove(log);
        std::filesystem::create_directory(log);
    });
    EXPECT_EQ(result.exitCode, cli::exit_code::kRecordFailed);
    EXPECT_THAT(result.error,
                HasSubstr("the record of plate P2 could not be written to " + log.string() + ": "));
    EXPECT_THAT(result.error, HasSubstr("; the station stopped"));
    ASSERT_EQ(results.size(), 2u) << "P3 never taken";
    EXPECT_EQ(result.json["summary"]["done"], 2);
}

#if !defined(_WIN32)
// A full disk: the station's start cannot be recorded, so it takes no plate; it says why and
// ends with 11.
TEST(CliStationRecord, ALogOnAFullDiskStopsTheStationWith11BeforeAnyPlate) {
    CliFolder folder("[plate]\nserial = P1\n[plate]\nserial = P2\n");
    const CliRun run = folder.Run(
        {"station", "--count", "2", "--interval", "20", "--log", "/dev/full", "--json-lines"});
    EXPECT_EQ(run.exitCode, 11) << run.err;
    EXPECT_THAT(run.err, HasSubstr("the station's start could not be written to /dev/full: "
                                   "No space left on device; the station did not start"));
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out; // the summary
    EXPECT_THAT(lines[0], HasSubstr("\"exit_code\":11"));
    EXPECT_THAT(folder.Cells16(), ::testing::ElementsAre(0, 0)) << "no plate reset";
}
#endif

} // namespace
} // namespace reflash::test
