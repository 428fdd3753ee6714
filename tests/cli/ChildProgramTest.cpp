// The child-process port on the system itself: child_double, beside this test program, as the
// child. Real processes, so real time; the waits are short and no timing is asserted.
#include "platform/ChildProgram.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#endif

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;

#if defined(_WIN32)
// Runs child_double in one of its modes, named by the first argument, and checks through the
// ChildProgram port what comes back. Most cases take the same path: Start launches the child,
// Wrote holds the test until a ready word shows in the output, the test signals or kills the
// child, and Wait must succeed before Exit is read. Gone looks at a process id from outside the
// port, for the cases where the owning object or the parent process no longer exists. The platform
// branches cover differences in how endings are sent and how a death is reported.
constexpr const char* kDouble = "child_double.exe";
#else
constexpr const char* kDouble = "child_double";
#endif

// A failed launch is only recorded here, and null is still returned, so a caller needs its own
// ASSERT before using the child.
std::unique_ptr<ChildProgram> Start(std::vector<std::string> arguments, bool collectErrors = true) {
    ChildProgramOptions options;
    options.arguments = std::move(arguments);
    options.collectErrors = collectErrors;
    std::string failure;
    auto child = ChildProgram::Start(test::TestProgramFolder() / kDouble, options, failure);
    EXPECT_NE(child, nullptr) << failure;
    return child;
}

// Waits until the child has written `text` (it is ready for what comes next).
bool Wrote(ChildProgram& child, const std::string& text) {
    const test::Deadline deadline = test::In(30s);
    while (child.Output().find(text) == std::string::npos) {
        // The child may write the text and end just after the search above, so one last search
        // decides, not the ending or the deadline.
        if (child.Poll() || test::Passed(deadline))
            return child.Output().find(text) != std::string::npos;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Whether the process is gone: no such process, or one that only waits to be reaped.
bool Gone(uint32_t id) {
#if defined(_WIN32)
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr)
        return true;
    // An ended process can still be opened while a handle to it remains, so opening it proves
    // nothing; the zero timeout asks for its state without waiting.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    // Signal 0 delivers nothing and only tests that the id exists. Another error, such as EPERM,
    // means there is a process, so only ESRCH counts as gone.
    if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH)
        return true;
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string pid, name, state;
    // A zombie still answers kill, so the state is read from the third field: "4242 (child_double)
    // Z" gives "Z". Splitting at blanks works because the program's name has none.
    stat >> pid >> name >> state;
    return !stat || state == "Z" || state == "X";
#endif
}

// Windows: Ctrl-Break travels through the console a child shares with this process; one of its
// own when the test runs without one (under ctest). Wine does not always carry it then.
void ShareAConsole() {
#if defined(_WIN32)
    AllocConsole(); // refused when it has one
#endif
}

// The system's last error, for a failure's message.
std::string SystemError() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError()) +
           (GetConsoleWindow() == nullptr ? ", no console window" : ", a console window");
#else
    // Ask directly after the failing call, since a later one may overwrite the value.
    return std::strerror(errno);
#endif
}

TEST(ChildProgramTest, TheArgumentsReachItAsGivenAndItsOutputAndExitCodeComeBack) {
    // What a shell or a command line's quoting would change: blanks, quotes, backslashes before
    // a quote and at the end, an empty word, text outside ASCII.
    const std::vector<std::string> words = {"plain",
                                            "two words",
                                            "",
                                            "a\"quote",
                                            "trailing\\",
                                            "back\\\\\"slashes",
                                            "C:\\folder\\",
                                            "caf\xc3\xa9 \xe2\x82\xac",
                                            "--json",
                                            "{serial}",
                                            "*",
                                            "$HOME",
                                            "%PATH%"};
    // The mode word comes first and is not echoed, so the expected output is built from `words`
    // alone, one per line; the empty word gives an empty line.
    std::vector<std::string> arguments{"args"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    const auto child = Start(arguments);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->Wait(test::In(60s)));
    std::string expected;
    for (const std::string& word : words)
        expected += word + "\n";
    std::string output = child->Output();
#if defined(_WIN32)
    // Drops just the carriage return, so "plain\r\n" becomes "plain\n".
    for (size_t at; (at = output.find("\r\n")) != std::string::npos;)
        output.erase(at, 1);
#endif
    EXPECT_EQ(output, expected);
    ASSERT_TRUE(child->Exit());
    EXPECT_EQ(child->Exit()->code, 0);
}

TEST(ChildProgramTest, OutputLargerThanAPipeHoldsIsReadWholeWithTheExitCodeAndErrors) {
    // A child blocks once its pipe is full, so the output has to be drained while it runs;
    // otherwise it would never reach its exit and Wait would run out.
    const auto flood = Start({"flood", "1000000"});
    ASSERT_NE(flood, nullptr);
    ASSERT_TRUE(flood->Wait(test::In(60s)));
    EXPECT_EQ(flood->Output(), std::string(1000000, 'x'));

    const auto print = Start({"print", "{\"a\": 1}", "7"});
    ASSERT_NE(print, nullptr);
    ASSERT_TRUE(print->Wait(test::In(60s)));
    EXPECT_EQ(print->Output(), "{\"a\": 1}");
    EXPECT_NE(print->Errors().find("said"), std::string::npos);
    ASSERT_TRUE(print->Exit());
    EXPECT_EQ(print->Exit()->code, 7);
    // Zero means it ended by itself, so the 7 is its own exit code.
    EXPECT_EQ(print->Exit()->signal, 0);
    EXPECT_TRUE(print->Poll()) << "an ended child stays ended";
}

TEST(ChildProgramTest, AnEndingReachesItAndItsOwnEndIsReported) {
#if defined(_WIN32)
    // Both endings are heard as the same Ctrl-Break here, so the child cannot tell them apart.
    const std::vector<std::pair<ChildEnding, std::string>> cases = {
        {ChildEnding::Interrupt, "break"}, {ChildEnding::Terminate, "break"}};
#else
    const std::vector<std::pair<ChildEnding, std::string>> cases = {
        {ChildEnding::Interrupt, "signal 2"},
        {ChildEnding::Terminate, "signal 15"},
        {ChildEnding::HangUp, "signal 1"}};
#endif
    ShareAConsole();
    for (const auto& [ending, heard] : cases) {
        SCOPED_TRACE(heard);
        const auto child = Start({"ending"});
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(Wrote(*child, "waiting"));
#if !defined(_WIN32)
        // Leading its own group keeps a Ctrl-C typed at the terminal for the test's group from
        // reaching it directly.
        EXPECT_EQ(getpgid(static_cast<pid_t>(child->Id())), static_cast<pid_t>(child->Id()))
            << "a process group of its own";
#endif
        const bool sent = child->Signal(ending);
#if defined(_WIN32)
        // The skip leaves the whole test, the remaining cases included.
        if (!sent)
            GTEST_SKIP() << "the system did not send Ctrl-Break (" << SystemError()
                         << "): wine without a console to carry it";
#endif
        EXPECT_TRUE(sent) << SystemError();
        ASSERT_TRUE(child->Wait(test::In(60s)));
        EXPECT_NE(child->Output().find(heard), std::string::npos) << child->Output();
        // The child picks 3 after hearing the ending; a death by the signal itself would not give
        // that code.
        EXPECT_EQ(child->Exit()->code, 3);
        EXPECT_FALSE(child->Signal(ending)) << "nothing to ask once it has ended";
    }
}

TEST(ChildProgramTest, AHungChildRunsPastItsDeadlineUntilKilledAndADeathIsReported) {
    ShareAConsole();
    const auto hung = Start({"hang"});
    ASSERT_NE(hung, nullptr);
    ASSERT_TRUE(Wrote(*hung, "hanging"));
#if !defined(_WIN32)
    EXPECT_TRUE(hung->Signal(ChildEnding::Interrupt)) << SystemError();
#endif
    // A wait that runs out leaves the child running and the object usable, with no exit recorded
    // yet.
    EXPECT_FALSE(hung->Wait(test::In(100ms))) << "it takes no ending";
    EXPECT_FALSE(hung->Exit());
    hung->Kill();
    // Kill only asks for the end; the exit is read after a second, successful Wait.
    ASSERT_TRUE(hung->Wait(test::In(60s)));
    const auto dead = Start({"die"});
    ASSERT_NE(dead, nullptr);
    ASSERT_TRUE(dead->Wait(test::In(60s)));
#if defined(_WIN32)
    EXPECT_EQ(hung->Exit()->code, 137);
    EXPECT_EQ(dead->Exit()->code, 139);
#else
    EXPECT_EQ(hung->Exit()->signal, SIGKILL);
    // A death by signal shows in both fields: signal 9 and code 128 + 9 = 137, the number the
    // Windows branch expects too.
    EXPECT_EQ(hung->Exit()->code, 128 + SIGKILL);
    EXPECT_EQ(dead->Exit()->signal, SIGKILL);
#endif
    EXPECT_EQ(dead->Output(), "");
}

TEST(ChildProgramTest, AProgramThatCannotStartIsToldAndARunningOneEndsWithItsOwner) {
    std::string failure;
    const test::TempFolder folder;
    // Called directly, because the helper Start would record the expected null as a failure.
    EXPECT_EQ(ChildProgram::Start(folder / "absent", {}, failure), nullptr);
    EXPECT_NE(failure.find("absent"), std::string::npos) << failure;

    auto hung = Start({"hang"}, /*collectErrors=*/false);
    ASSERT_NE(hung, nullptr);
    // Copied now, since the object that knows the id is destroyed below.
    const uint32_t id = hung->Id();
    EXPECT_FALSE(Gone(id));
    hung.reset();
    // Checked once without polling: the destructor must have ended the child before it returns.
    EXPECT_TRUE(Gone(id));
}

TEST(ChildProgramTest, NoChildOutlivesAParentThatIsKilled) {
    const test::TempFolder folder;
    test::ChildOptions options;
    options.arguments = {"spawn"};
    options.output = folder / "spawned.txt";
    test::ChildProcess parent(test::TestProgramFolder() / kDouble, options);
    ASSERT_TRUE(parent.Started()) << parent.Failure();
    uint32_t child = 0;
    for (const test::Deadline deadline = test::In(30s); child == 0 && !test::Passed(deadline);) {
        const std::string text = test::ReadBytes(folder / "spawned.txt");
        // The newline shows that the id is complete; without it, "12" of "1234" could be taken for
        // the whole number.
        if (text.find('\n') != std::string::npos)
            child = static_cast<uint32_t>(std::stoul(text));
        else
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(Gone(child));
    parent.Kill(); // SIGKILL; TerminateProcess: it closes nothing itself
    bool gone = false;
    // Polled, unlike the check after reset() above, because the child may end a moment after its
    // parent's death.
    for (const test::Deadline deadline = test::In(30s); !gone && !test::Passed(deadline);) {
        gone = Gone(child);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone) << "process " << child << " still runs";
}

} // namespace
} // namespace reflash
