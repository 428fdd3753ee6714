#pragma once
#include <cstdint>
#include <memory>

namespace reflash {

// A block of memory with a size and a position, as the acquisition path keeps its images in.
// The size is set once and never grows; a write stops at the end.
class MemoryStream {
public:
    MemoryStream() = default;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    // Gives the stream `size` bytes (not cleared) and position 0. False, with the stream empty,
    // when `size` is negative or the memory cannot be had; never raises.
    bool SetSize(int64_t size);

    // Empties the stream and gives its memory back.
    void Clear();

    // Copies up to `length` bytes to the position and moves the position past them, never
    // beyond the end. Returns the number of bytes copied.
    int64_t Write(const void* bytes, int64_t length);

    uint8_t* Memory() { return memory_.get(); }
    const uint8_t* Memory() const { return memory_.get(); }
    int64_t Size() const { return size_; }
    int64_t Position() const { return position_; }
    void SetPosition(int64_t position);

private:
    std::unique_ptr<uint8_t[]> memory_;
    int64_t size_ = 0;
    int64_t position_ = 0;
};

} // namespace reflash
