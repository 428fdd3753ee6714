// reflash-cli on a service line: every plate of a bus in one run, JSON lines, and the station
// that resets each plate as it is plugged in.
#include "CliProcess.h"
#include "LogLines.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Plates of card type 88 (one of them forgets what it is told), one of another card type, and
// one that never answers.
constexpr const char* kMixedBus = "[plate]\nserial = GOOD1\n"
                                  "[plate]\nserial = OTHER\ncard_type = 89\n"
                                  "[plate]\nserial = FORGET\nfault = forget cmd=11 at=16\n"
                                  "[plate]\nserial = SILENT\nfault = silent cmd=10\n"
                                  "[plate]\nserial = GOOD2\n";

// One JSON value per line: Json::parse throws on a line that is not JSON, so stray text on the
// standard output fails the test even where no check looks at it.
std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

// The bus mixes plates that work with plates that fail in different ways. A failure must not end
// the run, so GOOD2, last on the bus, still gets its 5.
TEST(CliServiceLine, ResetAllTakesEveryPlateOfCardType88InTheListsOrder) {
    CliFolder folder(kMixedBus);
    const CliRun run = folder.Run({"reset", "--all", "--verify", "--value", "5", "--json-lines"});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    // Five results and the summary. An assertion, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 6u) << run.out;
    const struct {
        const char* serial;
        int exitCode;
    } expected[] = {{"GOOD1", 0}, {"OTHER", 3}, {"FORGET", 7}, {"SILENT", 3}, {"GOOD2", 0}};
    // OTHER and SILENT both end with 3. Their exit codes alone do not tell a skipped plate from a
    // failed one, so the tally below is checked as well.
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].serial);
        EXPECT_EQ(lines[i]["type"], "result");
        EXPECT_EQ(lines[i]["serial"], expected[i].serial);
        EXPECT_EQ(lines[i]["exit_code"], expected[i].exitCode);
    }
    EXPECT_EQ(lines[1]["search_code"], -10) << "another card type: skipped, not failed";
    // FORGET confirms the write but keeps its 0. Only the read-back asked for by --verify shows
    // that 5 did not arrive, which gives its exit code 7.
    EXPECT_EQ(lines[2]["read_back"], 0);
    const Json& summary = lines.back();
    // GOOD1 and GOOD2 are done, FORGET and SILENT failed, OTHER is skipped: 2 + 2 + 1 makes the
    // five plates.
    EXPECT_EQ(summary["done"], 2);
    EXPECT_EQ(summary["failed"], 2);
    EXPECT_EQ(summary["skipped"], 1);
    EXPECT_EQ(summary["exit_code"], 10);
    // One cell per plate, in the order of the plates file, so the second and third places belong
    // to OTHER and FORGET.
    EXPECT_THAT(folder.Cells16(), ElementsAre(5, 0, 0, 0, 5));
}

// The rule behind the table: 0 when every plate is done, the plate's own code when just one was
// attempted, 3 when none was, and 10 when some of several failed. In the last case A is done while
// B and C fail, so neither plate's own code is returned.
TEST(CliServiceLine, TheExitCodeOfARunOverSeveralPlates) {
    const struct Case {
        const char* what;
        std::string plates;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {"all done", "[plate]\nserial = A\n[plate]\nserial = B\n", {"reset", "--all"}, 0},
        // One plate attempted: its own code; the plate of another card type does not count.
        {"one attempted",
         "[plate]\nserial = A\nfault = status cmd=11 bytes=05\n[plate]\nserial = B\ncard_type = "
         "89\n",
         {"reset", "--all"},
         6},
        {"none attempted", "[plate]\ncard_type = 89\n", {"reset", "--all"}, 3},
        {"no device", "# nothing plugged in\n", {"reset", "--all"}, 3},
        {"two of three failed",
         "[plate]\nserial = A\n[plate]\nserial = B\nfault = status cmd=11 bytes=05\n"
         "[plate]\nserial = C\nfault = silent cmd=10\n",
         {"reset", "--all"},
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliFolder folder(c.plates);
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        // The same command again in the same folder, now with --json: the form of the output must
        // not change the exit code. The faults belong to the plates file, so they strike in this
        // run too.
        const CliRun json = folder.Run([&] {
            auto arguments = c.arguments;
            arguments.push_back("--json");
            return arguments;
        }());
        EXPECT_EQ(json.exitCode, c.exitCode);
    }
}

// The order of the --serial options decides the order of the work, not the order on the bus: C
// comes first although it is plugged in last.
TEST(CliServiceLine, SeveralSerialsAreResetInTheOrderGiven) {
    CliFolder folder("[plate]\nserial = A\n[plate]\nserial = B\n[plate]\nserial = C\n");
    const CliRun run = folder.Run({"reset", "--serial", "C", "--serial", "A", "--value", "9"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // Two spaces follow the value where a verified plate would have the word "verified": no
    // --verify was given here.
    EXPECT_THAT(lines[0], StartsWith("C  ok  9  "));
    EXPECT_THAT(lines[1], StartsWith("A  ok  9  "));
    // The cells are in the bus's order again, A, B, C. B was not named and keeps its 0.
    EXPECT_THAT(folder.Cells16(), ElementsAre(9, 0, 9));

    // --all contradicts a chosen serial and is not accepted with --dry-run either: both command
    // lines are refused with exit code 2.
    EXPECT_EQ(folder.Run({"reset", "--all", "--serial", "A"}).exitCode, 2);
    EXPECT_EQ(folder.Run({"reset", "--all", "--dry-run"}).exitCode, 2);
}

// The second device has another chip, so it shows up in the list but is no candidate for a reset.
// That is why a plain reset, without --all or --serial, finds a single plate to work on.
TEST(CliServiceLine, JsonLinesForOneResultAndForTheList) {
    CliFolder folder("[plate]\nserial = A\n[plate]\nchip = 5\nserial = NOTAPLATE\n");
    CliRun run = folder.Run({"reset", "--json-lines"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Json> lines = JsonLines(run.out);
    // Even a single result is followed by a summary, so a reader of the lines can handle one plate
    // and many alike.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["type"], "result");
    EXPECT_EQ(lines[0]["ret_code"], 1);
    EXPECT_EQ(lines[1]["type"], "summary");
    EXPECT_EQ(lines[1]["done"], 1);

    run = folder.Run({"list", "--json-lines"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["type"], "device");
    EXPECT_EQ(lines[0]["serial"], "A");
    EXPECT_EQ(lines[1]["serial"], "NOTAPLATE");
    // Two devices are on the bus, but just A counts as a plate, and it was identified too.
    EXPECT_EQ(lines[2]["devices"], 2);
    EXPECT_EQ(lines[2]["plates"], 1);
    EXPECT_EQ(lines[2]["identified"], 1);

    // One document and one line per result exclude each other: usage error 2.
    EXPECT_EQ(folder.Run({"reset", "--json", "--json-lines"}).exitCode, 2);
}

TEST(CliServiceLine, TheStationResetsEachPlateOnceAndEndsAtItsCount) {
    CliFolder folder(kMixedBus);
    const CliRun run = folder.Run({"station", "--count", "4", "--value", "6", "--log",
                                   folder.Path("station.log").string(), "--interval", "20",
                                   "--trace", folder.Path("trace-{serial}.txt").string()});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_THAT(lines[0], StartsWith("GOOD1  ok  6 verified  "));
    EXPECT_EQ(lines[1], "OTHER  skipped  other_card_type");
    EXPECT_EQ(lines[2], "FORGET  FAILED  7 read_back_differs");
    EXPECT_EQ(lines[3], "SILENT  FAILED  3 not_found");
    EXPECT_THAT(lines[4], StartsWith("GOOD2  ok  6 verified  "));
    EXPECT_THAT(run.err, HasSubstr("done 2, failed 2, skipped 1\n"));
    // The tally once at the end: the last plate's line is the final one.
    EXPECT_EQ(run.err.find("done 2, failed 2, skipped 1\n"),
              run.err.rfind("done 2, failed 2, skipped 1\n"))
        << run.err;
    EXPECT_THAT(folder.Cells16(), ElementsAre(6, 0, 0, 0, 6));

    // The log: the start, a line per plate with what a service record needs, the stop.
    const auto events = LogLinesOf(folder.Path("station.log"));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events.front()["event"], "start");
    EXPECT_EQ(events.front()["options"]["value"], 6);
    // The station records by default, in the per-user place (here the test's).
    EXPECT_THAT(events.front()["options"]["record"].get<std::string>(), EndsWith("record.db"));
    EXPECT_EQ(events.front()["options"]["site_database"], false);
    EXPECT_EQ(events.back()["event"], "stop");
    EXPECT_EQ(events.back()["why"], "count");
    EXPECT_EQ(events.back()["exit_code"], 10);
    EXPECT_EQ(events.back()["summary"]["failed"], 2);
    const auto log = LogLinesOf(folder.Path("station.log"), "plate");
    ASSERT_EQ(log.size(), 5u);
    const Json& first = log[0];
    EXPECT_EQ(first["serial"], "GOOD1");
    EXPECT_EQ(first["description"], "Virtual bridge plate");
    EXPECT_EQ(first["identity"], Json::array({0, 1, 88, 0, 0, 1, 0, 1}));
    EXPECT_EQ(first["value"], 6);
    EXPECT_EQ(first["ret_code"], 1);
    EXPECT_EQ(first["exit_code"], 0);
    EXPECT_EQ(first["read_back"], 6);
    EXPECT_EQ(first["value_before"], 0) << "cell 16 as the plate held it before the write";
    EXPECT_EQ(first["attempts"].size(), 1u);
    EXPECT_GT(first["duration_ms"].get<int>(), 1000);
    EXPECT_EQ(first["bridge_library"]["kind"], "virtual");
    EXPECT_EQ(first["outcome"], "ok");
    EXPECT_EQ(first["reason"], nullptr);
    EXPECT_EQ(first["firmware"], "1.20");
    EXPECT_EQ(first["chip_type"], 9);
    EXPECT_EQ(first["usb_id"], "0403:6015");
    EXPECT_FALSE(first["host"].get<std::string>().empty());
    EXPECT_EQ(first["station"], first["host"]) << "no --name: the host's name";
    // UTC in ISO 8601 to the millisecond (std::regex: GoogleTest's own is too simple on
    // Windows); the end after the start.
    const std::regex utc("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    EXPECT_TRUE(std::regex_match(first["time"].get<std::string>(), utc)) << first["time"];
    EXPECT_TRUE(std::regex_match(first["time_end"].get<std::string>(), utc)) << first["time_end"];
    EXPECT_LT(first["time"], first["time_end"]);
    EXPECT_TRUE(std::regex_match(
        first["road_id"].get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first["road_id"];
    EXPECT_NE(first["road_id"], log[4]["road_id"]);
    EXPECT_EQ(log[1]["outcome"], "skipped");
    EXPECT_EQ(log[1]["reason"], "other_card_type");
    EXPECT_EQ(log[2]["exit_code"], 7);
    EXPECT_EQ(log[2]["reason"], "read_back_differs");
    EXPECT_EQ(log[3]["reason"], "not_found");

    // A trace of its own per plate.
    EXPECT_THAT(ReadBytes(folder.Path("trace-GOOD1.txt")), HasSubstr("bytes=0b 10 01 06 ff"));
    EXPECT_THAT(ReadBytes(folder.Path("trace-GOOD2.txt")), HasSubstr("bytes=0b 10 01 06 ff"));
}

// Waits, within a bound, until the file holds `count` lines; the lines it holds then.
std::vector<std::string> WaitForLines(const std::filesystem::path& file, size_t count,
                                      ChildProcess& program) {
    // The wait ends in one of three ways: enough lines, the deadline passed, or the program gone.
    // In the last two cases fewer lines than asked may come back, so the callers check what the
    // lines say.
    const Deadline deadline = In(std::chrono::seconds(60));
    std::vector<std::string> lines;
    while ((lines = Lines(ReadBytes(file))).size() < count && !Passed(deadline) &&
           program.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lines;
}

TEST(CliServiceLine, TheStationTakesPlatesAsTheyComeAndGo) {
    CliFolder folder("# nothing plugged in yet\n");
    ChildOptions options;
    options.arguments = {"station",
                         "--count",
                         "5",
                         "--interval",
                         "20",
                         "--log",
                         folder.Path("station.log").string()};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    options.ownConsole = true;
    ChildProcess station(folder.Path(kCliName), options);
    ASSERT_TRUE(station.Started()) << station.Failure();
    const auto out = folder.Path("out.txt");
    // The library reads the file at every look at the bus: it must never see it half written.
    auto plug = [&folder](const std::string& plates) {
        WriteBytes(folder.Path("plates.tmp"), plates);
        std::filesystem::rename(folder.Path("plates.tmp"), folder.PlatesFile());
    };
    auto plates = [](std::initializer_list<const char*> serials) {
        std::string text;
        for (const char* serial : serials)
            text += std::string("[plate]\nserial = ") + serial + "\n";
        return text;
    };

    plug(plates({"P1"}));
    EXPECT_THAT(WaitForLines(out, 1, station).back(), StartsWith("P1  ok  3 verified"));
    plug(plates({"P1", "P2"}));
    EXPECT_THAT(WaitForLines(out, 2, station).back(), StartsWith("P2  ok  3 verified"));
    // P1 goes; P3 comes.
    plug(plates({"P2", "P3"}));
    EXPECT_THAT(WaitForLines(out, 3, station).back(), StartsWith("P3  ok  3 verified"));
    // A slow plate, pulled while its road searches: it fails, and the station goes on.
    plug(plates({"P2", "P3"}) + "[plate]\nserial = SLOW\nanswer_delay = 300ms\n");
    const Deadline deadline = In(std::chrono::seconds(60));
    while (Count(ReadBytes(folder.Path("err.txt")), "searching...") < 4 && !Passed(deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    plug(plates({"P2", "P3"}));
    EXPECT_THAT(WaitForLines(out, 4, station).back(), StartsWith("SLOW  FAILED  "));
    // P1 is back: done again.
    plug(plates({"P2", "P3", "P1"}));
    const auto lines = WaitForLines(out, 5, station);
    EXPECT_THAT(lines.back(), StartsWith("P1  ok  3 verified"));
    EXPECT_EQ(station.WaitForExit(In(std::chrono::seconds(60))), 10) << "the slow plate failed";
    EXPECT_THAT(ReadBytes(folder.Path("err.txt")), HasSubstr("done 4, failed 1"));

    const auto log = LogLinesOf(folder.Path("station.log"), "plate");
    ASSERT_EQ(log.size(), 5u);
    std::vector<std::string> serials;
    for (const Json& line : log)
        serials.push_back(line["serial"]);
    EXPECT_THAT(serials, ElementsAre("P1", "P2", "P3", "SLOW", "P1"));
    EXPECT_EQ(log[3]["exit_code"], 3);
}

// A second station on the same bridge library exits at once with 12, naming the first, and
// opens nothing; once the first has ended, a station starts again.
TEST(CliServiceLine, OneStationPerMachineAndBridgeLibrary) {
    CliFolder folder("# nothing plugged in yet\n");
    ChildOptions options;
    options.arguments = {"station", "--count", "1", "--interval", "20"};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    options.ownConsole = true;
    ChildProcess first(folder.Path(kCliName), options);
    ASSERT_TRUE(first.Started()) << first.Failure();
    const Deadline deadline = In(std::chrono::seconds(60));
    while (Count(ReadBytes(folder.Path("err.txt")), "waiting for a plate") < 1 && !Passed(deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    ChildOptions secondOptions;
    secondOptions.arguments = {"station", "--count", "1",
                               "--json",  "--trace", folder.Path("second.trace").string()};
    secondOptions.output = folder.Path("second-out.txt");
    secondOptions.errors = folder.Path("second-err.txt");
    ChildProcess second(folder.Path(kCliName), secondOptions);
    ASSERT_TRUE(second.Started()) << second.Failure();
    // At once: a second station that waited for plates would be the fault itself.
    EXPECT_EQ(second.WaitForExit(In(std::chrono::seconds(20))), 12);
    second.Kill();
    const std::string err = ReadBytes(folder.Path("second-err.txt"));
    EXPECT_THAT(err, HasSubstr("another station runs on this machine with this bridge library "
                               "(process "));
    EXPECT_EQ(Json::parse(ReadBytes(folder.Path("second-out.txt")))["exit_code"], 12);
    EXPECT_EQ(Count(ReadBytes(folder.Path("second.trace")), "FT_Open"), 0u) << "nothing opened";

    WriteBytes(folder.Path("plates.tmp"), "[plate]\nserial = P1\n");
    std::filesystem::rename(folder.Path("plates.tmp"), folder.PlatesFile());
    EXPECT_EQ(first.WaitForExit(In(std::chrono::seconds(60))), 0);
    EXPECT_EQ(folder.Run({"station", "--count", "1", "--interval", "20"}).exitCode, 0)
        << "free again";
}

#if !defined(_WIN32)
// A second Ctrl+C while the plate closes: the plate's record and result line are still
// written, then the program ends by the signal.
TEST(CliServiceLine, ASecondCtrlCWhileAPlateClosesStillRecordsIt) {
    // Every answer a second late: both signals come during the road.
    CliFolder folder("[plate]\nserial = SLOW\nanswer_delay = 1s\n");
    ChildOptions options;
    options.arguments = {"station", "--json-lines", "--interval",
                         "20",      "--log",        folder.Path("station.log").string()};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    ChildProcess station(folder.Path(kCliName), options);
    ASSERT_TRUE(station.Started()) << station.Failure();
    const Deadline deadline = In(std::chrono::seconds(30));
    while (ReadBytes(folder.Path("err.txt")).find("searching...") == std::string::npos &&
           !Passed(deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(static_cast<pid_t>(station.Id()), SIGINT);
    // Apart, so that the system does not merge them: the second comes while the plate closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(static_cast<pid_t>(station.Id()), SIGINT);
    ASSERT_TRUE(station.WaitForExit(In(std::chrono::seconds(30))));
    EXPECT_EQ(station.Signal(), SIGINT) << "the second ending still ends the program";
    const auto plates = LogLinesOf(folder.Path("station.log"), "plate");
    ASSERT_EQ(plates.size(), 1u) << ReadBytes(folder.Path("station.log"));
    EXPECT_EQ(plates[0]["serial"], "SLOW");
    EXPECT_EQ(plates[0]["outcome"], "interrupted");
    EXPECT_THAT(ReadBytes(folder.Path("out.txt")), HasSubstr("\"serial\":\"SLOW\""));
}
#endif

TEST(CliServiceLine, CtrlCEndsTheStationWithItsTally) {
    // The second plate's road is cut short: it is closed, counted as interrupted, and the
    // station ends as interrupted, not as done.
    CliFolder folder("[plate]\nserial = A\n[plate]\nserial = B\ninterrupt_at_frame = 3\n");
    const CliRun run = folder.Run({"station", "--json-lines", "--interval", "20", "--log",
                                   folder.Path("station.log").string()});
    EXPECT_EQ(run.exitCode, 130) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines.front()["serial"], "A");
    EXPECT_EQ(lines.front()["exit_code"], 0);
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["done"], 1);
    EXPECT_EQ(lines.back()["failed"], 0);
    EXPECT_EQ(lines.back()["interrupted"], 1);
    EXPECT_EQ(lines.back()["exit_code"], 130);
    EXPECT_THAT(run.err, HasSubstr("done 1, failed 0, interrupted 1\n"));
    EXPECT_THAT(folder.Cells16(), ElementsAre(3, 0));
    const auto log = LogLinesOf(folder.Path("station.log"));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2]["serial"], "B");
    EXPECT_EQ(log[2]["outcome"], "interrupted");
    EXPECT_EQ(log[3]["why"], "interrupted");
    EXPECT_EQ(log[3]["exit_code"], 130);
}

} // namespace
} // namespace reflash::test
