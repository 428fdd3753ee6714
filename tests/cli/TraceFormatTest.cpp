// The wire trace's header, its folded runs of identical calls and its last line, on the virtual
// clock over a virtual bus; and reflash-cli's own trace of a reset.
#include "CliProcess.h"
#include "cli/PlateRunner.h"
#include "platform/ForwardingD2xx.h"
#include "platform/TracingD2xx.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// The bus, but for a queue that holds what the test says.
class ScriptedQueue final : public ForwardingD2xx {
public:
    using ForwardingD2xx::ForwardingD2xx;
    // Sets the count only together with FT_OK; on another status the caller's variable keeps its
    // old value. Calls other than this one go on to the bus unchanged.
    FtStatus GetQueueStatus(FtHandle, uint32_t* rxBytes) override {
        if (status == FT_OK)
            *rxBytes = queued;
        return status;
    }
    uint32_t queued = 0;
    FtStatus status = FT_OK;
};

class TraceFormatTest : public ::testing::Test {
protected:
    TraceFormatTest() : bus(clock), scripted(bus) {
        AttachVirtualBridgePlate(bus, {});
        AttachVirtualBridgePlate(bus, {});
    }

    std::unique_ptr<TracingD2xx> Create(D2xx& inner, uint64_t limit = TracingD2xx::kDefaultLimit,
                                        TraceFile file = TraceFile::Replace) {
        TraceClock times;
        times.micros = [this] {
            return std::chrono::duration_cast<std::chrono::microseconds>(clock.Now()).count();
        };
        // 2026-12-24 11:35:56.789 UTC: the header gives whole seconds.
        times.utc = [] {
            using namespace std::chrono;
            return system_clock::time_point(sys_days(2026y / 12 / 24) + 11h + 35min + 56s + 789ms);
        };
        origin = clock.Now();
        std::string error;
        auto trace = TracingD2xx::Create(inner, path, error, limit, times, file);
        EXPECT_TRUE(trace) << error;
        return trace;
    }
    std::vector<std::string> Traced() const { return Lines(ReadBytes(path)); }
    // Moves the virtual clock to `micros` since the trace was created.
    void At(int64_t micros) { clock.AdvanceTo(origin + std::chrono::microseconds(micros)); }

    VirtualClock clock;
    VirtualBridgeBus bus;
    ScriptedQueue scripted;
    VirtualDuration origin{};
    TempFolder folder;
    const std::string path = (folder / "trace.txt").string();
};

// Values must stay one word or one quoted text on a line, so awkward bytes become \xNN: a quote is
// \x22, a backslash \x5c, and each byte of é its own escape. The program's name stands without
// quotes, so there a blank is escaped too, as \x20.
TEST_F(TraceFormatTest, TheHeaderSaysWhatWroteTheTraceAndWhatItTalkedTo) {
    const struct {
        TraceHeader header;
        std::vector<std::string> lines;
    } cases[] = {
        {{"reflash-cli",
          "1.0.0",
          {"reset", "--trace", "my trace.txt", "say \"hi\"\\", "caf\xc3\xa9", ""},
          "/opt/reflash/libftd2xx.so",
          "maker",
          "1.4.27"},
         {"# program reflash-cli 1.0.0",
          "# arguments \"reset\" \"--trace\" \"my trace.txt\" \"say \\x22hi\\x22\\x5c\" "
          "\"caf\\xc3\\xa9\" \"\"",
          "# started 2026-12-24T11:35:56Z",
          "# library \"/opt/reflash/libftd2xx.so\" kind=maker version=1.4.27",
          "1500 FT_ListDevices flags=0x80000000 -> 0 count=2"}},
        // No arguments, a version not known, and words that need their blanks escaped.
        {{"reflash cli", "", {}, "libftdi1", "libftdi1", ""},
         {"# program reflash\\x20cli", "# arguments", "# started 2026-12-24T11:35:56Z",
          "# library \"libftdi1\" kind=libftdi1",
          "1500 FT_ListDevices flags=0x80000000 -> 0 count=2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        auto trace = Create(bus);
        At(1000);
        EXPECT_TRUE(trace->WriteHeader(c.header));
        EXPECT_FALSE(trace->WriteHeader(c.header)) << "a second header";
        // The expected line says 1500 and not 500: times count from the creation of the trace, not
        // from the header at 1000.
        At(1500);
        uint32_t count = 0;
        trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
        // The call is still held at this point; destroying the trace writes it out, and only then
        // is the file complete.
        trace.reset();
        EXPECT_THAT(Traced(), ElementsAreArray(c.lines));
    }
}

// A held call counts as the first one although the file is still empty. Were the header accepted
// now, it would no longer stand for the start of the trace.
TEST_F(TraceFormatTest, AHeaderAfterTheFirstCallIsNotWritten) {
    auto trace = Create(bus);
    uint32_t count = 0;
    trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY); // held, not written yet
    EXPECT_FALSE(trace->WriteHeader({"reflash-cli", "1.0.0", {}, "x", "virtual", ""}));
    trace.reset();
    EXPECT_THAT(Traced(), ElementsAre("0 FT_ListDevices flags=0x80000000 -> 0 count=2"));
}

// A run ends as soon as the call, the handle, an argument, the status or a result differs, and the
// test changes them one after another. Calls at 100, 200 and 350 fold into "100..350 ... x3"; a
// call that stays alone has neither span nor count.
TEST_F(TraceFormatTest, IdenticalCallsInARowAreOneLineWithTheirCountAndTimeSpan) {
    auto trace = Create(scripted);
    FtHandle first = nullptr, second = nullptr;
    // Opened on the bus directly, so no FT_Open line gets into the trace.
    ASSERT_EQ(bus.Open(0, &first), FT_OK);
    ASSERT_EQ(bus.Open(1, &second), FT_OK);
    uint32_t rx = 0;
    for (const int64_t t : {100, 200, 350}) {
        At(t);
        trace->GetQueueStatus(first, &rx);
    }
    At(400);
    scripted.queued = 3; // another result
    trace->GetQueueStatus(first, &rx);
    scripted.status = FT_IO_ERROR; // another status
    for (const int64_t t : {500, 600}) {
        At(t);
        trace->GetQueueStatus(first, &rx);
    }
    At(700);
    trace->GetQueueStatus(second, &rx); // another handle
    for (const int64_t t : {800, 900}) {
        At(t);
        trace->Purge(second, FT_PURGE_RX); // another call
    }
    At(1000);
    trace->Purge(second, FT_PURGE_TX); // another argument
    At(1100);
    trace->Finish(0);

    EXPECT_THAT(Traced(), ElementsAre("100..350 FT_GetQueueStatus handle=0x1000 -> 0 rx_bytes=0 x3",
                                      "400 FT_GetQueueStatus handle=0x1000 -> 0 rx_bytes=3",
                                      "500..600 FT_GetQueueStatus handle=0x1000 -> 4 x2",
                                      "700 FT_GetQueueStatus handle=0x1010 -> 4",
                                      "800..900 FT_Purge handle=0x1010 mask=1 -> 0 x2",
                                      "1000 FT_Purge handle=0x1010 mask=2 -> 0", "1100 exit 0"));
}

// What a crash would lose: the line held, and nothing else.
TEST_F(TraceFormatTest, OnlyTheLineOfTheRunInProgressIsHeldBack) {
    auto trace = Create(bus);
    FtHandle handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);
    uint32_t rx = 0;
    At(10);
    trace->GetQueueStatus(handle, &rx);
    // One call was made, but its line may still grow into a run, so nothing is in the file yet.
    EXPECT_THAT(Traced(), ElementsAre());
    At(20);
    trace->GetQueueStatus(handle, &rx);
    At(30);
    // A different call ends the run: the line for 10..20 is written, and the Purge is now the one
    // held.
    trace->Purge(handle, FT_PURGE_RX);
    EXPECT_THAT(Traced(), ElementsAre("10..20 FT_GetQueueStatus handle=0x1000 -> 0 rx_bytes=0 x2"));
    // A raise may end the program: its line is written at once, after the one held.
    bus.RaiseNext(0, VirtualBridgeCall::Close);
    At(40);
    // The exception has to reach the caller; the trace notes it and does not swallow it.
    EXPECT_ANY_THROW(trace->Close(handle));
    EXPECT_THAT(Traced(), ElementsAre("10..20 FT_GetQueueStatus handle=0x1000 -> 0 rx_bytes=0 x2",
                                      "30 FT_Purge handle=0x1000 mask=1 -> 0",
                                      "40 FT_Close handle=0x1000 -> raised"));
    // The trace goes on after a raise, and the new call is held again until the trace is
    // destroyed.
    At(50);
    trace->GetQueueStatus(handle, &rx);
    trace.reset();
    EXPECT_EQ(Traced().back(), "50 FT_GetQueueStatus handle=0x1000 -> 0 rx_bytes=0");
}

TEST_F(TraceFormatTest, FinishWritesTheHeldRunThenTheExitCodeAsTheLastLine) {
    auto trace = Create(bus);
    uint32_t count = 0;
    At(5);
    trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    At(7);
    trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    At(9);
    trace->Finish(130);
    At(11);
    // After Finish the trace still hands calls to the bus and returns their results but writes
    // nothing more. The second Finish adds no line either, so the first exit code, 130, stands.
    EXPECT_EQ(trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK) << "passed on";
    EXPECT_EQ(count, 2u);
    trace->Finish(0);
    trace.reset();
    EXPECT_THAT(Traced(),
                ElementsAre("5..7 FT_ListDevices flags=0x80000000 -> 0 count=2 x2", "9 exit 130"));
}

// The queue's count switches between 0 and 1 after every five calls, so each group folds into one
// line of its own. At over 50 bytes a line, 200 of them go far past the 2048 allowed.
TEST_F(TraceFormatTest, TheHeaderAndTheFoldedRunsCountAgainstTheLimit) {
    constexpr uint64_t kLimit = 2048;
    auto trace = Create(scripted, kLimit);
    ASSERT_TRUE(trace->WriteHeader({"reflash-cli", "1.0.0", {"reset"}, "virtual", "virtual", ""}));
    FtHandle handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);
    uint32_t rx = 0;
    for (int run = 0; run < 200; ++run) {
        scripted.queued = run % 2;
        for (int i = 0; i < 5; ++i) {
            clock.Advance(1us);
            trace->GetQueueStatus(handle, &rx);
        }
    }
    trace->Finish(0);
    EXPECT_TRUE(trace->Stopped());
    const std::string text = ReadBytes(path);
    // The trace's own count has to agree with the file, header and stop note included.
    EXPECT_EQ(trace->Written(), text.size());
    EXPECT_LE(text.size(), kLimit);
    // Guards the other side: the trace must use its room and not stop long before the limit.
    EXPECT_GT(text.size(), kLimit - 200);
    const auto lines = Lines(text);
    ASSERT_GT(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "# program reflash-cli 1.0.0");
    EXPECT_THAT(lines.back(), ::testing::EndsWith(" trace stopped: 2048 bytes reached"));
    // The line before the stop note is a whole run, so the limit falls between lines and cuts none
    // in half. Finish(0) came after the stop and left no exit line.
    EXPECT_THAT(lines[lines.size() - 2], ::testing::EndsWith(" x5"));
}

// The reader thread looks at the queue and reads while the window's thread writes frames.
TEST_F(TraceFormatTest, CallsFromTwoThreadsAreEachTracedOnce) {
    auto trace = Create(bus);
    FtHandle handle = nullptr;
    ASSERT_EQ(bus.Open(0, &handle), FT_OK);
    constexpr int kCalls = 2000;
    std::thread reader([&] {
        for (int i = 0; i < kCalls; ++i) {
            uint32_t rx = 0, got = 0;
            uint8_t byte = 0;
            trace->GetQueueStatus(handle, &rx);
            trace->Read(handle, &byte, 1, &got);
        }
    });
    // The clock moves while the other thread is calling, so the lines get differing times and
    // their order can be checked.
    for (int i = 0; i < kCalls; ++i) {
        clock.Advance(1us);
        uint32_t count = 0;
        trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    }
    // The reader uses the trace, so it has to be done before the trace is destroyed.
    reader.join();
    trace.reset();
    std::map<std::string, uint64_t> calls;
    int64_t last = 0;
    for (const std::string& line : Lines(ReadBytes(path))) {
        const size_t blank = line.find(' ');
        const std::string times = line.substr(0, blank);
        const size_t dots = times.find("..");
        const std::string call = line.substr(blank + 1, line.find(' ', blank + 1) - blank - 1);
        // ".." marks a folded run, whose count follows the last " x"; a line without it is one
        // call. "5..7 FT_ListDevices ... x2" thus adds 2 to FT_ListDevices.
        calls[call] +=
            dots == std::string::npos ? 1 : std::stoull(line.substr(line.rfind(" x") + 2));
        // stoll stops at the first dot, so "5..7" gives 5, the start of the run. It must not lie
        // before the end of the line above it.
        EXPECT_GE(std::stoll(times), last) << line;
        last = std::stoll(dots == std::string::npos ? times : times.substr(dots + 2));
    }
    // The map is sorted by name, which sets the order here. A total other than kCalls would mean a
    // call lost or counted twice between the threads.
    EXPECT_THAT(calls,
                ElementsAre(std::pair<const std::string, uint64_t>("FT_GetQueueStatus", kCalls),
                            std::pair<const std::string, uint64_t>("FT_ListDevices", kCalls),
                            std::pair<const std::string, uint64_t>("FT_Read", kCalls)));
}

// A reset on a plate that answers after a while: the waits that look at the queue again and
// again are lines of their own, and no line is the same call as the one before it.
TEST(CliTraceFolding, AResetsWaitsAreFoldedIntoRuns) {
    CliFolder folder("[plate]\neeprom.0x10 = 55\n");
    const CliRun run = folder.Run({"reset", "--trace", folder.Path("t.txt").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(ReadBytes(folder.Path("t.txt")));
    size_t runs = 0;
    std::string previous;
    for (const std::string& line : lines) {
        // Cuts off the time. Header lines have "#" in its place and go through the same steps.
        const size_t blank = line.find(' ');
        std::string call = line.substr(blank + 1);
        if (line.substr(0, blank).find("..") != std::string::npos) {
            ++runs;
            // Drops the count, so that a run can be compared with its neighbour; two equal calls
            // side by side would mean that folding missed one.
            call.resize(call.rfind(" x"));
        }
        EXPECT_NE(call, previous) << line;
        previous = call;
    }
    // Without a single run the comparison above could pass with nothing ever folded.
    EXPECT_GT(runs, 0u);
    EXPECT_LT(lines.size(), 200u);
}

// A trace that comes back to its file continues it: each run after a "# new run" line, on a line
// of its own even when the last run was cut short; a trace of one program run empties it.
TEST_F(TraceFormatTest, AnAppendedTraceFollowsTheRunsBeforeIt) {
    const TraceHeader header{"reflash-cli", "1.0.0", {}, "x", "virtual", ""};
    const auto run = [&](TraceFile file, int exitCode) {
        auto trace = Create(bus, TracingD2xx::kDefaultLimit, file);
        EXPECT_TRUE(trace->WriteHeader(header));
        uint32_t count = 0;
        trace->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
        trace->Finish(exitCode);
    };
    const std::vector<std::string> first = {"# program reflash-cli 1.0.0",
                                            "# arguments",
                                            "# started 2026-12-24T11:35:56Z",
                                            "# library \"x\" kind=virtual",
                                            "0 FT_ListDevices flags=0x80000000 -> 0 count=2",
                                            "0 exit 0"};
    std::vector<std::string> both = first;
    both.push_back("# new run");
    both.insert(both.end(), first.begin(), first.end());
    both.back() = "0 exit 5";

    run(TraceFile::Append, 0); // a file that is not there yet: no separator
    EXPECT_THAT(Traced(), ElementsAreArray(first));
    run(TraceFile::Append, 5);
    EXPECT_THAT(Traced(), ElementsAreArray(both));
    run(TraceFile::Replace, 0);
    EXPECT_THAT(Traced(), ElementsAreArray(first));

    WriteBytes(path, "12 FT_Wri"); // a crash in the middle of a line
    run(TraceFile::Append, 0);
    std::vector<std::string> torn = {"12 FT_Wri", "# new run"};
    torn.insert(torn.end(), first.begin(), first.end());
    EXPECT_THAT(Traced(), ElementsAreArray(torn));
}

// The limit is the file's: what runs before left counts, and a full file takes no more.
TEST_F(TraceFormatTest, AnAppendedTraceStopsAtTheLimitOfTheWholeFile) {
    constexpr uint64_t kLimit = 1024;
    WriteBytes(path, std::string(kLimit - 150, 'x') + "\n");
    {
        auto trace = Create(bus, kLimit, TraceFile::Append);
        FtHandle handle = nullptr;
        for (int i = 1; i <= 20; ++i)
            trace->Open(i, &handle);
        EXPECT_TRUE(trace->Stopped());
        EXPECT_LT(trace->Written(), 150u);
    }
    const std::string full = ReadBytes(path);
    EXPECT_LE(full.size(), kLimit);
    EXPECT_EQ(Traced().back(), "0 trace stopped: 1024 bytes reached");
    Create(bus, kLimit, TraceFile::Append)->Finish(0);
    EXPECT_EQ(ReadBytes(path), full);
}

// The name a plate's serial gives its trace file: never a path of its own, never a device, and
// two serials never share one.
TEST(CliTraceFileName, APlatesSerialIsAFileNameOfItsOwn) {
    const struct Case {
        std::string serial;
        std::string name;
    } cases[] = {
        {"VBP00001", "VBP00001"},
        {"K55-A.1", "K55-A.1"},
        {"", "_blank"},
        {"A B", "A_20B"},
        {"A_B", "A_5FB"},
        {"A_20B", "A_5F20B"},
        {"_blank", "_5Fblank"},
        {".", "_2E"},
        {"..", "_2E_2E"},
        {".hidden", "_2Ehidden"},
        {"end.", "end_2E"},
        {"end ", "end_20"},
        {"../../etc/passwd", "_2E._2F.._2Fetc_2Fpasswd"},
        {"C:\\x", "C_3A_5Cx"},
        {"a\\b/c", "a_5Cb_2Fc"},
        {"a\tb", "a_09b"},
        {"\xc3\xa9t\xe9", "_C3_A9t_E9"},
        {"NUL", "_4EUL"},
        {"con", "_63on"},
        {"Aux.txt", "_41ux.txt"},
        {"PRN.tar.gz", "_50RN.tar.gz"},
        {"COM1", "_43OM1"},
        {"lpt9.log", "_6Cpt9.log"},
        {"COM", "COM"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"CONIN$", "CONIN_24"},
        {"CONOUT$", "CONOUT_24"},
        {"NULL", "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(cli::TraceFileFor("traces/{serial}.txt", c.serial), "traces/" + c.name + ".txt");
    }
    // Every place of the pattern, and no serial at all for a pattern without one.
    EXPECT_EQ(cli::TraceFileFor("{serial}/{serial}", "/"), "_2F/_2F");
    EXPECT_EQ(cli::TraceFileFor("{serial}", "{serial}"), "_7Bserial_7D");
    EXPECT_EQ(cli::TraceFileFor("whole.txt", "../x"), "whole.txt");
}

TEST(CliTraceFileName, DistinctSerialsGiveDistinctSafeNames) {
    // Every serial of up to three characters over the characters that need care.
    const std::string alphabet = std::string("aA0._- /\\$N\x80\xe9") + '\0';
    std::vector<std::string> serials = {"",       "CON",  "con.txt", "NUL",   "Nul.",
                                        "COM1",   "LPT0", "CONIN$",  "AUX .", "_2F",
                                        "_blank", "PRN",  "prn.x.y", "com9"};
    std::vector<std::string> level = {""};
    for (int length = 1; length <= 3; ++length) {
        std::vector<std::string> next;
        for (const std::string& stem : level)
            for (char c : alphabet)
                next.push_back(stem + c);
        serials.insert(serials.end(), next.begin(), next.end());
        level = std::move(next);
    }
    const auto device = [](std::string name) {
        name = name.substr(0, name.find('.'));
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const char* reserved : {"CON", "PRN", "AUX", "NUL"})
            if (name == reserved)
                return true;
        return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
               std::isdigit(static_cast<unsigned char>(name[3]));
    };
    std::map<std::string, std::string> seen;
    for (const std::string& serial : serials) {
        const std::string name = cli::TraceFileFor("{serial}", serial);
        SCOPED_TRACE(serial + " -> " + name);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-._"),
                  std::string::npos)
            << "no '/', '\\', blank or byte from 0x80";
        EXPECT_NE(name.front(), '.');
        EXPECT_NE(name.back(), '.');
        EXPECT_FALSE(device(name));
        const auto [at, inserted] = seen.emplace(name, serial);
        EXPECT_TRUE(inserted) << "the name of \"" << at->second << "\" too";
    }
}

} // namespace
} // namespace reflash::test
