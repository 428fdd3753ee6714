// station --jobs N: a child program per plate as the plates are plugged in, the station looking
// at the bus while they run and keeping the log, the record and the printing to itself. Real
// processes on one drop-in plates file: results are compared by their order, no time is
// asserted.
#include "CliProcess.h"
#include "LogLines.h"
#include "platform/D2xxLibrary.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace reflash::test {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

std::string Serial(size_t n) {
    return std::string("P").append(std::to_string(n));
}

std::string Plates(int count) {
    std::string plates;
    for (int i = 1; i <= count; ++i)
        plates += "[plate]\nserial = " + Serial(i) + "\n";
    return plates;
}

// Every answer late: a road of several seconds, where one takes about two.
constexpr const char* kSlowPlate = "[plate]\nserial = SLOW\nanswer_delay = 400ms\n";

std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

// Waits, within a bound, until `done` says so or the program has ended; what `done` says then.
template <typename Done> bool WaitUntil(Done done, ChildProcess& program) {
    const Deadline deadline = In(std::chrono::seconds(60));
    while (!done() && !Passed(deadline) && program.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// A station run in the background, its standard output and error in files of the folder.
struct BackgroundStation {
    BackgroundStation(const CliFolder& folder, std::vector<std::string> arguments)
        : out(folder.Path("out.txt")), err(folder.Path("err.txt")) {
        ChildOptions options;
        options.arguments = std::move(arguments);
        options.output = out;
        options.errors = err;
        program.emplace(folder.Path(kCliName), options);
    }
    std::filesystem::path out, err;
    std::optional<ChildProcess> program;
};

// More plates plugged in: the plates file, with the cells written so far, replaced in one rename
// (the library re-reads it at every look at the bus). No plate may be written meanwhile.
void Plug(const CliFolder& folder, const std::string& plates) {
    WriteBytes(folder.Path("plates.tmp"), folder.Plates() + plates);
    std::filesystem::rename(folder.Path("plates.tmp"), folder.PlatesFile());
}

TEST(CliStationJobs, EightPlatesPresentAtTheStartAreEachWrittenOnceByTheirOwnChild) {
    CliFolder folder(Plates(8));
    const std::string log = folder.Path("station.log").string();
    const CliRun run = folder.Run({"station", "--jobs", "8", "--count", "8", "--value", "5",
                                   "--interval", "20", "--no-record", "--json-lines", "--log", log,
                                   "--trace", folder.Path("trace-{serial}.txt").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 9u) << run.out;
    std::set<std::string> serials;
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(lines[i]["outcome"], "ok") << lines[i].dump();
        serials.insert(lines[i]["serial"].get<std::string>());
    }
    EXPECT_EQ(serials.size(), 8u) << run.out;
    EXPECT_EQ(lines.back()["done"], 8);
    for (size_t i = 1; i <= 8; ++i) {
        SCOPED_TRACE(Serial(i));
        // Its own child's trace holds the one write of cell 16.
        const std::string trace = ReadBytes(folder.Path("trace-" + Serial(i) + ".txt"));
        EXPECT_EQ(Count(trace, "bytes=0b 10 01 05 ff"), 1u) << trace;
    }
    EXPECT_EQ(folder.Cells16(), std::vector<int>(8, 5));
    // The station alone writes the log: one start and one stop around the eight plates.
    EXPECT_EQ(LogLinesOf(log, "start").size(), 1u);
    EXPECT_EQ(LogLinesOf(log, "plate").size(), 8u);
    ASSERT_EQ(LogLinesOf(log, "stop").size(), 1u);
    EXPECT_EQ(LogLinesOf(log, "stop")[0]["why"], "count");
}

// --count: no more children start than the count still needs.
TEST(CliStationJobs, NoMorePlatesAreTakenThanTheCount) {
    CliFolder folder(Plates(4));
    const CliRun run =
        folder.Run({"station", "--jobs", "4", "--count", "2", "--interval", "20", "--no-record"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;
    const std::vector<int> cells = folder.Cells16();
    EXPECT_EQ(std::count(cells.begin(), cells.end(), 3), 2) << ::testing::PrintToString(cells);
}

// A plate plugged while a slow plate's child is at work is started at once: its result comes
// first (one plate at a time, it would wait for the slow one). The plates whose children ran
// are not taken again once they end: the next result is the next plate plugged.
TEST(CliStationJobs, APlatePluggedWhileASlowOneIsUnderWayDoesNotWaitForIt) {
    CliFolder folder(kSlowPlate);
    BackgroundStation station(folder, {"station", "--jobs", "4", "--count", "4", "--interval", "20",
                                       "--no-record", "--trace",
                                       folder.Path("trace-{serial}.txt").string()});
    ChildProcess& program = *station.program;
    ASSERT_TRUE(program.Started()) << program.Failure();
    ASSERT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(folder.Path("trace-SLOW.txt")); }, program));
    // Its write comes seconds later.
    Plug(folder, Plates(2));
    ASSERT_TRUE(WaitUntil([&] { return Lines(ReadBytes(station.out)).size() >= 3; }, program))
        << ReadBytes(station.err);
    Plug(folder, "[plate]\nserial = P3\n");
    ASSERT_TRUE(program.WaitForExit(In(std::chrono::minutes(1))));
    EXPECT_EQ(program.WaitForExit(In(std::chrono::seconds(0))), 0) << ReadBytes(station.err);
    const std::vector<std::string> lines = Lines(ReadBytes(station.out));
    ASSERT_EQ(lines.size(), 4u) << ReadBytes(station.err);
    const auto firstTwo = AnyOf(StartsWith("P1  ok  3 verified"), StartsWith("P2  ok  3 verified"));
    EXPECT_THAT(lines[0], firstTwo);
    EXPECT_THAT(lines[1], firstTwo);
    EXPECT_THAT(lines[2], StartsWith("SLOW  ok  3 verified"));
    EXPECT_THAT(lines[3], StartsWith("P3  ok  3 verified"));
    EXPECT_EQ(folder.Cells16(), std::vector<int>(4, 3));
}

// Two devices with one serial: reported once, neither opened; the other plates are reset.
TEST(CliStationJobs, ASerialTwoDevicesCarryIsReportedAndNotRun) {
    CliFolder folder("[plate]\nserial = TWIN\n[plate]\nserial = P1\n[plate]\nserial = TWIN\n");
    const CliRun run =
        folder.Run({"station", "--jobs", "4", "--count", "2", "--interval", "20", "--no-record"});
    EXPECT_EQ(run.exitCode, 10) << run.err;
    EXPECT_THAT(Lines(run.out),
                ElementsAre("TWIN  FAILED  3 duplicate_serial", StartsWith("P1  ok  3 verified")));
    EXPECT_THAT(folder.Cells16(), ElementsAre(0, 3, 0));
}

// A record that cannot be written (the log taken away, a folder in its place) while another
// plate is under way: no further child starts, the one under way finishes and is taken, and the
// station ends with 11.
TEST(CliStationJobs, ARecordThatFailsStartsNoFurtherChildAndTakesThoseUnderWay) {
    CliFolder folder(std::string("[plate]\nserial = P1\n") + kSlowPlate);
    const std::filesystem::path log = folder.Path("station.log");
    BackgroundStation station(folder, {"station", "--jobs", "3", "--interval", "20", "--no-record",
                                       "--log", log.string()});
    ChildProcess& program = *station.program;
    ASSERT_TRUE(program.Started()) << program.Failure();
    ASSERT_TRUE(WaitUntil([&] { return !LogLinesOf(log, "start").empty(); }, program));
    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    // P1's record failed before its line was printed; SLOW is still under way.
    ASSERT_TRUE(WaitUntil([&] { return !Lines(ReadBytes(station.out)).empty(); }, program));
    Plug(folder, "[plate]\nserial = P2\n");
    ASSERT_TRUE(program.WaitForExit(In(std::chrono::minutes(1))));
    const std::string err = ReadBytes(station.err);
    EXPECT_EQ(program.WaitForExit(In(std::chrono::seconds(0))), 11) << err;
    EXPECT_THAT(err, HasSubstr("the record of plate P1 could not be written"));
    EXPECT_THAT(Lines(ReadBytes(station.out)),
                ElementsAre(StartsWith("P1  ok  3 verified"), StartsWith("SLOW  ok  3 verified")));
    // (SLOW's cell is not looked at: its child may write while the test plugs P2, and the
    // test's own rename, unlike the library's write-back, would then replace that write. Its
    // line says it was written.)
    EXPECT_THAT(folder.Cells16(), ElementsAre(3, ::testing::_, 0)) << "P2 never taken";
}

// The processes whose parent is `parent`.
std::vector<uint32_t> ChildrenOf(uint32_t parent) {
    std::vector<uint32_t> children;
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return children;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != parent)
            children.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
#else
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // After the command's closing parenthesis: the state, then the parent.
        const size_t close = stat.rfind(')');
        char state = 0;
        unsigned long ofParent = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &ofParent) == 2 &&
            ofParent == parent)
            children.push_back(static_cast<uint32_t>(std::stoul(name)));
    }
#endif
    return children;
}

void KillFromOutside(uint32_t id) {
#if defined(_WIN32)
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 1);
    CloseHandle(process);
#else
    kill(static_cast<pid_t>(id), SIGKILL);
#endif
}

// A child killed from outside: its plate fails as child_died, the other plate is not the worse
// for it, and the station goes on to its count.
TEST(CliStationJobs, AChildKilledFromOutsideIsReportedAsDied) {
    CliFolder folder(kSlowPlate);
    BackgroundStation station(folder, {"station", "--jobs", "2", "--count", "2", "--interval", "20",
                                       "--no-record", "--json-lines", "--trace",
                                       folder.Path("trace-{serial}.txt").string()});
    ChildProcess& program = *station.program;
    ASSERT_TRUE(program.Started()) << program.Failure();
    std::vector<uint32_t> children;
    ASSERT_TRUE(WaitUntil(
        [&] {
            children = ChildrenOf(program.Id());
            return children.size() == 1 && std::filesystem::exists(folder.Path("trace-SLOW.txt"));
        },
        program));
    KillFromOutside(children[0]);
    Plug(folder, Plates(1));
    ASSERT_TRUE(program.WaitForExit(In(std::chrono::minutes(1))));
    EXPECT_EQ(program.WaitForExit(In(std::chrono::seconds(0))), 10) << ReadBytes(station.err);
    const std::string out = ReadBytes(station.out);
    CliFolder::ExpectLinesSchemaValid(out);
    const std::vector<Json> lines = JsonLines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0]["serial"], "SLOW");
    EXPECT_EQ(lines[0]["outcome"], "failed");
    EXPECT_EQ(lines[0]["reason"], "child_died");
    EXPECT_EQ(lines[1]["serial"], "P1");
    EXPECT_EQ(lines[1]["outcome"], "ok");
    EXPECT_THAT(folder.Cells16(), ElementsAre(0, 3));
}
TEST(CliStationJobs, JobsOutOfRangeAreUsageErrors) {
    CliFolder folder(Plates(1));
    for (const char* jobs : {"33", "-1", "two"}) {
        SCOPED_TRACE(jobs);
        const CliRun run = folder.Run({"station", "--jobs", jobs, "--no-record"});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr("--jobs"));
    }
    EXPECT_THAT(folder.Cells16(), ElementsAre(0));
}

#if !defined(_WIN32)
// An ending of the station while its children are at their plates reaches each of them: each
// closes its plate and reports, and the station ends with the ending's code, no process left.
TEST(CliStationJobs, AnEndingReachesEveryChildAndTheStationStopsWithItsCode) {
    const struct {
        int signal;
        int exitCode;
    } endings[] = {{SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.signal);
        CliFolder folder(Plates(8));
        const std::string log = folder.Path("station.log").string();
        BackgroundStation station(folder, {"station", "--jobs", "8", "--interval", "20",
                                           "--no-record", "--json-lines", "--log", log, "--trace",
                                           folder.Path("trace-{serial}.txt").string()});
        ChildProcess& program = *station.program;
        ASSERT_TRUE(program.Started()) << program.Failure();
        // Every child has its plate's trace open: all eight are under way.
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (size_t i = 1; i <= 8; ++i)
                    if (!std::filesystem::exists(folder.Path("trace-" + Serial(i) + ".txt")))
                        return false;
                return true;
            },
            program));
        EXPECT_EQ(ProgramsOf(folder).size(), 9u) << "the station and its eight children";
        kill(static_cast<pid_t>(program.Id()), ending.signal);
        ASSERT_TRUE(program.WaitForExit(In(std::chrono::minutes(1))));
        const std::string err = ReadBytes(station.err);
        ASSERT_EQ(program.Signal(), 0) << err;
        EXPECT_EQ(program.WaitForExit(In(std::chrono::seconds(0))), ending.exitCode) << err;
        EXPECT_THAT(ProgramsOf(folder), ElementsAre()) << "a child outlived the station";
        const std::string out = ReadBytes(station.out);
        CliFolder::ExpectLinesSchemaValid(out);
        const std::vector<Json> lines = JsonLines(out);
        ASSERT_EQ(lines.size(), 9u) << out;
        size_t interrupted = 0;
        for (size_t i = 0; i < 8; ++i) {
            EXPECT_THAT(lines[i]["outcome"].get<std::string>(), AnyOf("interrupted", "ok"))
                << lines[i].dump();
            if (lines[i]["outcome"] == "interrupted") {
                ++interrupted;
                EXPECT_EQ(lines[i]["exit_code"], ending.exitCode) << "the station's own ending";
            }
        }
        EXPECT_GT(interrupted, 0u) << "the ending did not reach the children";
        EXPECT_EQ(lines.back()["exit_code"], ending.exitCode);
        EXPECT_EQ(LogLinesOf(log, "plate").size(), 8u);
        ASSERT_EQ(LogLinesOf(log, "stop").size(), 1u);
        EXPECT_EQ(LogLinesOf(log, "stop")[0]["exit_code"], ending.exitCode);
        // Nothing holds a plate any more: each opens here now.
        std::string why;
        const auto library = D2xxLibrary::Load(folder.Folder(), /*searchSystemPath=*/false, &why);
        ASSERT_NE(library, nullptr) << why;
        for (int index = 0; index < 8; ++index) {
            FtHandle handle = nullptr;
            EXPECT_EQ(library->Open(index, &handle), FT_OK) << index;
            EXPECT_EQ(library->Close(handle), FT_OK);
        }
    }
}

#else
TEST(CliStationJobs, AnEndingReachesEveryChildAndTheStationStopsWithItsCode) {
    GTEST_SKIP() << "the station's ending is Ctrl+C, Ctrl-Break or a console's close here; a test "
                    "cannot send one to it without a console it shares, which wine does not "
                    "give a process under ctest (error 6). PlateJobsTest passes an ending to "
                    "children where the system lets it.";
}
#endif

} // namespace
} // namespace reflash::test
