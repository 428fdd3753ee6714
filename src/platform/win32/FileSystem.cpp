// The file-system functions on Windows.
#include "platform/FileSystem.h"
#include "platform/win32/AppendHandle.h"

namespace reflash {

namespace {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(const wchar_t* wide, int length, UINT codePage) {
    const int size = WideCharToMultiByte(codePage, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, wide, length, text.data(), size, nullptr, nullptr);
    return text;
}

// The system's text for an error code, without its line end: in the ANSI code page for the
// window's paths (CP_ACP), in UTF-8 for the program's (CP_UTF8).
std::string Reason(DWORD error, UINT codePage) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = length > 0 && text != nullptr
                             ? Narrow(text, static_cast<int>(length), codePage)
                             : "error " + std::to_string(error);
    if (text != nullptr)
        LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return reason;
}

} // namespace

namespace {

HANDLE OpenForAppending(const std::filesystem::path& path) {
    // OPEN_EXISTING: a file that vanished since is not made again. FILE_APPEND_DATA alone: every
    // write goes to the file's end as it is at that moment.
    return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

std::filesystem::path WindowPath(const std::string& text) {
    if (text.empty())
        return {};
    // What the "A" calls do with a name: the ANSI code page, widened.
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    return std::filesystem::path(wide);
}

std::string WindowText(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    return wide.empty() ? std::string()
                        : Narrow(wide.data(), static_cast<int>(wide.size()), CP_ACP);
}

HANDLE OpenForAppending(const std::string& path) {
    return OpenForAppending(WindowPath(path));
}

PathKind KindOfPath(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Absent;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return PathKind::Other;
    return PathKind::RegularFile;
}

PathKind KindOfPath(const std::string& path) {
    return KindOfPath(WindowPath(path));
}

namespace {

// Every byte to the handle; the failure's reason otherwise.
AppendResult WriteAll(HANDLE file, std::string_view bytes, UINT codePage) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr) || written == 0)
            return {AppendResult::WriteFailed, Reason(GetLastError(), codePage)};
        next += written;
        left -= written;
    }
    return {AppendResult::Appended, {}};
}

} // namespace

namespace {

// Opens `path` (UTF-8) to append records, created when missing (OPEN_ALWAYS); FILE_APPEND_DATA
// without FILE_WRITE_DATA: every write at the file's end. Read access too where it is allowed,
// for the file's last byte.
HANDLE OpenForRecords(const std::string& path) {
    const std::wstring name = Wide(path);
    for (const DWORD access : {DWORD{FILE_APPEND_DATA | FILE_READ_DATA}, DWORD{FILE_APPEND_DATA}}) {
        HANDLE file = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED)
            return file;
    }
    return INVALID_HANDLE_VALUE;
}

// Whether the file on a disk behind `file` has bytes and the last is not a line end. False
// when it cannot be told: the record is then appended as it is.
bool EndsInTornLine(HANDLE file) {
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size) || size.QuadPart == 0)
        return false;
    const ULONGLONG at = static_cast<ULONGLONG>(size.QuadPart) - 1;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    char last = '\n';
    DWORD read = 0;
    return ReadFile(file, &last, 1, &read, &where) && read == 1 && last != '\n';
}

} // namespace

AppendResult AppendRecord(const std::string& path, std::string_view bytes) {
    HANDLE file = OpenForRecords(path);
    if (file == INVALID_HANDLE_VALUE)
        return {AppendResult::OpenFailed, Reason(GetLastError(), CP_UTF8)};
    // One write either way, so that the line end and its record are not torn apart.
    std::string ended;
    if (EndsInTornLine(file)) {
        ended.reserve(bytes.size() + 1);
        ended.append(1, '\n').append(bytes);
        bytes = ended;
    }
    AppendResult result = WriteAll(file, bytes, CP_UTF8);
    // Only a file on a disk has anything to flush.
    if (result.outcome == AppendResult::Appended && GetFileType(file) == FILE_TYPE_DISK &&
        !FlushFileBuffers(file))
        result = {AppendResult::WriteFailed, Reason(GetLastError(), CP_UTF8)};
    if (!CloseHandle(file) && result.outcome == AppendResult::Appended)
        result = {AppendResult::CloseFailed, Reason(GetLastError(), CP_UTF8)};
    return result;
}

std::string AppendRefusal(const std::string& path) {
    HANDLE file = OpenForRecords(path);
    if (file == INVALID_HANDLE_VALUE)
        return Reason(GetLastError(), CP_UTF8);
    CloseHandle(file);
    return {};
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), Wide(mode).c_str());
}

AppendResult AppendToExistingFile(const std::string& path, std::string_view bytes) {
    return AppendToExistingFile(WindowPath(path), bytes);
}

AppendResult AppendToExistingFile(const std::filesystem::path& path, std::string_view bytes) {
    if (KindOfPath(path) != PathKind::RegularFile)
        return {AppendResult::NoFile, {}};
    HANDLE file = OpenForAppending(path);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            KindOfPath(path) != PathKind::RegularFile)
            return {AppendResult::NoFile, {}};
        return {AppendResult::OpenFailed, Reason(error, CP_ACP)};
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return {AppendResult::NoFile, {}};
    }

    AppendResult result = WriteAll(file, bytes, CP_ACP);
    if (!CloseHandle(file) && result.outcome == AppendResult::Appended)
        result = {AppendResult::CloseFailed, Reason(GetLastError(), CP_ACP)};
    return result;
}

} // namespace reflash
