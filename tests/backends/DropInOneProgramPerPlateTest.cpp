// One program per plate on the drop-in library, as on the maker's: a plate that another process
// holds does not open (FT_DEVICE_NOT_OPENED) until that process closes it or ends, however it
// ends. The other process is plate_holder, beside this test program, on the same copy of the
// built library in a folder of the test's own.
#include "support/TempFolder.h"
#include "platform/D2xxLibrary.h"
#include "platform/ExecutablePath.h"
#include "virtual/VirtualClock.h"
#include "virtual/dropin/DropInPlates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reflash {
namespace {

using test::TempFolder;

// plate_holder as a process of its own, its standard input and output on pipes.
class PlateHolder {
public:
    explicit PlateHolder(const std::string& libraryFolder) {
        const std::string program =
            FolderOf(ExecutablePath()) + (kWindows ? "plate_holder.exe" : "plate_holder");
#if defined(_WIN32)
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        CreatePipe(&childIn, &in_, &inherit, 0);
        CreatePipe(&out_, &childOut, &inherit, 0);
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // A backslash before the closing quote would escape it: doubled, it stands for itself.
        const std::string folder = libraryFolder + (libraryFolder.ends_with('\\') ? "\\" : "");
        std::string commandLine = "\"" + program + "\" \"" + folder + "\"";
        PROCESS_INFORMATION process{};
        if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process)) {
            process_ = process.hProcess;
            CloseHandle(process.hThread);
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
#else
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string argv0 = program, argv1 = libraryFolder;
        char* argv[] = {argv0.data(), argv1.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
#endif
    }

    ~PlateHolder() {
        Kill();
#if defined(_WIN32)
        CloseHandle(in_);
        CloseHandle(out_);
#else
        close(in_);
        close(out_);
#endif
    }

    // The line it printed after its FT_Open: "open 0" while it holds the plate.
    std::string OpenLine() {
        std::string line;
        char c = 0;
#if defined(_WIN32)
        DWORD got = 0;
        while (ReadFile(out_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r')
                line += c;
#else
        while (read(out_, &c, 1) == 1 && c != '\n')
            line += c;
#endif
        return line;
    }

    // Tells it to close the plate and waits for it to end; its exit code.
    int Stop() {
#if defined(_WIN32)
        DWORD written = 0;
        WriteFile(in_, "stop\n", 5, &written, nullptr);
        if (process_ == nullptr || WaitForSingleObject(process_, 60000) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
#else
        (void)!write(in_, "stop\n", 5);
        return Wait();
#endif
    }

    // Ends it at once, as a crash would: it closes nothing.
    void Kill() {
#if defined(_WIN32)
        if (process_ == nullptr)
            return;
        TerminateProcess(process_, 9);
        WaitForSingleObject(process_, 60000);
        CloseHandle(process_);
        process_ = nullptr;
#else
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        Wait();
#endif
    }

private:
#if defined(_WIN32)
    static constexpr bool kWindows = true;
    HANDLE in_ = nullptr, out_ = nullptr, process_ = nullptr;
#else
    static constexpr bool kWindows = false;
    int Wait() {
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int in_ = -1, out_ = -1;
    pid_t pid_ = -1;
#endif
};

// A copy of the built drop-in library in a folder of its own, with two plates, loaded here as
// the program loads it.
class DropInOneProgramPerPlateTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        const std::filesystem::path built =
            std::filesystem::path(FolderOf(ExecutablePath())) / D2xxLibrary::kFileName;
#else
        const std::filesystem::path built = REFLASH_DROPIN_LIBRARY;
#endif
        std::filesystem::copy_file(built, folder_ / D2xxLibrary::kFileName);
        test::WriteBytes(folder_ / DropInPlates::kFileName,
                            "[plate]\nserial = FIRST\n[plate]\nserial = SECOND\n");
        std::string why;
        library_ = D2xxLibrary::Load(folder_.Folder(), /*searchSystemPath=*/false, &why);
        ASSERT_NE(library_, nullptr) << why;
    }

    FtStatus OpenHere(int index, FtHandle* handle) {
        return library_->Open(index, handle);
    }

    TempFolder folder_;
    std::unique_ptr<D2xxLibrary> library_; // unloaded before the folder goes
};

TEST_F(DropInOneProgramPerPlateTest, APlateHeldByAnotherProgramOpensOnceItHasClosedIt) {
    PlateHolder holder(folder_.Folder());
    ASSERT_EQ(holder.OpenLine(), "open 0");
    FtHandle handle = nullptr;
    EXPECT_EQ(OpenHere(0, &handle), FT_DEVICE_NOT_OPENED);
    // The lock is the plate's, not the file's: the other plate is free.
    FtHandle second = nullptr;
    ASSERT_EQ(OpenHere(1, &second), FT_OK);
    EXPECT_EQ(library_->Close(second), FT_OK);

    EXPECT_EQ(holder.Stop(), 0);
    ASSERT_EQ(OpenHere(0, &handle), FT_OK);
    // Within the process, the second open of a plate is refused as before.
    FtHandle again = nullptr;
    EXPECT_EQ(OpenHere(0, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(library_->Close(handle), FT_OK);
}

TEST_F(DropInOneProgramPerPlateTest, APlateHeldByAProgramThatWasKilledOpens) {
    PlateHolder holder(folder_.Folder());
    ASSERT_EQ(holder.OpenLine(), "open 0");
    holder.Kill();
    FtHandle handle = nullptr;
    ASSERT_EQ(OpenHere(0, &handle), FT_OK);
    EXPECT_EQ(library_->Close(handle), FT_OK);
}

TEST_F(DropInOneProgramPerPlateTest, APlateHeldHereIsRefusedToAnotherProgramUntilClosed) {
    FtHandle handle = nullptr;
    ASSERT_EQ(OpenHere(0, &handle), FT_OK);
    PlateHolder refused(folder_.Folder());
    EXPECT_EQ(refused.OpenLine(), "open 3");
    EXPECT_EQ(library_->Close(handle), FT_OK);

    PlateHolder taker(folder_.Folder());
    EXPECT_EQ(taker.OpenLine(), "open 0");
    EXPECT_EQ(taker.Stop(), 0);
}

// Where no lock file can be made, the plates open as they did before there were locks, and the
// debugger output says so once.
TEST(DropInPlateLockTest, WithoutALockFileThePlatesStillOpenAndThatIsToldOnce) {
    TempFolder folder;
    VirtualClock clock;
    DropInPlates plates((folder / "absent" / DropInPlates::kFileName).string(), clock);
    for (int round = 0; round < 2; ++round) {
        FtHandle handle = nullptr;
        ASSERT_EQ(plates.Open(0, &handle), FT_OK);
        EXPECT_EQ(plates.Close(handle), FT_OK);
    }
    EXPECT_THAT(plates.Problems(),
                ::testing::ElementsAre(::testing::HasSubstr("other programs are not kept off")));
}

} // namespace
} // namespace reflash
