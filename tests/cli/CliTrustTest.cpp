// reflash-cli as an unattended script sees it: exact inputs, every ending closes the plate,
// answers taken only when they are whole, the plate asked for or none, and what it talked to.
#include "CliProcess.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <thread>
#endif

namespace reflash::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Frames of the reset road, counted by the plate from 1: the search's identity read, the
// FPGA, firmware and matrix-size reads of the start, the command's identity read, the write,
// (with --verify the read-back,) the stop of the close.
constexpr int kWriteFrame = 6;

// Each row runs on a plate whose cell 16 starts at 0x55 and checks the exit code, the error text
// and that cell. A refused number has to end with exit code 2 before the write, so the cell stays
// 0x55. An accepted one lands as decimal: "007" gives 7, and "99999999999999999999" is refused by
// range rather than wrapped into it.
TEST(CliTrust, NumbersAreDecimalDigitsOnly) {
    const struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* error;
        // Cell 16 after the run. 0x55 is the seeded value and so means that nothing was written;
        // the two read rows expect it as well.
        int cell16;
    } cases[] = {
        {{"reset", "--value", "010"}, 0, "", 10}, // not octal 8
        {{"reset", "--value", "007"}, 0, "", 7},
        {{"reset", "--value", "0"}, 0, "", 0},
        {{"reset", "--value", "0x5"}, 2, "'0x5' is not a decimal number", 0x55},
        {{"reset", "--value", "+5"}, 2, "'+5' is not a decimal number", 0x55},
        {{"reset", "--value", " 5"}, 2, "' 5' is not a decimal number", 0x55},
        {{"reset", "--value", "5 "}, 2, "is not a decimal number", 0x55},
        {{"reset", "--value", "1e1"}, 2, "'1e1' is not a decimal number", 0x55},
        {{"reset", "--value", "-1"}, 2, "", 0x55},
        {{"reset", "--value", ""}, 2, "'' is not a decimal number", 0x55},
        {{"reset", "--value", "11"}, 2, "11 is not within 0 to 10", 0x55},
        {{"reset", "--value", "99999999999999999999"}, 2, "is not within 0 to 10", 0x55},
        {{"reset", "--retries", "0x1"}, 2, "is not a decimal number", 0x55},
        {{"reset", "--timeout", "0"}, 2, "0 is not within 1 to 86400", 0x55},
        {{"read", "--address", "0x10", "--count", "1"}, 2, "is not a decimal number", 0x55},
        {{"read", "--address", "16", "--count", "1e1"}, 2, "is not a decimal number", 0x55},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // The plate text gives cell values in hex without a prefix, so "55" here is the 0x55 of
        // the table. A folder per case keeps one case's write out of the next.
        CliFolder folder("[plate]\neeprom.0x10 = 55\n");
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.error));
        EXPECT_THAT(folder.Cells16(), ElementsAre(c.cell16));
    }

    // 010 bytes are ten bytes.
    CliFolder folder("[plate]\n");
    // Octal 010 would be a valid count too, so the exit code alone would not tell the readings
    // apart: ten bytes mean decimal, eight would mean octal.
    const CliRun run = folder.Run({"read", "--address", "16", "--count", "010", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out)["bytes"].size(), 10u);
}

TEST(CliTrust, NoOptionIsTakenForAValueAndFlagsTakeNone) {
    const struct Case {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"reset", "--trace", "--json"}, "--trace: its value is missing ('--json'"},
        {{"reset", "--trace=--json"}, "its value is missing"},
        {{"reset", "--trace", ""}, "the trace file's name is empty"},
        {{"reset", "--serial", "--verify"}, "--serial: its value is missing"},
        {{"read", "--address", "--count", "1"}, "--address"},
        {{"reset", "--verify=no"}, "--verify takes no value (given: --verify=no)"},
        {{"reset", "--verify=true"}, "--verify takes no value"},
        {{"--json=1", "reset"}, "--json takes no value"},
        {{"reset", "--dry-run=yes"}, "--dry-run takes no value"},
        {{"reset", "--dry-run", "--verify"}, "nothing to --verify"},
        {{"reset", "--serial", "VBP00001", "--serial", "VBP00001", "--verify"},
         "--serial VBP00001 is given twice: each plate is reset once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        CliFolder folder("[plate]\neeprom.0x10 = 55\n");
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.error));
        EXPECT_THAT(folder.Cells16(), ElementsAre(0x55));
        EXPECT_FALSE(std::filesystem::exists(folder.Path("--json")));
    }
}

// A shifted answer can still look like plausible cells, so a wrong frame must fail the command and
// not yield values. Reads and the dry run end with 5, while a failed read-back ends with 7,
// because by then the write has landed. The fault lines count in decimal: cmd=10 is the 0x0a that
// opens a read frame, and at=16 is cell 0x10.
TEST(CliTrust, AnswersCountOnlyWhenTheFrameEndFollowsTheBytesAskedFor) {
    const struct Case {
        const char* what;
        const char* fault;
        std::vector<std::string> arguments;
        int exitCode;
        const char* error;
        // In the verify row the cell ends as 10 although the command fails: a read-back that went
        // wrong does not undo the write.
        int cell16;
    } cases[] = {
        // A stray byte before the answer: 0a 0a 55 ff ff ff ff read as 0a 55 ff ff.
        {"read, a stray leading byte",
         "fault = leading cmd=10 at=16 count=1 bytes=0a",
         {"read", "--address", "16", "--count", "4"},
         5,
         "not framed as it must be",
         0x55},
        {"read, a byte too few",
         "fault = truncate cmd=10 at=16 count=5",
         {"read", "--address", "16", "--count", "4"},
         5,
         "could not be read",
         0x55},
        {"read, a stray trailing byte",
         "fault = trailing cmd=10 at=16 count=1 bytes=ff",
         {"read", "--address", "16", "--count", "4"},
         5,
         "not framed as it must be",
         0x55},
        {"dry run, a stray leading byte",
         "fault = leading cmd=10 at=16 count=1 bytes=0a",
         {"reset", "--dry-run"},
         5,
         "not framed as it must be",
         0x55},
        // The write lands; its read-back is misaligned.
        {"verify, a stray leading byte",
         "fault = leading cmd=10 at=16 count=1 bytes=0a",
         {"reset", "--value", "10", "--verify"},
         7,
         "could not be read back",
         10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault line joins the same plate section as the cell, so it acts on the plate that
        // holds the 0x55.
        CliFolder folder(std::string("[plate]\neeprom.0x10 = 55\n") + c.fault + "\n");
        const CliRun run = folder.Run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_THAT(run.err, HasSubstr(c.error));
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(folder.Cells16(), ElementsAre(c.cell16));
    }
}

// The second read starts at 1 and takes 255 bytes, so its last cell is 1 + 255 - 1 = 255. One past
// that is 256, which no longer fits a byte, so a range check done in 8 bits would go wrong on just
// this input.
TEST(CliTrust, ReadReachesBothEndsOfTheEeprom) {
    CliFolder folder("[plate]\neeprom.0xff = 7e\neeprom.0x01 = 01\n");
    CliRun run = folder.Run({"read", "--address", "255", "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "00ff: 7e\n");
    run = folder.Run({"read", "--address", "1", "--count", "255", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json bytes = Json::parse(run.out)["bytes"];
    // Ends the test on a wrong size, because front() and back() below need an array that is not
    // empty.
    ASSERT_EQ(bytes.size(), 255u);
    EXPECT_EQ(bytes.front(), 1);
    EXPECT_EQ(bytes.back(), 0x7e);
}

// A serial need not be unique, and with two matches the program must not pick one. The plate
// between the twins shows that the error gives positions on the bus, 0 and 2, and not a count
// among the matches.
TEST(CliTrust, TwoPlatesWithTheSerialAskedForAreBothNamedAndNeitherWritten) {
    CliFolder folder("[plate]\nserial = TWIN\ndescription = left\neeprom.0x10 = 55\n"
                     "[plate]\nserial = OTHER\neeprom.0x10 = 66\n"
                     "[plate]\nserial = TWIN\ndescription = right\neeprom.0x10 = 77\n");
    for (const char* command : {"reset", "read"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> arguments = {command, "--serial", "TWIN"};
        // read gets an address and a count as well, so that the doubled serial is the one thing
        // left to refuse.
        if (std::string(command) == "read")
            arguments.insert(arguments.end(), {"--address", "16", "--count", "1"});
        const CliRun run = folder.Run(arguments);
        EXPECT_EQ(run.exitCode, 3) << run.err;
        EXPECT_THAT(run.err, HasSubstr("2 plates carry serial TWIN: device 0 (left) and device 2 "
                                       "(right); none was taken"));
        // One value for each plate, in the order of the plate text. 0x66 shows that the plate with
        // the other serial was not taken as a substitute.
        EXPECT_THAT(folder.Cells16(), ElementsAre(0x55, 0x66, 0x77));
    }
}

// The fault answers the write frame (cmd=11, the 0x0b of the trace) with a refusal. That status
// alone does not say what the cell holds now, so --verify still has to read it. The exit code
// stays 6, that of the refused write, although the read-back itself works.
TEST(CliTrust, VerifyReadsBackAfterARefusedWriteToo) {
    CliFolder folder("[plate]\neeprom.0x10 = 55\nfault = status cmd=11 bytes=05\n");
    const CliRun run = folder.Run({"reset", "--value", "2", "--verify", "--json"});
    EXPECT_EQ(run.exitCode, 6) << run.err;
    const Json document = Json::parse(run.out);
    EXPECT_EQ(document["ret_code"], -4);
    // JSON carries the number in decimal, 85, which equals 0x55 here.
    EXPECT_EQ(document["read_back"], 0x55) << "what the plate holds after the refusal";
    EXPECT_THAT(run.err, HasSubstr("refused the write"));
    EXPECT_THAT(folder.Cells16(), ElementsAre(0x55));
}

// With the read at cell 0 unanswered the device is found but not identified, and the command ends
// with 4. Rows and columns must then be null, since a 0 would look to a script like a size that
// was read.
TEST(CliTrust, ListLeavesWhatItNeverReadNull) {
    CliFolder folder("[plate]\nfault = silent cmd=10 at=0\n");
    const CliRun run = folder.Run({"list", "--json"});
    EXPECT_EQ(run.exitCode, 4) << run.err;
    // Taken by value: the parsed document is a temporary that ends with this statement, and a
    // reference into it would dangle.
    const Json plate = Json::parse(run.out)["devices"][0]["plate"];
    EXPECT_EQ(plate["identified"], false);
    // The key has to be present with a null value. operator[] on a const Json does not add a
    // missing key, and looking one up that way is undefined.
    EXPECT_TRUE(plate["rows"].is_null());
    EXPECT_TRUE(plate["columns"].is_null());
    EXPECT_EQ(plate["card_type"], 88) << "the search did read the card type";
}

TEST(CliTrust, ArgumentsAreEchoedAsTypedAndOnlyThePlatesTextsConverted) {
    // The plate's own description is Windows-1252 in the file.
    CliFolder folder("[plate]\nserial = VBP00001\ndescription = Plateau \xe9tendu\n");
#if defined(_WIN32)
    // Typed at a console, "Café" reaches the program as wide text; the A call that starts it
    // here converts from the ANSI code page.
    const std::string typed = "Caf\xe9";
#else
    const std::string typed = "Caf\xc3\xa9";
#endif
    CliRun run = folder.Run({"reset", "--serial", typed, "--json"});
    EXPECT_EQ(run.exitCode, 3);
    Json document = Json::parse(run.out);
    EXPECT_EQ(document["serial"], "Caf\xc3\xa9");
    EXPECT_THAT(document["error"].get<std::string>(), HasSubstr("with serial Caf\xc3\xa9"));
    EXPECT_THAT(run.err, HasSubstr("with serial Caf\xc3\xa9\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("\xc3\x83")));

    run = folder.Run({"list", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    document = Json::parse(run.out);
    EXPECT_EQ(document["devices"][0]["description"], "Plateau \xc3\xa9tendu");
    run = folder.Run({"list"});
    EXPECT_THAT(run.out, HasSubstr("Plateau \xc3\xa9tendu"));

    for (const char* command : {"reset", "list", "read", "station"}) {
        SCOPED_TRACE(command);
        run = folder.Run({command, "--help"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_THAT(run.out, AllOf(HasSubstr("--json"), HasSubstr("--trace FILE"),
                                   HasSubstr("--timeout SECONDS"), HasSubstr("--retries N"),
                                   HasSubstr("--hardware-only")));
    }
}

// A script's log must show whether a run reached real plates. The library is therefore named in
// the JSON document and on the very first line of stderr, ahead of whatever may fail later.
TEST(CliTrust, SaysWhichBridgeLibraryItTalksTo) {
    CliFolder folder("[plate]\n");
    const CliRun run = folder.Run({"reset", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json library = Json::parse(run.out)["bridge_library"];
    EXPECT_THAT(library["path"].get<std::string>(), EndsWith(kLibraryName));
    EXPECT_EQ(library["kind"], "virtual");
    EXPECT_EQ(library["version"], REFLASH_PROJECT_VERSION);
    // REFLASH_PROJECT_VERSION has to be a string literal, because it is joined to its neighbours
    // at compile time.
    EXPECT_THAT(run.err, StartsWith("bridge library: " + library["path"].get<std::string>() +
                                    " (virtual, version " REFLASH_PROJECT_VERSION ")\n"));

    // A line that must not take a virtual plate for a real one.
    const CliRun refused = folder.Run({"reset", "--value", "9", "--hardware-only", "--json"});
    EXPECT_EQ(refused.exitCode, 8);
    EXPECT_THAT(refused.err, HasSubstr("offers virtual plates, and --hardware-only was given"));
    EXPECT_EQ(Json::parse(refused.out)["bridge_library"]["kind"], "virtual");
    // 3 is what the first run, given no --value, left in the cell. A 9 would mean that the refused
    // run wrote before it looked at the library.
    EXPECT_THAT(folder.Cells16(), ElementsAre(3));
}

// The value asked for, 4, differs from the 9 in the cell, so a write that landed would show. One
// that was sent but refused would not, which is why the trace is searched as well.
TEST(CliTrust, DryRunReadsCell16AndWritesNothing) {
    CliFolder folder("[plate]\neeprom.0x10 = 09\n");
    const CliRun run = folder.Run({"reset", "--dry-run", "--value", "4", "--json", "--trace",
                                   folder.Path("trace.txt").string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json document = Json::parse(run.out);
    EXPECT_EQ(document["current_value"], 9);
    EXPECT_EQ(document["dry_run"], true);
    const std::string trace = ReadBytes(folder.Path("trace.txt"));
    // Read frame: command 0a, cell 0x10, one byte, and the closing ff.
    EXPECT_THAT(trace, HasSubstr("bytes=0a 10 01 ff")) << "the read of cell 16";
    // Searching right behind "bytes=" ties 0b to the command's place; the same byte as data
    // further on does not count.
    EXPECT_EQ(Count(trace, "bytes=0b "), 0u) << "no write frame";
    EXPECT_THAT(folder.Cells16(), ElementsAre(9));
}

// times=1 lets the fault refuse a single write, so the first attempt ends with 6 and the next one
// goes through. The runs without and with --retries use a folder each, and both thus start with
// the fault unspent.
TEST(CliTrust, RetriesRunTheRoadAgainAndListEachAttempt) {
    const std::string refusedOnce = "[plate]\nfault = status cmd=11 bytes=05 times=1\n";
    {
        CliFolder folder(refusedOnce);
        const CliRun run = folder.Run({"reset", "--value", "5", "--json"});
        EXPECT_EQ(run.exitCode, 6) << "no retries by default";
        EXPECT_EQ(Json::parse(run.out)["attempts"].size(), 1u);
    }
    // Retries count on top of the first attempt, so --retries 2 would allow three. The second
    // succeeds and ends the series: two entries, and the exit code of the last one.
    CliFolder folder(refusedOnce);
    const CliRun run = folder.Run({"reset", "--value", "5", "--retries", "2", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const Json attempts = Json::parse(run.out)["attempts"];
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0]["exit_code"], 6);
    EXPECT_EQ(attempts[0]["ret_code"], -4);
    EXPECT_EQ(attempts[1]["exit_code"], 0);
    EXPECT_THAT(run.err, HasSubstr("attempt 1 failed (exit 6)"));
    EXPECT_THAT(folder.Cells16(), ElementsAre(5));

    // No plate is no answer to retry.
    CliFolder none("# nothing plugged in\n");
    // Three retries are allowed, yet one attempt is listed: exit code 3 ends the series at once.
    const CliRun noPlate = none.Run({"reset", "--retries", "3", "--json"});
    EXPECT_EQ(noPlate.exitCode, 3);
    EXPECT_EQ(Json::parse(noPlate.out)["attempts"].size(), 1u);
}

// --timeout has to end the program in an orderly way. The document is still printed with exit code
// 9 in it, and the trace shows the plate closed.
TEST(CliTrust, TheDeadlineEndsTheCommandAtAFrameAndClosesThePlate) {
    // Every answer a second late: the road cannot end within the deadline.
    CliFolder folder("[plate]\nanswer_delay = 1s\n");
    const CliRun run = folder.Run(
        {"reset", "--timeout", "1", "--json", "--trace", folder.Path("trace.txt").string()});
    EXPECT_EQ(run.exitCode, 9) << run.err;
    const Json document = Json::parse(run.out);
    EXPECT_EQ(document["exit_code"], 9);
    EXPECT_THAT(document["error"].get<std::string>(), HasSubstr("timed out"));
    const std::string trace = ReadBytes(folder.Path("trace.txt"));
    EXPECT_THAT(trace, HasSubstr("FT_Close"));
    // The write is the sixth frame, and five answers, each a second late, stand before it. With a
    // deadline of one second the cell keeps its starting 0.
    EXPECT_THAT(folder.Cells16(), ElementsAre(0));
}

TEST(CliTrust, EveryEndingClosesThePlateAndStillPrintsTheDocument) {
    const struct Case {
        const char* what;
        const char* signal;
        int frame;
        int exitCode;
        int cell16;
    } cases[] = {
        {"Ctrl+C at the identity read", "int", 5, 130, 0},
        // The write went out before the ending came: the cell is written, the result not
        // known for sure.
        {"Ctrl+C at the write frame", "int", kWriteFrame, 130, 4},
#if defined(_WIN32)
        {"Ctrl+Break", "break", 5, 130, 0},
#else
        {"SIGTERM", "term", 5, 143, 0},
        {"SIGHUP", "hup", 5, 129, 0},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(_WIN32)
        // wine accepts the Ctrl+Break event but never hands it to the program's handler; the
        // handler takes it as it takes Ctrl+C, which wine does deliver.
        if (std::string(c.signal) == "break" &&
            GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr)
            continue;
#endif
        CliFolder folder(std::string("[plate]\ninterrupt_at_frame = ") + std::to_string(c.frame) +
                         "\ninterrupt_signal = " + c.signal + "\n");
        const CliRun run = folder.Run(
            {"reset", "--value", "4", "--json", "--trace", folder.Path("trace.txt").string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        ASSERT_FALSE(run.out.empty()) << run.err;
        EXPECT_EQ(Json::parse(run.out)["exit_code"], c.exitCode);
        const std::string trace = ReadBytes(folder.Path("trace.txt"));
        EXPECT_THAT(trace, HasSubstr("bytes=15 ff")) << "the close's stop frame";
        EXPECT_EQ(Count(trace, "FT_Close "), Count(trace, "FT_Open ")) << trace;
        EXPECT_THAT(folder.Cells16(), ElementsAre(c.cell16));
    }
}

#if !defined(_WIN32)
TEST(CliTrust, ASecondCtrlCEndsTheProgramAtOnce) {
    // Every answer a second late: both signals come while the search waits.
    CliFolder folder("[plate]\nanswer_delay = 1s\n");
    ChildOptions options;
    options.arguments = {"reset", "--json"};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    ChildProcess cli(folder.Path(kCliName), options);
    ASSERT_TRUE(cli.Started()) << cli.Failure();
    const Deadline deadline = In(std::chrono::seconds(30));
    while (ReadBytes(folder.Path("err.txt")).find("searching...") == std::string::npos &&
           !Passed(deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(static_cast<pid_t>(cli.Id()), SIGINT);
    // Apart, so that the system does not merge them into one pending signal; the road is still
    // in its first answer wait (a second long) when the second comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(static_cast<pid_t>(cli.Id()), SIGINT);
    ASSERT_TRUE(cli.WaitForExit(In(std::chrono::seconds(30))));
    EXPECT_EQ(cli.Signal(), SIGINT) << "a death by the signal, not an exit with its code";
    EXPECT_EQ(ReadBytes(folder.Path("out.txt")), "") << "ended by the signal, not by the program";
}

TEST(CliTrust, APlateAnotherProgramHoldsIsSaidToBeInUse) {
    // The first program holds the plate through its slow road (each answer 400 ms late, within
    // the waits' allowance); the second one comes meanwhile.
    CliFolder folder("[plate]\nanswer_delay = 400ms\n");
    ChildOptions options;
    options.arguments = {"reset", "--value", "8"};
    options.output = folder.Path("first-out.txt");
    options.errors = folder.Path("first-err.txt");
    ChildProcess first(folder.Path(kCliName), options);
    ASSERT_TRUE(first.Started()) << first.Failure();
    const Deadline deadline = In(std::chrono::seconds(30));
    // Goes on once the first program has reported the plate; started sooner, the second one might
    // get there first.
    while (ReadBytes(folder.Path("first-err.txt")).find("found plate") == std::string::npos &&
           !Passed(deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // list still shows the device it could not open and says why, but ends with 3. A script thus
    // cannot take the row for a usable plate.
    CliRun second = folder.Run({"list"});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_THAT(second.out, HasSubstr("0  (could not be opened: it may be in use by another "
                                      "program)"));
    second = folder.Run({"reset", "--value", "9"});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_THAT(second.err, HasSubstr("device 0 could not be opened (it may be in use by another "
                                      "program)"));

    // The two failed tries must not disturb the program that holds the plate: it ends with 0, and
    // the cell holds its 8 and not the 9 of the refused reset.
    EXPECT_EQ(first.WaitForExit(In(std::chrono::minutes(1))), 0);
    EXPECT_THAT(folder.Cells16(), ElementsAre(8)) << "the first program's write is kept";
}

TEST(CliTrust, AClosedPipeNeitherKillsTheProgramNorLeavesThePlateOpen) {
    CliFolder folder("[plate]\n");
    // head leaves after one line, and what the program prints later meets a closed pipe.
    // PIPESTATUS[0] is the program's own exit code, where $? would give that of head. It is an
    // array that bash has and plain sh lacks, hence /bin/bash below.
    const std::string script = "'" + folder.Path(kCliName).string() +
                               "' reset --value 6 --trace '" + folder.Path("trace.txt").string() +
                               "' 2>&1 | head -n1 >/dev/null; echo ${PIPESTATUS[0]} > '" +
                               folder.Path("code.txt").string() + "'";
    ChildOptions options;
    options.arguments = {"-c", script};
    ChildProcess shell("/bin/bash", options);
    // This is the status of the final echo, so 0 says that the script ran through, not that the
    // program succeeded.
    ASSERT_EQ(shell.WaitForExit(In(std::chrono::minutes(1))), 0);
    // The result could not be written: no success, and no death by SIGPIPE (141).
    EXPECT_EQ(ReadBytes(folder.Path("code.txt")), "1\n");
    const std::string trace = ReadBytes(folder.Path("trace.txt"));
    EXPECT_THAT(trace, HasSubstr("bytes=15 ff"));
    EXPECT_THAT(trace, HasSubstr("FT_Close"));
    // The lost output does not stop the reset: the write is done and the plate closed, and the
    // exit code alone tells of the failure.
    EXPECT_THAT(folder.Cells16(), ElementsAre(6));
}
#endif

// Takes a document the program really printed, shows that it fits the schema, and then breaks it
// in three ways. Without these the first check would prove little, as a schema that allows
// everything would pass it too.
TEST(CliTrust, TheSchemaRefusesARenamedOrMissingField) {
    CliFolder folder("[plate]\n");
    const CliRun run = folder.Run({"reset", "--verify", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const JsonSchema schema(Json::parse(kCliSchema));
    const Json document = Json::parse(run.out);
    // Validate returns its faults as text, so a failure here prints each one with its place in the
    // document.
    EXPECT_THAT(schema.Validate(document), ElementsAre());

    // Works on a copy, so each change is judged alone. The run above used --verify, which is what
    // puts a read-back value into the document.
    Json renamed = document;
    renamed["readback"] = renamed["read_back"];
    renamed.erase("read_back");
    EXPECT_THAT(schema.Validate(renamed), Not(ElementsAre()));
    Json missing = document;
    missing["bridge_library"].erase("kind");
    EXPECT_THAT(schema.Validate(missing), Not(ElementsAre()));
    // A number turned into text keeps its name and place, so the type rule is the one that has to
    // catch it.
    Json wrongType = document;
    wrongType["plate"]["rows"] = "48";
    EXPECT_THAT(schema.Validate(wrongType), Not(ElementsAre()));
}

} // namespace
} // namespace reflash::test
