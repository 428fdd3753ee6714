// reset --all / several --serial with --jobs: a child program per plate, the parent keeping the
// log, the record and the printing. Real processes on one drop-in plates file: no timing is
// asserted.
#include "CliProcess.h"
#include "LogLines.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Plate n's serial, from 1 ("P1"). (Built by append: GCC 12 at -O3 takes "P" + a number's text
// for an overlapping copy.)
std::string Serial(size_t n) {
    return std::string("P").append(std::to_string(n));
}

std::string Plates(int count) {
    std::string plates;
    for (int i = 1; i <= count; ++i)
        plates += "[plate]\nserial = " + Serial(i) + "\n";
    return plates;
}

std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

TEST(CliResetJobs, EightPlatesAtOnceAreEachWrittenOnceAndReportedInListOrder) {
    CliFolder folder(Plates(8));
    const std::string trace = folder.Path("trace-{serial}.txt").string();
    const std::string log = folder.Path("run.jsonl").string();
    const CliRun run = folder.Run({"reset", "--all", "--jobs", "8", "--value", "5", "--verify",
                                   "--json", "--log", log, "--trace", trace});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json document = Json::parse(run.out);
    EXPECT_EQ(document["exit_code"], 0);
    ASSERT_EQ(document["results"].size(), 8u) << run.out;
    const std::vector<Json> logged = LogLinesOf(log, "plate");
    ASSERT_EQ(logged.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        const std::string serial = Serial(i + 1);
        SCOPED_TRACE(serial);
        const Json& result = document["results"][i];
        EXPECT_EQ(result["serial"], serial);
        EXPECT_EQ(result["read_back"], 5);
        EXPECT_EQ(logged[i]["serial"], serial);
        // Its own child's trace holds the one write of cell 16.
        const std::string written = ReadBytes(folder.Path("trace-" + serial + ".txt"));
        EXPECT_EQ(Count(written, "bytes=0b 10 01 05 ff"), 1u) << written;
    }
    EXPECT_EQ(folder.Cells16(), std::vector<int>(8, 5));
    // The parent alone writes the log: one start and one stop around the plates.
    EXPECT_EQ(LogLinesOf(log, "start").size(), 1u);
    ASSERT_EQ(LogLinesOf(log, "stop").size(), 1u);
    EXPECT_EQ(LogLinesOf(log, "stop")[0]["exit_code"], 0);

    // --jobs 0: a child per plate found; JSON lines, the summary last.
    const CliRun lines =
        folder.Run({"reset", "--all", "--jobs", "0", "--value", "6", "--json-lines"});
    ASSERT_EQ(lines.exitCode, 0) << lines.err;
    const std::vector<Json> parsed = JsonLines(lines.out);
    ASSERT_EQ(parsed.size(), 9u) << lines.out;
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(parsed[i]["serial"], Serial(i + 1));
    EXPECT_EQ(parsed.back()["type"], "summary");
    EXPECT_EQ(parsed.back()["done"], 8);
    EXPECT_EQ(folder.Cells16(), std::vector<int>(8, 6));
}

// A parallel run ends as the same run one plate after another: each plate's code, the tally and
// the exit code.
TEST(CliResetJobs, TheResultsAndTheExitCodeAreThoseOfTheRunWithoutJobs) {
    const struct Case {
        const char* what;
        std::string plates;
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {"one of three failed",
         "[plate]\nserial = A\n[plate]\nserial = B\nfault = forget cmd=11 at=16\n"
         "[plate]\nserial = C\n",
         {"reset", "--all", "--verify"},
         10},
        {"one attempted, its own code",
         "[plate]\nserial = A\nfault = status cmd=11 bytes=05\n[plate]\nserial = B\ncard_type = "
         "89\n",
         {"reset", "--all"},
         6},
        {"none attempted", "[plate]\ncard_type = 89\n", {"reset", "--all"}, 3},
        {"no device", "# nothing plugged in\n", {"reset", "--all"}, 3},
        {"the serials asked, in their order",
         "[plate]\nserial = A\n[plate]\nserial = B\n[plate]\nserial = C\n",
         {"reset", "--serial", "C", "--serial", "A"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<int>> cells;
        std::vector<Json> outcomes;
        for (const char* jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            CliFolder folder(c.plates);
            std::vector<std::string> arguments = c.arguments;
            arguments.insert(arguments.end(), {"--jobs", jobs, "--json-lines"});
            const CliRun run = folder.Run(arguments);
            EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
            Json outcome = Json::array();
            for (const Json& line : JsonLines(run.out))
                outcome.push_back({line.value("serial", Json()), line.value("exit_code", -1),
                                   line.value("outcome", Json()), line.value("reason", Json())});
            outcomes.push_back(outcome);
            cells.push_back(folder.Cells16());
        }
        EXPECT_EQ(outcomes[1], outcomes[0]);
        EXPECT_EQ(cells[1], cells[0]);
    }
}

TEST(CliResetJobs, UsageErrorsRefuseTheRunBeforeAnyPlateIsOpened) {
    CliFolder folder(Plates(2));
    const struct Case {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"reset", "--jobs", "2"}, "give --all or --serial more than once"},
        {{"reset", "--serial", "P1", "--jobs", "2"}, "give --all or --serial more than once"},
        {{"reset", "--all", "--jobs", "33"}, "not within 0 to 32"},
        {{"reset", "--all", "--jobs", "-1"}, "--jobs"},
        {{"reset", "--all", "--jobs", "two"}, "not a decimal number"},
        {{"reset", "--all", "--jobs"}, "--jobs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.error));
    }
    EXPECT_THAT(folder.Cells16(), ElementsAre(0, 0));
}

// A record that cannot be written (the log taken away, a folder in its place) once the run has
// started: no further child starts, and the plates under way, which their children write, are
// each still reported; the run ends with 11.
TEST(CliResetJobs, APlateUnderWayWhenTheRecordFailsIsStillReported) {
    CliFolder folder(Plates(5));
    const std::filesystem::path log = folder.Path("run.jsonl");
    ChildOptions options;
    options.arguments = {"reset", "--all", "--jobs", "3", "--log", log.string()};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    ChildProcess cli(folder.Path(kCliName), options);
    ASSERT_TRUE(cli.Started()) << cli.Failure();
    // The start line is written before any child starts; a road takes over a second.
    for (int wait = 0; wait < 2000 && LogLinesOf(log, "start").empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(LogLinesOf(log, "start").size(), 1u);
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    ASSERT_TRUE(cli.WaitForExit(In(std::chrono::minutes(1))));
    const std::string err = ReadBytes(options.errors);
    EXPECT_EQ(cli.WaitForExit(In(std::chrono::seconds(0))), 11) << err;
    EXPECT_THAT(err, HasSubstr("could not be written"));
    const std::vector<int> cells = folder.Cells16();
    EXPECT_EQ(std::count(cells.begin(), cells.end(), 3), 3) << "the first three plates, at once";
    size_t lines = 0;
    std::istringstream out(ReadBytes(options.output));
    for (std::string line; std::getline(out, line);)
        lines += line.find("  ok  ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 3u) << "each plate written has its line";
}

#if !defined(_WIN32)
// SIGTERM to the parent while its children are at their plates: each is passed it, closes its
// plate and reports; the parent ends with 143 and leaves no process behind.
TEST(CliResetJobs, AnEndingOfTheParentReachesEveryChildAndLeavesNoProcess) {
    CliFolder folder(Plates(8));
    ChildOptions options;
    options.arguments = {"reset",
                         "--all",
                         "--jobs",
                         "8",
                         "--json",
                         "--log",
                         folder.Path("run.jsonl").string(),
                         "--trace",
                         folder.Path("trace-{serial}.txt").string()};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    ChildProcess cli(folder.Path(kCliName), options);
    ASSERT_TRUE(cli.Started()) << cli.Failure();
    // Every child has its plate's trace open: all eight are under way.
    const auto tracing = [&] {
        for (int i = 1; i <= 8; ++i)
            if (!std::filesystem::exists(folder.Path("trace-" + Serial(i) + ".txt")))
                return false;
        return true;
    };
    for (int wait = 0; wait < 2000 && !tracing(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(tracing());
    EXPECT_EQ(ProgramsOf(folder).size(), 9u) << "the parent and its eight children";
    kill(static_cast<pid_t>(cli.Id()), SIGTERM);
    ASSERT_TRUE(cli.WaitForExit(In(std::chrono::minutes(1))));
    const std::string err = ReadBytes(options.errors);
    ASSERT_EQ(cli.Signal(), 0) << err;
    EXPECT_EQ(cli.WaitForExit(In(std::chrono::seconds(0))), 143) << err;
    EXPECT_THAT(ProgramsOf(folder), ElementsAre()) << "a child outlived the parent";
    const std::string out = ReadBytes(options.output);
    CliFolder::ExpectSchemaValid(out);
    const Json document = Json::parse(out);
    EXPECT_EQ(document["exit_code"], 143);
    // Each plate was closed and reported: interrupted, or done when its road had ended. A road
    // takes over a second, so those under way when the ending came were cut short.
    ASSERT_EQ(document["results"].size(), 8u) << out;
    size_t interrupted = 0;
    for (const Json& result : document["results"]) {
        EXPECT_THAT(result["outcome"].get<std::string>(), ::testing::AnyOf("interrupted", "ok"))
            << result.dump(2);
        interrupted += result["outcome"] == "interrupted" ? 1 : 0;
    }
    EXPECT_GT(interrupted, 0u) << "the ending did not reach the children";
    EXPECT_EQ(LogLinesOf(folder.Path("run.jsonl"), "plate").size(), 8u);
    ASSERT_EQ(LogLinesOf(folder.Path("run.jsonl"), "stop").size(), 1u);
    EXPECT_EQ(LogLinesOf(folder.Path("run.jsonl"), "stop")[0]["exit_code"], 143);
}
#endif

} // namespace
} // namespace reflash::test
