#pragma once
#include <cstdint>
#include <vector>

namespace reflash::test {

// Frames, answers, EEPROM contents and pipe blocks as the tests write and compare them.
using Bytes = std::vector<uint8_t>;

} // namespace reflash::test
