// Plates in parallel: a reflash-cli child per plate, on one drop-in plates file, and children
// that misbehave (child_double). Real processes: the waits are real but short, and no timing is
// asserted.
#include "cli/commands/PlateJobs.h"
#include "CliProcess.h"
#include "platform/D2xxLibrary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace reflash::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

#if defined(_WIN32)
constexpr const char* kDouble = "child_double.exe";
#else
constexpr const char* kDouble = "child_double";
#endif

std::string EightPlates() {
    std::string plates;
    for (int i = 1; i <= 8; ++i)
        plates += "[plate]\nserial = P" + std::to_string(i) + "\neeprom.0x10 = 00\n";
    return plates;
}

std::vector<std::string> EightSerials() {
    std::vector<std::string> serials;
    for (int i = 1; i <= 8; ++i)
        serials.push_back("P" + std::to_string(i));
    return serials;
}

void ExpectPlateResult(const Json& json) {
    static const test::JsonSchema schema(nlohmann::json::parse(test::kCliSchema));
    std::string faults;
    for (const std::string& fault : schema.Validate(json, "#/$defs/plate_result"))
        faults += fault + "\n";
    EXPECT_EQ(faults, "") << json.dump(2);
}

bool Gone(uint32_t id) {
#if defined(_WIN32)
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr)
        return true;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    return kill(static_cast<pid_t>(id), 0) != 0;
#endif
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

// Eight plates on one drop-in plates file, reset with value 5 and --verify, a trace per plate.
class PlateJobsTest : public ::testing::Test {
protected:
    PlateJobsTest() : folder_(EightPlates()) {
        reset_.request.value = 5;
        reset_.request.verify = true;
        common_.trace = (folder_.Path(".") / "trace-{serial}.txt").string();
        options_.program = folder_.Path(test::kCliName);
        options_.jobs = 8;
        options_.reset = reset_;
        options_.arguments = [this](const std::string& serial) {
            return ChildArguments(reset_, common_, serial);
        };
    }

    // The results by index, and the indices in the order they came.
    std::map<size_t, PlateResult> Run(const std::vector<std::string>& serials,
                                      PlateJobsEnd* end = nullptr) {
        std::map<size_t, PlateResult> results;
        const PlateJobsEnd ended =
            RunPlateJobs(serials, options_, [&](size_t index, PlateResult plate) {
                EXPECT_TRUE(results.emplace(index, std::move(plate)).second) << "twice: " << index;
            });
        if (end != nullptr)
            *end = ended;
        return results;
    }

    std::string Trace(const std::string& serial) const {
        return test::ReadBytes(folder_.Path("trace-" + serial + ".txt"));
    }

    test::CliFolder folder_;
    ResetOptions reset_;
    CommonOptions common_;
    PlateJobsOptions options_;
};

TEST_F(PlateJobsTest, EightChildrenAtOnceWriteEachPlateOnceAndReportInListOrderWhenAsked) {
    std::vector<size_t> inOrder;
    std::vector<PlateResult> results;
    InListOrder ordered([&](size_t index, PlateResult plate) {
        inOrder.push_back(index);
        results.push_back(std::move(plate));
    });
    std::set<uint32_t> processes;
    options_.started = [&](size_t, uint32_t id) { processes.insert(id); };
    const PlateJobsEnd end = RunPlateJobs(EightSerials(), options_, std::ref(ordered));

    EXPECT_EQ(end.started, 8u);
    EXPECT_FALSE(end.ended);
    EXPECT_EQ(processes.size(), 8u);
    EXPECT_EQ(inOrder, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    ASSERT_EQ(results.size(), 8u);
    for (size_t i = 0; i < results.size(); ++i) {
        const PlateResult& plate = results[i];
        const std::string serial = "P" + std::to_string(i + 1);
        SCOPED_TRACE(serial);
        EXPECT_EQ(plate.serial, serial);
        EXPECT_EQ(plate.outcome, Outcome::Ok) << plate.result.json.dump(2);
        EXPECT_EQ(plate.result.exitCode, 0);
        EXPECT_EQ(plate.result.json["read_back"], 5);
        EXPECT_EQ(plate.result.json["plate"]["serial"], serial);
        EXPECT_FALSE(plate.result.json.contains("bridge_library"));
        EXPECT_FALSE(plate.roadId.empty());
        ExpectPlateResult(plate.result.json);
        // One write frame of cell 16 in the plate's own trace: written once, by its own child.
        EXPECT_EQ(test::Count(Trace(serial), "bytes=0b 10 01 05 ff"), 1u) << Trace(serial);
    }
    EXPECT_EQ(folder_.Cells16(), std::vector<int>(8, 5));
    for (const uint32_t id : processes)
        EXPECT_TRUE(Gone(id)) << id;
}

TEST_F(PlateJobsTest, AChildKilledFromOutsideFailsItsPlateAloneAsDied) {
    options_.started = [&](size_t index, uint32_t id) {
        if (index == 2)
            KillFromOutside(id);
    };
    const auto results = Run(EightSerials());
    ASSERT_EQ(results.size(), 8u);
    for (const auto& [index, plate] : results) {
        SCOPED_TRACE(plate.serial);
        ExpectPlateResult(plate.result.json);
        if (index != 2) {
            EXPECT_EQ(plate.outcome, Outcome::Ok);
            continue;
        }
        EXPECT_EQ(plate.outcome, Outcome::Failed);
        EXPECT_EQ(plate.result.exitCode, exit_code::kUnexpected);
        EXPECT_EQ(ReasonOf(plate.result), "child_died");
        EXPECT_THAT(plate.result.error, HasSubstr("plate P3"));
        EXPECT_EQ(plate.result.json["serial"], "P3");
    }
    std::vector<int> cells(8, 5);
    cells[2] = 0;
    EXPECT_EQ(folder_.Cells16(), cells);
}

TEST_F(PlateJobsTest, AnEndingReachesEveryChildWhichClosesItsPlateAndNoFurtherChildStarts) {
#if defined(_WIN32)
    // Ctrl-Break travels through the console the children share with this process: one of its
    // own when the test runs without one (under ctest). Wine does not always carry it then.
    AllocConsole(); // refused when it has one
    {
        ChildProgramOptions probe;
        probe.arguments = {"hang"};
        std::string failure;
        const auto child = ChildProgram::Start(test::TestProgramFolder() / kDouble, probe, failure);
        ASSERT_NE(child, nullptr) << failure;
        if (!child->Signal(ChildEnding::Interrupt))
            GTEST_SKIP() << "the system does not send Ctrl-Break here (error " << GetLastError()
                         << ")";
    }
#endif
    std::atomic<bool> ending{false};
    options_.jobs = 4;
    options_.ending = &ending;
    options_.endingExitCode = [] { return 128 + 15; };
    std::vector<uint32_t> processes;
    std::thread later;
    options_.started = [&](size_t, uint32_t id) {
        processes.push_back(id);
        if (processes.size() < 4)
            return;
#if defined(_WIN32)
        // A console event cannot wait for the child's handler as a blocked signal does: it
        // comes once the fourth child is well into its road (which takes over a second).
        later = std::thread([&] {
            std::this_thread::sleep_for(1s);
            ending.store(true);
        });
#else
        // The fourth child is passed the ending at once: before it has its handlers, even.
        ending.store(true);
#endif
    };
    PlateJobsEnd end;
    const auto results = Run(EightSerials(), &end);
    if (later.joinable())
        later.join();
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.started, 4u);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& [index, plate] : results) {
        SCOPED_TRACE(plate.serial);
        EXPECT_LT(index, 4u);
        ExpectPlateResult(plate.result.json);
        // The fourth was in its road at most; one that had finished it before the ending
        // reports it; none died.
        if (index == 3) {
            EXPECT_EQ(plate.outcome, Outcome::Interrupted);
        }
        EXPECT_THAT(plate.outcome, ::testing::AnyOf(Outcome::Interrupted, Outcome::Ok))
            << plate.result.json.dump(2);
        if (plate.outcome == Outcome::Interrupted) {
#if !defined(_WIN32)
            EXPECT_EQ(plate.result.exitCode, 128 + 15) << "the parent's own ending";
#endif
            EXPECT_EQ(ReasonOf(plate.result), "interrupted");
        }
    }
    for (const uint32_t id : processes)
        EXPECT_TRUE(Gone(id)) << id;
    // Nothing holds a plate any more: each opens here now.
    std::string why;
    const auto library = D2xxLibrary::Load(folder_.Folder(), /*searchSystemPath=*/false, &why);
    ASSERT_NE(library, nullptr) << why;
    for (int index = 0; index < 8; ++index) {
        FtHandle handle = nullptr;
        EXPECT_EQ(library->Open(index, &handle), FT_OK) << index;
        EXPECT_EQ(library->Close(handle), FT_OK);
    }
}

// Children that do not end as reflash-cli does: child_double stands in for the program.
TEST(PlateJobsMisbehavingTest, AChildWithoutAWholeResultDiedAndOneThatHangsIsKilledAtItsDeadline) {
    const Json written = {
        {"command", "reset"},
        {"value", 3},
        {"serial", "GOOD"},
        {"verify", false},
        {"dry_run", false},
        {"exit_code", 6},
        {"error", "refused"},
        {"attempts", Json::array({{{"exit_code", 6}, {"ret_code", -4}, {"error", "refused"}}})},
        {"bridge_library", {{"path", "x"}}},
        {"outcome", "failed"},
        {"reason", "write_refused"}};
    struct Case {
        std::string serial;
        std::vector<std::string> arguments;
        int exitCode;
        const char* reason;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"GOOD", {"print", written.dump(), "6"}, 6, "write_refused", "refused"},
        {"NOTJSON", {"print", "not json", "0"}, 1, "child_died", "exited with 0"},
        {"OTHERCODE", {"print", written.dump(), "0"}, 1, "child_died", "(it said: said)"},
        {"NOTRESET",
         {"print", "{\"command\": \"list\", \"exit_code\": 0}", "0"},
         1,
         "child_died",
         "without writing its result"},
#if !defined(_WIN32)
        {"KILLED", {"die"}, 1, "child_died", "ended by signal 9"},
#else
        {"KILLED", {"die"}, 1, "child_died", "exited with 139"},
#endif
        {"HUNG", {"hang"}, 9, "timeout", "hung past its deadline"},
    };
    PlateJobsOptions options;
    options.program = test::TestProgramFolder() / kDouble;
    options.jobs = 3;
    options.timeoutSeconds = 1;
    options.grace = 100ms;
    std::vector<std::string> serials;
    std::map<std::string, std::vector<std::string>> arguments;
    for (const Case& c : cases) {
        serials.push_back(c.serial);
        arguments[c.serial] = c.arguments;
    }
    options.arguments = [&](const std::string& serial) { return arguments[serial]; };
    std::map<size_t, PlateResult> results;
    RunPlateJobs(serials, options, [&](size_t index, PlateResult plate) {
        results.emplace(index, std::move(plate));
    });
    ASSERT_EQ(results.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const PlateResult& plate = results.at(i);
        SCOPED_TRACE(cases[i].serial);
        EXPECT_EQ(plate.serial, cases[i].serial);
        EXPECT_EQ(plate.result.exitCode, cases[i].exitCode);
        EXPECT_EQ(ReasonOf(plate.result), cases[i].reason);
        EXPECT_EQ(plate.outcome, Outcome::Failed);
        EXPECT_THAT(plate.result.error, HasSubstr(cases[i].error));
        ExpectPlateResult(plate.result.json);
    }

    // A program that cannot be started fails each plate, and the run goes on to the next.
    options.program = test::TestProgramFolder() / "absent";
    results.clear();
    RunPlateJobs({"A", "B"}, options, [&](size_t index, PlateResult plate) {
        results.emplace(index, std::move(plate));
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(ReasonOf(results.at(1).result), "child_died");
    EXPECT_THAT(results.at(1).result.error, HasSubstr("could not be started"));
}

TEST(PlateJobsOrderTest, ResultsThatEndOutOfOrderArePassedOnInListOrderAsSoonAsTheyCan) {
    std::vector<std::pair<size_t, std::string>> passed;
    InListOrder ordered(
        [&](size_t index, PlateResult plate) { passed.emplace_back(index, plate.serial); });
    std::vector<std::vector<std::pair<size_t, std::string>>> after;
    for (const size_t index : {2u, 0u, 3u, 1u}) {
        PlateResult plate;
        plate.serial = "P" + std::to_string(index);
        ordered(index, std::move(plate));
        after.push_back(passed);
    }
    using Passed = std::vector<std::pair<size_t, std::string>>;
    EXPECT_EQ(after[0], Passed{});
    EXPECT_EQ(after[1], (Passed{{0, "P0"}}));
    EXPECT_EQ(after[2], (Passed{{0, "P0"}}));
    EXPECT_EQ(after[3], (Passed{{0, "P0"}, {1, "P1"}, {2, "P2"}, {3, "P3"}}));
}

TEST(PlateJobsArgumentsTest, AChildIsAskedWhatTheParentWasAskedForItsOwnPlate) {
    ResetOptions reset;
    reset.request.value = 7;
    reset.request.verify = true;
    CommonOptions common;
    common.retries = 2;
    common.timeoutSeconds = 30;
    common.trace = "t-{serial}.log";
    common.hardwareOnly = true;
    common.backend = "maker";
    EXPECT_EQ(
        ChildArguments(reset, common, "S\xe9"),
        (std::vector<std::string>{"reset", "--serial", "S\xc3\xa9", "--json", "--value", "7",
                                  "--verify", "--retries", "2", "--timeout", "30", "--trace",
                                  "t-{serial}.log", "--hardware-only", "--backend", "maker"}));
    // A trace of the whole run is the parent's; the defaults add nothing.
    common = CommonOptions{};
    common.trace = "whole.log";
    EXPECT_EQ(ChildArguments(ResetOptions{}, common, "P1"),
              (std::vector<std::string>{"reset", "--serial", "P1", "--json", "--value", "3"}));
}

} // namespace
} // namespace reflash::cli
