#include "virtual/dropin/PlateLock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace reflash {

#if defined(_WIN32)

std::unique_ptr<PlateLock> PlateLock::Take(const std::string& lockFile, uint32_t byte,
                                           Outcome& outcome, std::string* why, bool wait) {
    // Shared for everything: the lock is on a byte range, not on the file.
    HANDLE file = CreateFileA(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        outcome = Outcome::Failed;
        if (why)
            *why = "cannot open " + lockFile + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    OVERLAPPED at{};
    at.Offset = byte;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(file, flags, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        outcome = !wait && error == ERROR_LOCK_VIOLATION ? Outcome::Held : Outcome::Failed;
        if (outcome == Outcome::Failed && why)
            *why = "cannot lock " + lockFile + " (error " + std::to_string(error) + ")";
        return nullptr;
    }
    outcome = Outcome::Taken;
    return std::unique_ptr<PlateLock>(new PlateLock(reinterpret_cast<intptr_t>(file), byte));
}

PlateLock::~PlateLock() {
    OVERLAPPED at{};
    at.Offset = byte_;
    // Closing alone would release the lock too, but at no promised moment; unlocking first lets
    // the next Take succeed at once.
    UnlockFileEx(reinterpret_cast<HANDLE>(file_), 0, 1, 0, &at);
    CloseHandle(reinterpret_cast<HANDLE>(file_));
}

#else

std::unique_ptr<PlateLock> PlateLock::Take(const std::string& lockFile, uint32_t byte,
                                           Outcome& outcome, std::string* why, bool wait) {
    // A descriptor of its own per lock: an open-file-description lock belongs to it alone, so
    // that closing it drops this plate's lock and no other.
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        outcome = Outcome::Failed;
        if (why)
            *why = "cannot open " + lockFile + " (" + std::strerror(errno) + ")";
        return nullptr;
    }
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(byte);
    range.l_len = 1;
    int result;
    do // a signal's handler may cut a wait short
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    while (result != 0 && wait && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        close(fd);
        outcome = !wait && (error == EAGAIN || error == EACCES) ? Outcome::Held : Outcome::Failed;
        if (outcome == Outcome::Failed && why)
            *why = "cannot lock " + lockFile + " (" + std::strerror(error) + ")";
        return nullptr;
    }
    outcome = Outcome::Taken;
    return std::unique_ptr<PlateLock>(new PlateLock(fd, byte));
}

// O_CLOEXEC keeps a program started by exec from inheriting the descriptor and prolonging the
// lock.
PlateLock::~PlateLock() {
    close(static_cast<int>(file_)); // drops the lock
}

#endif

} // namespace reflash
