// The file-system functions on Windows.
#include "platform/FileSystem.h"
#include "platform/win32/AppendHandle.h"

namespace reflash {

namespace {

// The system's text for an error code, without its line end.
std::string Reason(DWORD error) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = length > 0 && text != nullptr ? std::string(text, length)
                                                       : "error " + std::to_string(error);
    if (text != nullptr)
        LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return reason;
}

} // namespace

HANDLE OpenForAppending(const std::string& path) {
    // OPEN_EXISTING: a file that vanished since is not made again. FILE_APPEND_DATA alone: every
    // write goes to the file's end as it is at that moment.
    return CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

PathKind KindOfPath(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Absent;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return PathKind::Other;
    return PathKind::RegularFile;
}

namespace {

// Every byte to the handle; the failure's reason otherwise.
AppendResult WriteAll(HANDLE file, std::string_view bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr) || written == 0)
            return {AppendResult::WriteFailed, Reason(GetLastError())};
        next += written;
        left -= written;
    }
    return {AppendResult::Appended, {}};
}

} // namespace

AppendResult AppendRecord(const std::string& path, std::string_view bytes) {
    // OPEN_ALWAYS: created when missing; FILE_APPEND_DATA: every write at the file's end.
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {AppendResult::OpenFailed, Reason(GetLastError())};
    AppendResult result = WriteAll(file, bytes);
    // Only a file on a disk has anything to flush.
    if (result.outcome == AppendResult::Appended && GetFileType(file) == FILE_TYPE_DISK &&
        !FlushFileBuffers(file))
        result = {AppendResult::WriteFailed, Reason(GetLastError())};
    if (!CloseHandle(file) && result.outcome == AppendResult::Appended)
        result = {AppendResult::CloseFailed, Reason(GetLastError())};
    return result;
}

AppendResult AppendToExistingFile(const std::string& path, std::string_view bytes) {
    if (KindOfPath(path) != PathKind::RegularFile)
        return {AppendResult::NoFile, {}};
    HANDLE file = OpenForAppending(path);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            KindOfPath(path) != PathKind::RegularFile)
            return {AppendResult::NoFile, {}};
        return {AppendResult::OpenFailed, Reason(error)};
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return {AppendResult::NoFile, {}};
    }

    AppendResult result = WriteAll(file, bytes);
    if (!CloseHandle(file) && result.outcome == AppendResult::Appended)
        result = {AppendResult::CloseFailed, Reason(GetLastError())};
    return result;
}

} // namespace reflash
