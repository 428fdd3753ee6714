#pragma once
#include <string>

namespace reflash {

// Full path of the running executable, as 8-bit text; empty when the system cannot tell.
std::string ExecutablePath();

} // namespace reflash
