#include "platform/ExecutablePath.h"

#include <windows.h>

#include <vector>

namespace reflash {

std::string ExecutablePath() {
    // The path may be longer than MAX_PATH: grow until it fits.
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace reflash
