// The D2xx port's contract on the libftdi1 backend over the fake libftdi.
#include "LibFtdiFake.h"
#include "platform/linux/LibFtdiBridge.h"
#include "support/D2xxConformance.h"

#include <memory>
#include <vector>

namespace reflash {
namespace {

class LibFtdiTarget final : public test::D2xxConformanceTarget {
public:
    LibFtdiTarget() { test::fake = &libftdi_; }
    ~LibFtdiTarget() override {
        bridge_.reset();
        // Every context and list the adapter took has been given back.
        EXPECT_EQ(libftdi_.liveContexts, 0);
        EXPECT_EQ(libftdi_.liveListEntries, 0);
        test::fake = nullptr;
    }

    D2xx& Port() override { return *bridge_; }
    void Plug(const std::vector<test::ConformanceChip>& chips) override {
        for (const test::ConformanceChip& chip : chips) {
            test::FakeChip& fake =
                libftdi_.Add(chip.type == FT_DEVICE_232H ? LibFtdiBridge::kProductFt232h
                                                         : LibFtdiBridge::kProductFtX,
                             chip.serial);
            fake.description = chip.description;
            fake.answer = chip.Answer();
            chips_.push_back(&fake);
        }
    }
    void Unplug(size_t n) override { chips_.at(n)->unplugged = true; }

private:
    test::FakeLibFtdi libftdi_;
    std::vector<test::FakeChip*> chips_;
    std::unique_ptr<LibFtdiBridge> bridge_ = std::make_unique<LibFtdiBridge>(test::kFakeApi);
};

INSTANTIATE_TEST_SUITE_P(Backends, D2xxConformance,
                         ::testing::Values(test::D2xxConformanceAdapter{
                             "LibFtdiOverFake", [] { return std::make_unique<LibFtdiTarget>(); }}),
                         test::D2xxConformanceName);

} // namespace
} // namespace reflash
