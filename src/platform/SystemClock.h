#pragma once
#include "platform/Clock.h"

namespace reflash {

// The machine's monotonic clock. The tick count starts near 0 at the first reading of the
// process and wraps at 2^32 ms, as the system tick count does.
class SystemClock final : public Clock {
public:
    uint32_t TickCount() override;
    void Sleep(uint32_t ms) override;
    int64_t CounterFrequency() override;
    int64_t CounterValue() override;
};

} // namespace reflash
