// The D2xx port's contract on the virtual bus, with virtual plates on the virtual clock.
#include "support/ConformancePlate.h"
#include "support/D2xxConformance.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <chrono>
#include <memory>
#include <vector>

namespace reflash {
namespace {

// Lets the shared D2xxConformance suite drive a simulated bus: each chip it plugs in becomes a
// virtual plate, and time passes only as far as the clock is advanced.
class VirtualBusTarget final : public test::D2xxConformanceTarget {
public:
    D2xx& Port() override { return bus_; }
    void Plug(const std::vector<test::ConformanceChip>& chips) override {
        for (const test::ConformanceChip& chip : chips)
            devices_.push_back(AttachVirtualBridgePlate(bus_, test::PlateFor(chip)).device);
    }
    // An unplugged entry stays in devices_, so n keeps its meaning: after two chips and Unplug(0),
    // the second is still 1. An n out of range throws.
    void Unplug(size_t n) override { bus_.Unplug(devices_.at(n)); }
    void Pass() override { clock_.Advance(std::chrono::milliseconds(1)); }

private:
    VirtualClock clock_;
    // Built from clock_, so it must stay declared after it.
    VirtualBridgeBus bus_{clock_};
    std::vector<int> devices_;
};

INSTANTIATE_TEST_SUITE_P(Core, D2xxConformance,
                         ::testing::Values(test::D2xxConformanceAdapter{
                             "VirtualBus", [] { return std::make_unique<VirtualBusTarget>(); }}),
                         test::D2xxConformanceName);

} // namespace
} // namespace reflash
