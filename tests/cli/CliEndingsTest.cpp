// How the program takes its endings: the first asks the command to end, a further one ends the
// program by its signal, at once or, while an EndingsDeferred is held, when it is released.
#include "CliProcess.h"
#include "cli/Console.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <atomic>
#include <csignal>
#include <string>
#include <vector>

namespace reflash::test {
namespace {

// A flag that checks, when it is set, that the signal has been stored before it.
struct WatchedFlag {
    const std::atomic<int>* slot;
    int seenWhenSet = -1;
    void store(bool) { seenWhenSet = slot->load(); }
};

TEST(CliEndings, TheSignalIsStoredBeforeTheFlagThatAnnouncesIt) {
    std::atomic<int> slot{0};
    WatchedFlag flag{&slot};
    EXPECT_TRUE(cli::ClaimFirstEnding(slot, flag, SIGTERM));
    EXPECT_EQ(flag.seenWhenSet, SIGTERM) << "a reader of the flag would report 130";
    // A further ending neither takes the slot nor touches the flag.
    flag.seenWhenSet = -1;
    EXPECT_FALSE(cli::ClaimFirstEnding(slot, flag, SIGINT));
    EXPECT_EQ(slot.load(), SIGTERM);
    EXPECT_EQ(flag.seenWhenSet, -1);
}

#if !defined(_WIN32)
struct ProbeRun {
    bool ended = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
};

ProbeRun RunProbe(const std::vector<std::string>& arguments) {
    TempFolder folder;
    ChildOptions options;
    options.arguments = arguments;
    options.output = folder / "out.txt";
    options.errors = folder / "err.txt";
    ProbeRun run;
    {
        ChildProcess probe(TestProgramFolder() / "endings_probe", options);
        if (const auto code = probe.WaitForExit(In(std::chrono::seconds(30)))) {
            run.ended = true;
            run.signal = probe.Signal();
            run.exitCode = run.signal == 0 ? *code : -1;
        }
    }
    run.out = ReadBytes(options.output);
    return run;
}

TEST(CliEndings, AFurtherEndingEndsTheProgramByItsSignalAtOnceOrWhenTheGuardIsReleased) {
    const std::string asked = "interrupt requested yes\n";
    const struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int signal;   // the death expected, 0: an exit
        int exitCode; // of an exit
        std::string out;
    } cases[] = {
        {"one ending: the program goes on and exits with 128 + its signal",
         {"endings", "term", "none"},
         0,
         143,
         asked + "past the second ending\n"},
        {"a second outside the guard: a death by it at once",
         {"endings", "int", "int"},
         SIGINT,
         0,
         asked},
        {"the second of another signal: a death by that one",
         {"endings", "int", "term"},
         SIGTERM,
         0,
         asked},
        {"a second while deferred: noted, then a death by it at the release",
         {"endings", "int", "int", "deferred"},
         SIGINT,
         0,
         asked + "closed while deferred\n"},
        {"a SIGHUP while deferred after a SIGTERM: a death by SIGHUP",
         {"endings", "term", "hup", "deferred"},
         SIGHUP,
         0,
         asked + "closed while deferred\n"},
        {"the guard with no further ending: the program goes on",
         {"endings", "int", "none", "deferred"},
         0,
         130,
         asked + "closed while deferred\npast the second ending\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProbeRun run = RunProbe(c.arguments);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.signal, c.signal);
        EXPECT_EQ(run.exitCode, c.signal == 0 ? c.exitCode : -1);
        EXPECT_EQ(run.out, c.out);
    }
}

// An ending that comes before the program has looked at its command line (held back here by a
// blocked signal that the program takes at its start) is the command's interrupt: exit 143 and
// the document saying so, the plate untouched, not a silent death.
TEST(CliEndings, AnEndingBeforeTheCommandStartsEndsItWithItsResult) {
    CliFolder folder("[plate]\n");
    ChildOptions options;
    options.arguments = {"reset", "--value", "4", "--json"};
    options.output = folder.Path("out.txt");
    options.errors = folder.Path("err.txt");
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The child starts with this thread's mask: SIGTERM waits in it until it is unblocked.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    ChildProcess cli(folder.Path(kCliName), options);
    if (cli.Started())
        kill(static_cast<pid_t>(cli.Id()), SIGTERM);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(cli.Started()) << cli.Failure();
    ASSERT_TRUE(cli.WaitForExit(In(std::chrono::minutes(1))));
    const std::string err = ReadBytes(options.errors);
    ASSERT_EQ(cli.Signal(), 0) << "a death by the signal\n" << err;
    EXPECT_EQ(cli.WaitForExit(In(std::chrono::seconds(0))), 143) << err;
    EXPECT_THAT(err, ::testing::HasSubstr("interrupted"));
    const std::string out = ReadBytes(options.output);
    CliFolder::ExpectSchemaValid(out);
    EXPECT_EQ(nlohmann::json::parse(out, nullptr, false).value("exit_code", 0), 143) << out;
    EXPECT_THAT(folder.Cells16(), ::testing::ElementsAre(0)) << "the write of 4 was sent";
}
#endif

} // namespace
} // namespace reflash::test
