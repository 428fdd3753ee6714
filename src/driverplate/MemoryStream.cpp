/*
 * Holds one heap block whose position stays between 0 and its size, which Write relies on for its
 * bounds.
 */
#include "driverplate/MemoryStream.h"

#include <cstring>
#include <limits>
#include <new>

namespace reflash {

bool MemoryStream::SetSize(int64_t size) {
    Clear();
    if (size < 0 || static_cast<uint64_t>(size) > std::numeric_limits<std::size_t>::max())
        return false;
    if (size == 0)
        return true;
    // Default-initialised: the pages are only touched when written.
    memory_.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]);
    if (!memory_)
        return false;
    // Set only once the memory exists, so a size above 0 implies a block.
    size_ = size;
    return true;
}

void MemoryStream::Clear() {
    memory_.reset();
    size_ = 0;
    position_ = 0;
}

int64_t MemoryStream::Write(const void* bytes, int64_t length) {
    if (length <= 0 || position_ >= size_)
        return 0;
    // With size 10 and position 8, a length of 5 copies 2 bytes; comparing against the remainder
    // avoids overflow in position_ + length.
    const int64_t count = length < size_ - position_ ? length : size_ - position_;
    std::memcpy(memory_.get() + position_, bytes, static_cast<std::size_t>(count));
    position_ += count;
    return count;
}

void MemoryStream::SetPosition(int64_t position) {
    position_ = position < 0 ? 0 : (position > size_ ? size_ : position);
}

} // namespace reflash
