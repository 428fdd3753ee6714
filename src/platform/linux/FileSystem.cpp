// The file-system functions on POSIX systems.
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace reflash {

namespace {

std::string Reason(int error) {
    return std::generic_category().message(error);
}

} // namespace

std::filesystem::path WindowPath(const std::string& text) {
    return std::filesystem::path(text);
}

std::string WindowText(const std::filesystem::path& path) {
    return path.native();
}

PathKind KindOfPath(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return PathKind::Absent;
    return S_ISREG(info.st_mode) ? PathKind::RegularFile : PathKind::Other;
}

PathKind KindOfPath(const std::filesystem::path& path) {
    return KindOfPath(path.native());
}

namespace {

// Every byte to the descriptor; the failure's reason otherwise.
AppendResult WriteAll(int fd, std::string_view bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return {AppendResult::WriteFailed, Reason(written < 0 ? errno : ENOSPC)};
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return {AppendResult::Appended, {}};
}

} // namespace

namespace {

// Opens `path` to append records, created when missing; -1 with errno otherwise. A file is
// opened for reading too where that is allowed, for its last byte; anything else (a pipe, a
// device) write-only, as it would be opened for writing anyway.
int OpenForRecords(const std::string& path) {
    const int flags = O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC;
    const PathKind kind = KindOfPath(path);
    int fd = -1;
    if (kind != PathKind::Other) {
        do {
            fd = ::open(path.c_str(), O_RDWR | flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EACCES)
            return fd;
    }
    do {
        fd = ::open(path.c_str(), O_WRONLY | flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the plain file behind `fd` has bytes and the last is not a line end. False when it
// cannot be told (write-only): the record is then appended as it is.
bool EndsInTornLine(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return false;
    char last = '\n';
    return ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

} // namespace

AppendResult AppendRecord(const std::string& path, std::string_view bytes) {
    const int fd = OpenForRecords(path);
    if (fd < 0)
        return {AppendResult::OpenFailed, Reason(errno)};
    // One write either way, so that the line end and its record are not torn apart.
    std::string ended;
    if (EndsInTornLine(fd)) {
        ended.reserve(bytes.size() + 1);
        ended.append(1, '\n').append(bytes);
        bytes = ended;
    }
    AppendResult result = WriteAll(fd, bytes);
    // A device or a pipe has no disk to flush to (EINVAL); a file must reach its own.
    if (result.outcome == AppendResult::Appended && ::fsync(fd) != 0 && errno != EINVAL &&
        errno != ENOTSUP)
        result = {AppendResult::WriteFailed, Reason(errno)};
    if (::close(fd) != 0 && result.outcome == AppendResult::Appended)
        result = {AppendResult::CloseFailed, Reason(errno)};
    return result;
}

std::string AppendRefusal(const std::string& path) {
    const int fd = OpenForRecords(path);
    if (fd < 0)
        return Reason(errno);
    ::close(fd);
    return {};
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

AppendResult AppendToExistingFile(const std::string& path, std::string_view bytes) {
    // Looked at first, so that nothing but a plain file is ever opened (opening a device can
    // have effects of its own).
    if (KindOfPath(path) != PathKind::RegularFile)
        return {AppendResult::NoFile, {}};
    // No O_CREAT: a file that vanished since is not made again. O_NONBLOCK: should a pipe have
    // taken the file's place meanwhile, the open does not wait for its reader.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENXIO)
            return {AppendResult::NoFile, {}};
        return {AppendResult::OpenFailed, Reason(error)};
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {AppendResult::NoFile, {}};
    }

    AppendResult result = WriteAll(fd, bytes);
    if (::close(fd) != 0 && result.outcome == AppendResult::Appended)
        result = {AppendResult::CloseFailed, Reason(errno)};
    return result;
}

AppendResult AppendToExistingFile(const std::filesystem::path& path, std::string_view bytes) {
    return AppendToExistingFile(path.native(), bytes);
}

} // namespace reflash
