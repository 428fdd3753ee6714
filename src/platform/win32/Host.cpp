#include "platform/Host.h"

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace reflash {

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &length) || length == 0)
        return "unknown";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), text.data(), bytes, nullptr,
                        nullptr);
    return text;
}

void RingTerminalBell() {
    if (_isatty(_fileno(stdout)) != 0) {
        std::fputs("\a", stdout);
        std::fflush(stdout);
        return;
    }
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(console, "\a", 1, &written, nullptr);
    CloseHandle(console);
}

} // namespace reflash
