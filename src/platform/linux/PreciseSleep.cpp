// Sleeps on Linux: nanosleep is already to the millisecond.
#include "platform/PreciseSleep.h"

#include <chrono>
#include <thread>

namespace reflash {

void PreciseSleep(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace reflash
