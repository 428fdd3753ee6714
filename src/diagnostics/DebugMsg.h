#pragma once
#include <string>

namespace reflash {

// The text to the debugger output only. Any thread; never blocks or fails.
void DebugMsg(const std::string& text);

} // namespace reflash
