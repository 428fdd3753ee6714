// list on the virtual clock: each plate takes its pauses and its answers, and no answer wait
// runs out its allowance.
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "cli/commands/ListCommand.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <numeric>

namespace reflash {
namespace {

using namespace std::chrono_literals;

TEST(CliList, APlateTakesItsPausesAndNoWaitRunsOut) {
    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    std::atomic<bool> never{false};
    InterruptibleD2xx port(bus, never);
    const ScopedPorts ports(Ports{&clock, &shell, &port, nullptr});
    D2XXUnit::Start();
    zgen15::Start();

    cli::CommandContext context{{}, port, never};
    const VirtualDuration start = clock.Now();
    const cli::CommandResult result = cli::RunList(context);
    const VirtualDuration elapsed = clock.Now() - start;
    zgen15::Start();
    D2XXUnit::Start();

    ASSERT_EQ(result.exitCode, cli::exit_code::kDone) << result.error;
    EXPECT_EQ(result.json["devices"][0]["plate"]["identity"],
              nlohmann::ordered_json::array({0, 1, 88, 0, 0, 1, 0, 1}));
    const std::vector<uint32_t> sleeps = clock.Sleeps();
    const auto paused =
        std::chrono::milliseconds(std::accumulate(sleeps.begin(), sleeps.end(), 0u));
    // Beyond its pauses: the plate's answers and the waits' polls, a few tens of ms; an answer
    // wait that ran out its 450 ms allowance would show here.
    EXPECT_LT(elapsed - paused, 100ms) << "paused " << paused.count() << " ms";
}

} // namespace
} // namespace reflash
