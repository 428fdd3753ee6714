#pragma once
// One frame to a virtual bridge plate and its answer, through any D2xx: the plate's FT-X link
// set, the frame written, the queue polled until the answer is whole, the answer read.
#include "platform/D2xx.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace reflash::test {

// Single calls through a D2xx that must succeed, with what they give back.
inline FtHandle OpenDevice(D2xx& d2xx, int index) {
    FtHandle handle = nullptr;
    EXPECT_EQ(d2xx.Open(index, &handle), FT_OK);
    return handle;
}

inline uint32_t QueuedBytes(D2xx& d2xx, FtHandle handle) {
    uint32_t queued = 0;
    EXPECT_EQ(d2xx.GetQueueStatus(handle, &queued), FT_OK);
    return queued;
}

// What one read of up to `size` bytes returns.
inline Bytes ReadUpTo(D2xx& d2xx, FtHandle handle, uint32_t size) {
    Bytes bytes(size);
    uint32_t got = 0;
    EXPECT_EQ(d2xx.Read(handle, bytes.data(), size, &got), FT_OK);
    bytes.resize(got);
    return bytes;
}

// Sets 2,000,000 baud, 8 data bits, one stop bit, no parity, no flow control.
inline void SetPlateLink(D2xx& d2xx, FtHandle handle) {
    ASSERT_EQ(d2xx.SetBaudRate(handle, 2'000'000), FT_OK);
    ASSERT_EQ(d2xx.SetDataCharacteristics(handle, 8, 0, 0), FT_OK);
    ASSERT_EQ(d2xx.SetFlowControl(handle, 0, 0x11, 0x13), FT_OK);
}

// `wait` lets time pass between two looks at the queue; at most `polls` looks. Returns what was
// read: the whole answer, or what came before the polls ran out.
inline Bytes Exchange(D2xx& d2xx, FtHandle handle, Bytes frame, size_t answerSize,
                      const std::function<void()>& wait, int polls = 5000) {
    uint32_t written = 0;
    EXPECT_EQ(d2xx.Write(handle, frame.data(), static_cast<uint32_t>(frame.size()), &written),
              FT_OK);
    EXPECT_EQ(written, frame.size());
    uint32_t queued = 0;
    for (int i = 0; i < polls; ++i) {
        EXPECT_EQ(d2xx.GetQueueStatus(handle, &queued), FT_OK);
        if (queued >= answerSize)
            break;
        wait();
    }
    Bytes answer(queued);
    uint32_t got = 0;
    EXPECT_EQ(d2xx.Read(handle, answer.data(), queued, &got), FT_OK);
    answer.resize(got);
    return answer;
}

// The identity block read (10, 8, 8, 255) and its answer: 10, the 8 bytes, 255.
inline Bytes ReadIdentity(D2xx& d2xx, FtHandle handle, const std::function<void()>& wait) {
    return Exchange(d2xx, handle, {10, 8, 8, 255}, 10, wait);
}

// Writes one EEPROM byte (11, address, 1, value, 255); the plate answers 11, status, 255.
inline Bytes WriteEepromByte(D2xx& d2xx, FtHandle handle, uint8_t address, uint8_t value,
                             const std::function<void()>& wait) {
    return Exchange(d2xx, handle, {11, address, 1, value, 255}, 3, wait);
}

} // namespace reflash::test
