// list on the virtual clock: each plate takes its pauses and its answers, and no answer wait
// runs out its allowance.
#include "InProcessCli.h"
#include "cli/commands/ListCommand.h"
#include "virtual/VirtualBridgePlate.h"

#include <gtest/gtest.h>

#include <numeric>

namespace reflash {
namespace {

using namespace std::chrono_literals;

TEST(CliList, APlateTakesItsPausesAndNoWaitRunsOut) {
    test::InProcessCli program;
    AttachVirtualBridgePlate(program.bus, MakeVirtualBridgePlate(88));
    const VirtualDuration start = program.clock.Now();
    const cli::CommandResult result = cli::RunList(program.context);
    const VirtualDuration elapsed = program.clock.Now() - start;

    ASSERT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_EQ(result.json["devices"][0]["plate"]["identity"],
              nlohmann::ordered_json::array({0, 1, 88, 0, 0, 1, 0, 1}));
    const std::vector<uint32_t> sleeps = program.clock.Sleeps();
    const auto paused =
        std::chrono::milliseconds(std::accumulate(sleeps.begin(), sleeps.end(), 0u));
    // Beyond its pauses: the plate's answers and the waits' polls, a few tens of ms; an answer
    // wait that ran out its 450 ms allowance would show here.
    EXPECT_LT(elapsed - paused, 100ms) << "paused " << paused.count() << " ms";
}

} // namespace
} // namespace reflash
