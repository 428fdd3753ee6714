#pragma once
#include "platform/ForwardingD2xx.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace reflash {

// A D2xx port in front of another that numbers every call (from 1), whatever device it
// concerns, and runs `beforeCall` with that number just before passing the call on: the
// moment at which a test pulls the plate or silences it.
class CallCountingD2xx final : public ForwardingD2xx {
public:
    using ForwardingD2xx::ForwardingD2xx;

    std::function<void(uint32_t call)> beforeCall;
    uint32_t Calls() const { return calls_.load(); }
    uint32_t ListCalls() const { return listCalls_.load(); }
    void Restart() {
        calls_ = 0;
        listCalls_ = 0;
    }

protected:
    void BeforeCall(D2xxCall which) override {
        if (which == D2xxCall::ListDevices)
            ++listCalls_;
        const uint32_t call = ++calls_;
        if (beforeCall)
            beforeCall(call);
    }

private:
    std::atomic<uint32_t> calls_{0};
    std::atomic<uint32_t> listCalls_{0};
};

} // namespace reflash
