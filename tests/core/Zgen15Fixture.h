#pragma once
// What the bridge-plate connection tests share: the virtual clock, a recording shell, the
// virtual bridge bus installed as the ports, and the modules started afresh.
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace reflash::test {

using std::chrono::milliseconds;

// `before` bytes of `fill`, then the end marker 255, 255, 255.
inline Bytes WithEndMarker(size_t before, uint8_t fill) {
    Bytes bytes(before + 3, fill);
    std::fill(bytes.end() - 3, bytes.end(), uint8_t{255});
    return bytes;
}

// A plate that answers each frame written with the next answer of its script (nothing once the
// script is used up), each answer after its delay and at its pace per byte.
class ScriptedPlate final : public BridgePlateModel {
public:
    struct Answer {
        Bytes bytes;
        VirtualDuration delay{};
        VirtualDuration perByte{};
    };

    void OnWrite(const uint8_t*, size_t, BridgeLink& link) override {
        if (answers.empty())
            return;
        link.Send(answers.front().bytes, answers.front().delay, answers.front().perByte);
        answers.pop_front();
    }
    void OnPurge(uint32_t mask, BridgeLink& link) override {
        // A plate still talking: what it sends right after a receive purge.
        if ((mask & FT_PURGE_RX) == 0 || afterPurge.empty())
            return;
        link.Send(afterPurge.front());
        afterPurge.pop_front();
    }

    std::deque<Answer> answers;
    std::deque<Bytes> afterPurge;
};

class Zgen15Fixture : public ::testing::Test {
protected:
    Zgen15Fixture() {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~Zgen15Fixture() override { zgen15::Start(); }

    // An FT-X bridge with the scripted plate behind it, opened through the access layer.
    int OpenScriptedDevice() {
        const int device = bus.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, "S1", "scripted"}, plate);
        EXPECT_EQ(BridgeOpen(0), 0);
        bus.ClearCalls();
        return device;
    }

    // Calls of one kind in the bus's log, in order.
    std::vector<VirtualBridgeCallRecord> CallsOf(VirtualBridgeCall kind) const {
        std::vector<VirtualBridgeCallRecord> found;
        for (const auto& call : bus.Calls())
            if (call.call == kind)
                found.push_back(call);
        return found;
    }

    // Elapsed virtual time since `start`, in whole and fractional ms.
    double MsSince(VirtualDuration start) const {
        return std::chrono::duration<double, std::milli>(clock.Now() - start).count();
    }

    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    ScopedPorts ports{Ports{&clock, &shell, &bus, nullptr}};
    std::shared_ptr<ScriptedPlate> plate = std::make_shared<ScriptedPlate>();
};

} // namespace reflash::test
