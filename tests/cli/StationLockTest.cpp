// One station per machine and bridge library: the lock that a second station finds held, and
// that the system frees when its holder dies.
#include "platform/StationLock.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace reflash::test {
namespace {

uint32_t ThisProcess() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<uint32_t>(getpid());
#endif
}

// An identity of its own per test, so that no two tests (nor a station on this machine) meet.
std::string UniqueIdentity(const std::string& base) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return base + "-" + test->name() + "-" + std::to_string(ThisProcess());
}

bool Holds(const StationLock::Outcome& outcome) {
    return std::holds_alternative<StationLock>(outcome);
}

std::optional<uint32_t> Holder(const StationLock::Outcome& outcome) {
    if (const auto* held = std::get_if<StationLock::HeldBy>(&outcome))
        return held->pid;
    return std::nullopt;
}

TEST(StationLock, ASecondTakeIsRefusedWithTheHoldersIdUntilTheFirstIsReleased) {
    const std::string identity = UniqueIdentity("/opt/bridge/libftd2xx.so");
    std::optional<StationLock::Outcome> first = StationLock::Take(identity);
    ASSERT_TRUE(Holds(*first));
    EXPECT_EQ(Holder(StationLock::Take(identity)), ThisProcess());
    // Another library is another lock.
    EXPECT_TRUE(Holds(StationLock::Take(identity + "-other")));
    // Moved, it is held still; the moved-from one releases nothing.
    StationLock moved = std::move(std::get<StationLock>(*first));
    first.reset();
    EXPECT_EQ(Holder(StationLock::Take(identity)), ThisProcess());
    { const StationLock gone = std::move(moved); }
    EXPECT_TRUE(Holds(StationLock::Take(identity)));
}

TEST(StationLock, NamesAreFileNamesAndTellFoldersApart) {
    const std::string a = StationLockName("/usr/lib/libftd2xx.so");
    const std::string b = StationLockName("/opt/ftdi/libftd2xx.so");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, StationLockName("/usr/lib/libftd2xx.so"));
    EXPECT_THAT(a, ::testing::StartsWith("reflash-station-libftd2xx.so-"));
    for (const std::string& name :
         {a, StationLockName("C:\\Program Files\\x\\FTD2XX.DLL"), StationLockName("a b:*?\"<>|")})
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789._-"),
                  std::string::npos)
            << name;
}

#if !defined(_WIN32)
// The lock files of this test in a folder of its own, as $XDG_RUNTIME_DIR.
class RuntimeFolder {
public:
    RuntimeFolder() {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            old_ = old;
        setenv("XDG_RUNTIME_DIR", folder_.Folder().c_str(), 1);
    }
    ~RuntimeFolder() {
        if (old_)
            setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    const TempFolder& Folder() const { return folder_; }

private:
    TempFolder folder_;
    std::optional<std::string> old_;
};

TEST(StationLock, LivesInTheRuntimeFolderWithTheHoldersId) {
    const RuntimeFolder runtime;
    auto taken = StationLock::Take("libftd2xx");
    ASSERT_TRUE(Holds(taken));
    const std::string where = std::get<StationLock>(taken).Where();
    EXPECT_EQ(where, (runtime.Folder() / (StationLockName("libftd2xx") + ".lock")).string());
    EXPECT_EQ(ReadBytes(where), std::to_string(ThisProcess()) + "\n");
}
#endif

TEST(StationLock, AnotherProcessHoldsItUntilItIsKilled) {
    TempFolder folder;
    const std::string identity = UniqueIdentity("libftd2xx");
    ChildOptions options;
    options.arguments = {"lock", identity};
    options.output = folder / "out.txt";
    options.errors = folder / "err.txt";
#if defined(_WIN32)
    ChildProcess holder(TestProgramFolder() / "endings_probe.exe", options);
#else
    ChildProcess holder(TestProgramFolder() / "endings_probe", options);
#endif
    ASSERT_TRUE(holder.Started()) << holder.Failure();
    const Deadline deadline = In(std::chrono::seconds(30));
    while (ReadBytes(options.output).find('\n') == std::string::npos && !Passed(deadline) &&
           holder.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string said = ReadBytes(options.output);
    said.erase(std::remove(said.begin(), said.end(), '\r'), said.end()); // Windows' text output
    ASSERT_EQ(said, "held " + std::to_string(holder.Id()) + "\n") << ReadBytes(options.errors);

    EXPECT_EQ(Holder(StationLock::Take(identity)), holder.Id());
    // Killed, it releases nothing itself: the system frees the lock.
    holder.Kill();
    EXPECT_TRUE(Holds(StationLock::Take(identity)));
}

} // namespace
} // namespace reflash::test
