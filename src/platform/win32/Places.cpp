// The per-user and machine-wide places on Windows.
#include "platform/Places.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace reflash {

namespace {

constexpr const wchar_t* kName = L"Reflash";

// %variable%\Reflash, read wide: a user name outside the code page stays whole.
std::optional<std::filesystem::path> KnownFolder(const wchar_t* variable) {
    const wchar_t* value = _wgetenv(variable);
    if (value == nullptr || *value == L'\0')
        return std::nullopt;
    return std::filesystem::path(value) / kName;
}

} // namespace

std::optional<std::filesystem::path> UserDataFolder() {
    return KnownFolder(L"LOCALAPPDATA");
}

std::optional<std::filesystem::path> UserConfigFolder() {
    return KnownFolder(L"LOCALAPPDATA");
}

std::optional<std::filesystem::path> UserStateFolder() {
    return KnownFolder(L"LOCALAPPDATA");
}

std::optional<std::filesystem::path> MachineConfigFolder() {
    return KnownFolder(L"ProgramData");
}

bool MayCreateFilesIn(const std::filesystem::path& folder) {
    // A file made and gone again is the one answer that takes in everything that may refuse a
    // write (the ACL, a read-only volume or share, controlled folder access). A 64-bit program
    // is never redirected to the virtual store, so the probe lands where the files would.
    const std::filesystem::path base = folder.empty() ? std::filesystem::path(L".") : folder;
    for (unsigned attempt = 0; attempt < 4; ++attempt) {
        const std::wstring name = L".reflash-probe-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(GetTickCount() + attempt) + L".tmp";
        const std::filesystem::path probe = base / name;
        HANDLE file = CreateFileW(
            probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return true;
        }
        // A name taken by chance is tried again under another; any other refusal is the answer.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

} // namespace reflash
