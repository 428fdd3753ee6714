// How the program takes its endings: the first asks the command to end, a further one ends the
// program by its signal, at once or, while an EndingsDeferred is held, when it is released.
#include "cli/Console.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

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
#endif

} // namespace
} // namespace reflash::test
