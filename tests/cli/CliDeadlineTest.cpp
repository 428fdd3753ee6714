// --timeout: one deadline for a plate's run and its retries together, armed afresh for each
// plate of a run over several, a plate that timed out included.
#include "InProcessCli.h"
#include "cli/ExitCodes.h"

#include <gtest/gtest.h>

#include <chrono>

namespace reflash::test {
namespace {

using namespace std::chrono_literals;

// Each attempt takes 600 ms of the virtual clock before it sends its frame, and then fails as
// a plate that answered wrongly does (retried); a frame the deadline cuts short times it out.
class DeadlineTest : public ::testing::Test {
protected:
    DeadlineTest() {
        program.settings.timeoutSeconds = 1;
        program.settings.retries = 3;
    }

    struct Plate {
        int attempts = 0;
        cli::CommandResult result;
    };

    Plate RunPlate(cli::PlateRunner& runner) {
        Plate plate;
        plate.result = runner.Run([&] {
            ++plate.attempts;
            program.clock.Advance(600ms);
            cli::CommandResult result;
            result.exitCode = cli::exit_code::kVerifyFailed;
            try {
                const uint8_t frame = 0;
                uint32_t written = 0;
                program.port.Write(nullptr, &frame, 1, &written);
            } catch (const BridgeCallInterrupted&) {
                result.exitCode = cli::exit_code::kTimedOut;
            }
            return result;
        });
        return plate;
    }

    InProcessCli program;
};

TEST_F(DeadlineTest, CoversARunAndItsRetriesTogether) {
    cli::PlateRunner runner = program.Runner();
    const Plate plate = RunPlate(runner);
    // 600 ms for the first attempt, 1.2 s at the second's frame: past the second.
    EXPECT_EQ(plate.attempts, 2) << "the deadline started again at a retry";
    EXPECT_EQ(plate.result.exitCode, cli::exit_code::kTimedOut);
    EXPECT_EQ(plate.result.json["attempts"].size(), 2u);
    EXPECT_TRUE(program.port.TimedOut());
}

TEST_F(DeadlineTest, IsArmedAgainForThePlateAfterOneThatTimedOut) {
    cli::PlateRunner runner = program.Runner();
    ASSERT_EQ(RunPlate(runner).result.exitCode, cli::exit_code::kTimedOut);
    for (int next = 0; next < 2; ++next) {
        SCOPED_TRACE("plate " + std::to_string(next + 2));
        const Plate plate = RunPlate(runner);
        EXPECT_EQ(plate.attempts, 2) << "no deadline, or one that had passed already";
        EXPECT_EQ(plate.result.exitCode, cli::exit_code::kTimedOut);
    }
}

} // namespace
} // namespace reflash::test
