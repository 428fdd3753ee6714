// reflash-cli end to end: the program run as a process of its own on the drop-in library, its
// exit codes, output and trace as a script sees them.
#include "CliProcess.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace reflash::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Two plates of their own serials on one bus.
constexpr const char* kTwoPlates = "[plate]\nserial = K55A0001\neeprom.0x10 = 55\n"
                                   "[plate]\nserial = K55B0002\neeprom.0x10 = 66\n";

// Handles that a successful FT_Open gave and no successful FT_Close took back.
std::vector<std::string> HandlesLeftOpen(const std::string& trace) {
    std::map<std::string, int> open;
    for (const std::string& call : TraceCalls(trace)) {
        const size_t at = call.find("handle=");
        if (at == std::string::npos)
            continue;
        const std::string handle = call.substr(at, call.find(' ', at) - at);
        if (call.rfind("FT_Open ", 0) == 0 && call.find("-> 0 ") != std::string::npos)
            ++open[handle];
        else if (call.rfind("FT_Close ", 0) == 0 && call.find("-> 0") != std::string::npos)
            --open[handle];
    }
    std::vector<std::string> left;
    for (const auto& [handle, count] : open)
        if (count != 0)
            left.push_back(handle);
    return left;
}

TEST(CliEndToEnd, EachOutcomeHasItsExitCode) {
    const struct Case {
        const char* what;
        std::string plates;
        std::vector<std::string> arguments;
        int exitCode;
        const char* error; // part of the reason on standard error
        int cell16;        // afterwards
    } cases[] = {
        {"done", "[plate]\n", {"reset", "--value", "7"}, 0, "", 7},
        {"no plate", "# nothing plugged in\n", {"reset"}, 3, "no plate of card type 88", -1},
        {"a plate of card type 89 only",
         "[plate]\ncard_type = 89\n",
         {"reset"},
         3,
         "no plate of card type 88",
         0},
        // Identification reads the matrix-size record at 0; the plate never answers it.
        {"not identified",
         "[plate]\nfault = silent cmd=10 at=0\n",
         {"reset"},
         4,
         "did not identify itself",
         0},
        // The search reads the identity block; the command's own read gets no answer.
        {"identity block unreadable",
         "[plate]\nfault = silent cmd=10 at=8 skip=1\n",
         {"reset"},
         5,
         "identity block could not be read",
         0},
        {"write refused",
         "[plate]\nfault = status cmd=11 bytes=05\n",
         {"reset"},
         6,
         "refused the write",
         0},
        {"write not kept, read back",
         "[plate]\nfault = forget cmd=11 at=16\n",
         {"reset", "--verify"},
         7,
         "reads back 0, not 3",
         0},
        {"value out of range", "[plate]\n", {"reset", "--value", "11"}, 2, "--value", 0},
        {"no command", "[plate]\n", {}, 2, "", 0},
        {"an unknown command", "[plate]\n", {"erase"}, 2, "subcommand", 0},
        {"read past the EEPROM",
         "[plate]\n",
         {"read", "--address", "250", "--count", "10"},
         2,
         "past the end",
         0},
        {"read without a count", "[plate]\n", {"read", "--address", "8"}, 2, "--count", 0},
        {"read: the bytes do not answer",
         "[plate]\nfault = silent cmd=10 at=16\n",
         {"read", "--address", "16", "--count", "4"},
         5,
         "EEPROM bytes could not be read",
         0},
        // 13 bytes are the whole answer to an 11-byte read, not an 8-byte answer behind three.
        {"read of 11 bytes", "[plate]\n", {"read", "--address", "0", "--count", "11"}, 0, "", 0},
        {"read: not identified",
         "[plate]\nfault = silent cmd=10 at=0\n",
         {"read", "--address", "16", "--count", "4"},
         4,
         "did not identify itself",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliFolder folder(c.plates);
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.error));
        if (c.cell16 >= 0) {
            EXPECT_THAT(folder.Cells16(), ElementsAre(c.cell16));
        }
        if (c.exitCode != 0) {
            EXPECT_EQ(run.out, "") << "a failure prints no result";
        }
    }
}

TEST(CliEndToEnd, WithoutABridgeLibraryTheExitCodeIs8) {
    CliFolder folder("[plate]\n", true, /*withLibrary=*/false);
    // The maker's library only: on Linux the window would go on with libftdi1.
    const CliRun run = folder.Run({"--backend", "maker", "reset"});
    EXPECT_EQ(run.exitCode, 8) << run.err;
    EXPECT_THAT(run.err, HasSubstr("no bridge library could be loaded"));
}

TEST(CliEndToEnd, VerifyPassesOnAPlateThatKeepsTheWrite) {
    CliFolder folder("[plate]\neeprom.0x10 = 55\n");
    const CliRun run = folder.Run({"reset", "--value", "10", "--verify"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(folder.Cells16(), ElementsAre(10));
    EXPECT_EQ(run.out, "cell 16 = 10 written on plate VBP00001, verified\n");
    // Progress on standard error, as it happens and in order.
    EXPECT_THAT(run.err, HasSubstr("searching...\n"
                                   "found plate VBP00001, card 88, 48 x 48, firmware 1.20\n"
                                   "writing cell 16 = 10\n"
                                   "verified\n"));
}

TEST(CliEndToEnd, QuietLeavesOnlyTheResult) {
    CliFolder folder("[plate]\n");
    const CliRun run = folder.Run({"reset", "--quiet"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "cell 16 = 3 written on plate VBP00001\n");
}

TEST(CliEndToEnd, SerialTakesThatPlateAndAnUnknownSerialFindsNone) {
    CliFolder folder(kTwoPlates);
    CliRun run = folder.Run({"reset", "--serial", "K55B0002", "--value", "9", "--verify"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(folder.Cells16(), ElementsAre(0x55, 9));
    EXPECT_THAT(run.err, HasSubstr("found plate K55B0002"));

    run = folder.Run({"reset", "--serial", "K55C0003", "--value", "1"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_THAT(run.err, HasSubstr("no plate of card type 88 found with serial K55C0003"));
    EXPECT_THAT(folder.Cells16(), ElementsAre(0x55, 9));

    run = folder.Run({"read", "--serial", "K55B0002", "--address", "16", "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0010: 09\n");
}

TEST(CliEndToEnd, JsonDocumentsCarryTheirFields) {
    CliFolder folder(std::string(kTwoPlates) + "[plate]\nchip = 5\nserial = OTHER\n");

    CliRun run = folder.Run({"reset", "--json", "--value", "4", "--verify"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json reset = Json::parse(run.out);
    EXPECT_EQ(reset["command"], "reset");
    EXPECT_EQ(reset["exit_code"], 0);
    EXPECT_EQ(reset["ret_code"], 1);
    EXPECT_EQ(reset["value"], 4);
    EXPECT_EQ(reset["verify"], true);
    EXPECT_EQ(reset["read_back"], 4);
    EXPECT_EQ(reset["plate"]["serial"], "K55A0001");
    EXPECT_EQ(reset["plate"]["card_type"], 88);
    EXPECT_EQ(reset["plate"]["rows"], 48);
    EXPECT_EQ(reset["plate"]["firmware"], "1.20");
    EXPECT_EQ(reset["plate"]["fpga"], "2.3");
    EXPECT_FALSE(reset.contains("error"));

    run = folder.Run({"list", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json list = Json::parse(run.out);
    EXPECT_EQ(list["command"], "list");
    ASSERT_EQ(list["devices"].size(), 3u);
    const Json& second = list["devices"][1];
    EXPECT_EQ(second["index"], 1);
    EXPECT_EQ(second["chip"], "FT-X");
    EXPECT_EQ(second["usb_id"], "0403:6015");
    EXPECT_EQ(second["serial"], "K55B0002");
    EXPECT_EQ(second["plate"]["identified"], true);
    EXPECT_EQ(second["plate"]["columns"], 48);
    EXPECT_EQ(second["plate"]["identity"], Json({0, 1, 88, 0, 0, 1, 0, 1}));
    const Json& other = list["devices"][2];
    EXPECT_EQ(other["chip"], "FT232R");
    EXPECT_TRUE(other["plate"].is_null());

    run = folder.Run({"read", "--json", "--address", "8", "--count", "9"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Json read = Json::parse(run.out);
    EXPECT_EQ(read["bytes"], Json({0, 1, 88, 0, 0, 1, 0, 1, 4}));
    EXPECT_EQ(read["plate"]["serial"], "K55A0001");

    // A failure is a document too, with its exit code and reason.
    CliFolder none("# no plate\n");
    run = none.Run({"--json", "reset"});
    EXPECT_EQ(run.exitCode, 3);
    Json failed = Json::parse(run.out);
    EXPECT_EQ(failed["exit_code"], 3);
    EXPECT_EQ(failed["ret_code"], -3);
    EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("no plate"));

    run = none.Run({"--json", "reset", "--value", "12"});
    EXPECT_EQ(run.exitCode, 2);
    Json usage = Json::parse(run.out);
    EXPECT_EQ(usage["exit_code"], 2);
    EXPECT_TRUE(usage["command"].is_null());

    // A plate's texts are Windows-1252 bytes; the document carries them as UTF-8, and a
    // command-line value that is no text at all still gives a document.
    CliFolder accented("[plate]\ndescription = Caf\xe9 plate\n");
    run = accented.Run({"--json", "reset"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out)["plate"]["description"], "Caf\xc3\xa9 plate");
    run = accented.Run({"--json", "list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out)["devices"][0]["description"], "Caf\xc3\xa9 plate");
    run = accented.Run({"--json", "reset", "--value", "\xff"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(Json::parse(run.out)["exit_code"], 2);
}

TEST(CliEndToEnd, ListShowsEveryDeviceAndReadsOnly) {
    const std::string plates = std::string(kTwoPlates) + "[plate]\nchip = 5\nserial = OTHER\n";
    CliFolder folder(plates);
    CliRun run = folder.Run({"list", "--trace", folder.Path("list.trace").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "0  FT-X  0403:6015  K55A0001  Virtual bridge plate\n"
                       "   plate: card 88, 48 x 48, FPGA 2.3, firmware 1.20, identity 00 01 58 "
                       "00 00 01 00 01\n"
                       "1  FT-X  0403:6015  K55B0002  Virtual bridge plate\n"
                       "   plate: card 88, 48 x 48, FPGA 2.3, firmware 1.20, identity 00 01 58 "
                       "00 00 01 00 01\n"
                       "2  FT232R  0403:6001  OTHER  Virtual bridge plate\n");
    EXPECT_EQ(folder.Plates(), plates) << "list wrote to a plate";
    const std::string trace = ReadBytes(folder.Path("list.trace"));
    EXPECT_THAT(trace, Not(HasSubstr("bytes=0b "))) << "an EEPROM write frame was sent";
    EXPECT_THAT(HandlesLeftOpen(trace), ::testing::IsEmpty());

    CliFolder none("# no plate\n");
    run = none.Run({"list"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "no bridge device\n");

    // A plate that is found but never identifies itself is listed, and the command fails.
    CliFolder unidentified("[plate]\nfault = silent cmd=10 at=0\n");
    run = unidentified.Run({"list"});
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_THAT(run.out, HasSubstr("did not identify itself"));
    EXPECT_THAT(run.err, HasSubstr("no plate identified itself"));
}

TEST(CliEndToEnd, HelpAndVersion) {
    CliFolder folder("[plate]\n");
    CliRun run = folder.Run({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, std::string("reflash-cli ") + REFLASH_PROJECT_VERSION + "\n");
    run = folder.Run({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* part : {"reset", "list", "read", "--json", "--trace", "--quiet",
                             "130  interrupted", "7    read-back differs"})
        EXPECT_THAT(run.out, HasSubstr(part));
    run = folder.Run({"reset", "--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, HasSubstr("--verify"));
}

TEST(CliEndToEnd, ATraceFileThatCannotBeCreatedStopsTheCommandBeforeAnyCall) {
    // The drop-in reads its plates file at the first library call and complains of this one:
    // no complaint, no call.
    CliFolder folder("this line does not parse\n");
    const auto trace = folder.Path("no-such-folder") / "trace.txt";
    const CliRun run = folder.Run({"reset", "--trace", trace.string()});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.err, HasSubstr("cannot create the trace file"));
    EXPECT_THAT(run.err, HasSubstr("no-such-folder"));
    EXPECT_THAT(run.err, Not(HasSubstr("virtual plates")));
}

// A plate that answers at once: every answer is complete at the first look at the queue, so the
// library calls along the road do not depend on how fast this machine runs.
constexpr const char* kPromptPlate = "[plate]\n"
                                     "eeprom.0x10 = 55\n"
                                     "answer_delay = 0ms\n"
                                     "byte_time = 0ns\n";

TEST(CliEndToEnd, TheTraceOfResetFollowsTheRoadAndClosesEveryDevice) {
    CliFolder folder(kPromptPlate);
    const CliRun run = folder.Run({"reset", "--trace", folder.Path("t.txt").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string trace = ReadBytes(folder.Path("t.txt"));
    const auto calls = TraceCalls(trace);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "FT_ListDevices flags=0x80000000 -> 0 count=1");
    EXPECT_THAT(calls, ::testing::Contains(
                           "FT_Write handle=0x1010 count=5 bytes=0b 10 01 03 ff -> 0 written=5"));
    EXPECT_THAT(calls, ::testing::Contains(::testing::StartsWith(
                           "FT_Read handle=0x1010 count=3 -> 0 returned=3 bytes=0b 00 ff")));
    EXPECT_THAT(calls.back(), ::testing::StartsWith("FT_Close handle=0x1010 -> 0"));
    EXPECT_THAT(HandlesLeftOpen(trace), ::testing::IsEmpty());
    // A header says what wrote it and what it talked to; the last line gives the exit code.
    EXPECT_THAT(trace, ::testing::StartsWith("# program reflash-cli " REFLASH_PROJECT_VERSION "\n"
                                             "# arguments \"reset\" \"--trace\""));
    EXPECT_THAT(trace, HasSubstr("kind=virtual version=" REFLASH_PROJECT_VERSION "\n"));
    EXPECT_THAT(trace, ::testing::EndsWith(" exit 0\n"));
    // Each other line starts with its time in microseconds (a run: its first and last), never
    // going back.
    long long last = -1;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) == 0)
            continue;
        const std::string time = line.substr(0, line.find(' '));
        const long long first = std::stoll(time.substr(0, time.find("..")));
        const long long end = time.find("..") == std::string::npos
                                  ? first
                                  : std::stoll(time.substr(time.find("..") + 2));
        EXPECT_GE(first, last) << line;
        EXPECT_GE(end, first) << line;
        last = end;
    }
}

TEST(CliEndToEnd, CtrlCEndsTheRoadAtTheNextExchangeAndClosesThePlate) {
    const std::string prompt = kPromptPlate;
    const struct {
        std::string plates;
        const char* what;
    } cases[] = {
        // The search's identity read: the interrupt lands on StartPlate's first register read,
        // the device open and not yet identified.
        {prompt + "interrupt_at_frame = 1\n", "while the plate is started"},
        // The command's identity read: the write of cell 16 is never sent.
        {prompt + "interrupt_at_frame = 5\n", "before the write"},
        // A plate of another card type answers the search's first identity read; the interrupt
        // lands on the second, while the search holds the device open.
        {prompt + "card_type = 89\ninterrupt_at_frame = 1\n" + prompt, "during the search"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliFolder folder(c.plates);
        const CliRun run =
            folder.Run({"reset", "--json", "--trace", folder.Path("t.txt").string()});
        EXPECT_EQ(run.exitCode, 130) << run.err;
        EXPECT_THAT(run.err, HasSubstr("interrupted"));
        EXPECT_EQ(Json::parse(run.out)["exit_code"], 130);
        for (const int cell : folder.Cells16())
            EXPECT_EQ(cell, 0x55);
        const std::string trace = ReadBytes(folder.Path("t.txt"));
        EXPECT_THAT(trace, Not(HasSubstr("bytes=0b 10")));
        EXPECT_THAT(trace, Not(HasSubstr("FT_Open index=1"))) << "the search went on";
        EXPECT_THAT(HandlesLeftOpen(trace), ::testing::IsEmpty()) << trace;
        EXPECT_THAT(TraceCalls(trace).back(), ::testing::StartsWith("FT_Close")) << trace;
    }
}

} // namespace
} // namespace reflash::test
