// reflash-cli closes every device it opened, whatever the road returned: a plate pulled at any
// call of its road is not left held (the connection's own close answers "no longer present"
// and closes nothing, as the window has it).
#include "InProcessCli.h"
#include "cli/commands/PlateReset.h"
#include "virtual/VirtualBridgePlate.h"

#include <gtest/gtest.h>

#include <set>

namespace reflash {
namespace {

struct Outcome {
    bool leftOpen = false; // a handle FT_Open gave that no FT_Close was given
    size_t calls = 0;      // the calls that reached the bus
};

// The bus frees a pulled device at once; the maker's library and the drop-in keep the handle
// (and its lock) until it is closed, so what counts is every handle opened being closed.
bool SomeHandleLeftOpen(const std::vector<VirtualBridgeCallRecord>& calls) {
    std::set<FtHandle> open;
    for (const auto& call : calls) {
        if (call.call == VirtualBridgeCall::Open && call.status == FT_OK && call.handle)
            open.insert(call.handle);
        else if (call.call == VirtualBridgeCall::Close)
            open.erase(call.handle);
    }
    return !open.empty();
}

// One `reset --verify` of the plate on a bus of its own, pulled after `pullAfter` calls (none:
// it stays), run as the program runs it: with or without the closing of what is left open.
Outcome ResetPulled(std::optional<uint32_t> pullAfter, bool closeLeftovers) {
    test::InProcessCli program;
    const int device = AttachVirtualBridgePlate(program.bus, MakeVirtualBridgePlate(88)).device;
    if (pullAfter)
        program.bus.UnplugAfterCalls(device, *pullAfter);
    cli::ResetOptions options;
    options.request.verify = true;
    program.Runner(closeLeftovers).Run([&] { return cli::RunReset(options, program.context); });
    const auto calls = program.bus.Calls();
    return {SomeHandleLeftOpen(calls) || program.bus.IsOpen(device), calls.size()};
}

TEST(CliEveryDeviceClosed, APlatePulledAtAnyCallOfItsRoadIsClosed) {
    const Outcome whole = ResetPulled(std::nullopt, true);
    ASSERT_FALSE(whole.leftOpen);
    ASSERT_GT(whole.calls, 20u);
    bool someLeftByTheRoad = false;
    for (uint32_t pull = 0; pull < whole.calls; ++pull) {
        SCOPED_TRACE("pulled after " + std::to_string(pull) + " calls");
        EXPECT_FALSE(ResetPulled(pull, true).leftOpen);
        someLeftByTheRoad = someLeftByTheRoad || ResetPulled(pull, false).leftOpen;
    }
    // The road alone leaves such a plate open: what this test is about.
    EXPECT_TRUE(someLeftByTheRoad);
}

} // namespace
} // namespace reflash
