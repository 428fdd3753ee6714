#pragma once
// The D2xx port's contract, stated once and run against every adapter: each adapter's test
// program implements D2xxConformanceTarget for it and instantiates the suite,
//
//   INSTANTIATE_TEST_SUITE_P(Core, D2xxConformance,
//                            ::testing::Values(test::D2xxConformanceAdapter{
//                                "VirtualBus", [] { return std::make_unique<BusTarget>(); }}),
//                            test::D2xxConformanceName);
//
// and links reflash_d2xx_conformance, which holds the cases. What the cases assert is what the
// core relies on (bridge/D2XXUnit.cpp and the connection above it): the number-only count, the
// open by index, the device information, byte counts of writes and reads of the queued bytes,
// the queue status, the purges, the plate's link, and the statuses of a closed handle and of an
// unplugged device. An adapter that cannot do what a case needs says so through its
// capabilities, and the case is skipped with the reason rather than asserted more loosely.
#include "platform/D2xx.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace reflash::test {

// The frame the cases send: the plates' read of the 8-byte identity block at EEPROM address 8.
// Every adapter's far side can answer it: the plates of the virtual devices answer it from
// their EEPROM, a fake chip with canned bytes.
inline const Bytes kConformanceRequest = {10, 8, 8, 255};

// A bridge chip to plug in, with the plate behind it.
struct ConformanceChip {
    uint32_t type = FT_DEVICE_X_SERIES; // FT_DEVICE_X_SERIES or FT_DEVICE_232H
    std::string serial;                 // at most 16 bytes
    std::string description;            // at most 64 bytes
    // The plate's identity block: it answers kConformanceRequest with 10, these bytes, 255,
    // once the link is the plate's (2,000,000 baud, 8N1, no flow control; behind an FT232H
    // any link).
    std::array<uint8_t, 8> identity{};

    uint32_t UsbId() const { return type == FT_DEVICE_232H ? 0x04036014u : 0x04036015u; }
    Bytes Answer() const {
        Bytes answer(identity.size() + 2);
        answer.front() = 10;
        std::copy(identity.begin(), identity.end(), answer.begin() + 1);
        answer.back() = 255;
        return answer;
    }
};

// One adapter under test, made afresh for each case.
class D2xxConformanceTarget {
public:
    virtual ~D2xxConformanceTarget() = default;

    // The adapter. Before Plug, no device is attached.
    virtual D2xx& Port() = 0;

    // Why chips cannot be plugged into this adapter (empty when they can).
    virtual std::string CannotPlug() const { return {}; }
    // Why a plugged chip cannot be pulled out (empty when it can).
    virtual std::string CannotUnplug() const { return {}; }

    // Attaches the chips; called at most once a case. The port's next FT_ListDevices counts
    // them (in any order: the adapter lists them as its system does).
    virtual void Plug(const std::vector<ConformanceChip>& chips) = 0;
    // Pulls out chip `n` of Plug's list, as a technician pulls the cable.
    virtual void Unplug(size_t n) = 0;

    // Lets a little time pass between two looks at the receive queue, so that an answer on its
    // way arrives (a virtual clock moves on; nothing to do where answers come at once).
    virtual void Pass() {}
};

struct D2xxConformanceAdapter {
    std::string name; // a test name's part: letters and digits
    std::function<std::unique_ptr<D2xxConformanceTarget>()> make;
};

inline void PrintTo(const D2xxConformanceAdapter& adapter, std::ostream* out) {
    *out << adapter.name;
}

// The adapter's name as the cases' suffix.
inline std::string
D2xxConformanceName(const ::testing::TestParamInfo<D2xxConformanceAdapter>& info) {
    return info.param.name;
}

} // namespace reflash::test

namespace reflash {

class D2xxConformance : public ::testing::TestWithParam<test::D2xxConformanceAdapter> {
protected:
    void SetUp() override;
    void TearDown() override;

    D2xx& Port() { return target_->Port(); }
    test::D2xxConformanceTarget& Target() { return *target_; }

    // Plugs the chips in and checks that the port counts them.
    void PlugAndCount(const std::vector<test::ConformanceChip>& chips);
    // Opens the one chip plugged in and sets the plate's link.
    FtHandle OpenWithLink();
    // Polls the queue (letting time pass between looks) until at least `size` bytes wait or
    // `looks` looks were taken; returns the last count.
    uint32_t AwaitQueued(FtHandle handle, uint32_t size, int looks = 200);

private:
    std::unique_ptr<test::D2xxConformanceTarget> target_;
};

} // namespace reflash
