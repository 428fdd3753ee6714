// The D2xx port's contract on the libftdi1 backend through the real libftdi1 and libusb, on
// emulated bridge chips with virtual plates behind them.
#include "UsbTestBed.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/linux/LibFtdiBridge.h"
#include "support/ConformancePlate.h"
#include "support/D2xxConformance.h"
#include "virtual/VirtualClock.h"

#include <chrono>
#include <memory>
#include <vector>

namespace reflash::usbtest {
namespace {

class EmulatedChipTarget final : public test::D2xxConformanceTarget {
public:
    D2xx& Port() override { return *bridge_; }
    void Plug(const std::vector<test::ConformanceChip>& chips) override {
        for (const test::ConformanceChip& chip : chips)
            chips_.push_back(bed_.PlugPlate(test::PlateFor(chip)).chip);
    }
    void Unplug(size_t n) override { bed_.Unplug(*chips_.at(n)); }
    void Pass() override { clock_.Advance(std::chrono::milliseconds(1)); }

private:
    VirtualClock clock_;
    UsbTestBed bed_{clock_};
    RecordingShell shell_;
    ScopedPorts ports_{{&clock_, &shell_, nullptr, nullptr}};
    std::vector<EmulatedBridgeChip*> chips_;
    // Closes what it holds before the chips go.
    std::unique_ptr<LibFtdiBridge> bridge_ = std::make_unique<LibFtdiBridge>();
};

INSTANTIATE_TEST_SUITE_P(Usb, D2xxConformance,
                         ::testing::Values(test::D2xxConformanceAdapter{
                             "LibFtdiOnEmulatedChip",
                             [] { return std::make_unique<EmulatedChipTarget>(); }}),
                         test::D2xxConformanceName);

} // namespace
} // namespace reflash::usbtest
