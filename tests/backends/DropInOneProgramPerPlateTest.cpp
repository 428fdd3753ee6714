// One program per plate on the drop-in library, as on the maker's: a plate that another process
// holds does not open (FT_DEVICE_NOT_OPENED) until that process closes it or ends, however it
// ends. The other process is plate_holder, beside this test program, on the same copy of the
// built library in a folder of the test's own.
#include "platform/D2xxLibrary.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "virtual/VirtualClock.h"
#include "virtual/dropin/DropInPlates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// plate_holder as a process of its own, with a folder for what it prints and for the stop file
// it waits for.
class PlateHolder {
public:
    explicit PlateHolder(const std::string& libraryFolder)
        : process_(test::TestProgramFolder() / kProgram, Options(libraryFolder)) {
        if (!process_.Started())
            ADD_FAILURE() << process_.Failure();
    }

    // The line it printed after its FT_Open: "open 0" while it holds the plate; what it printed
    // of it when it ended or the deadline passed first.
    std::string OpenLine() {
        const test::Deadline deadline = test::In(60s);
        for (;;) {
            // Looked at before the file is read: once it has ended, the file holds all it printed.
            const bool running = process_.Running();
            std::string text = test::ReadBytes(Output());
            const size_t end = text.find('\n');
            if (end != std::string::npos || !running || test::Passed(deadline)) {
                text = text.substr(0, end);
                if (text.ends_with('\r'))
                    text.pop_back();
                return text;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Tells it to close the plate and waits for it to end; its exit code, -1 when it still runs.
    int Stop() {
        test::WriteBytes(files_ / "stop", "");
        return process_.WaitForExit(test::In(60s)).value_or(-1);
    }

    // Ends it at once, as a crash would: it closes nothing.
    void Kill() { process_.Kill(); }

private:
#if defined(_WIN32)
    static constexpr const char* kProgram = "plate_holder.exe";
#else
    static constexpr const char* kProgram = "plate_holder";
#endif

    std::filesystem::path Output() const {
        return files_ / "output.txt";
    }

    test::ChildOptions Options(const std::string& libraryFolder) const {
        test::ChildOptions options;
        options.arguments = {libraryFolder, (files_ / "stop").string()};
        options.output = Output();
        return options;
    }

    TempFolder files_; // before the process, which it outlives
    test::ChildProcess process_;
};

// A copy of the built drop-in library in a folder of its own, with two plates, loaded here as
// the program loads it.
class DropInOneProgramPerPlateTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(_WIN32)
        const std::filesystem::path built = test::TestProgramFolder() / D2xxLibrary::kFileName;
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
