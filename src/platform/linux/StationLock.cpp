// The station lock on Linux: a lock file held with flock.
#include "platform/StationLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

namespace reflash {

namespace {

bool IsFolder(const char* path) {
    struct stat info;
    return path != nullptr && *path != '\0' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The user's runtime folder is the place for it: private, and emptied at log-out.
std::string LockFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); IsFolder(runtime))
        return runtime;
    if (IsFolder("/tmp"))
        return "/tmp";
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    return error ? std::string(".") : temporary.string();
}

// The holder writes its id right after it took the lock: a reader that came in between finds
// the file empty and waits a moment for it.
uint32_t ReadHolder(int fd) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        char text[24] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) {
            const unsigned long pid = std::strtoul(text, nullptr, 10);
            if (pid != 0 && pid <= UINT32_MAX)
                return static_cast<uint32_t>(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

} // namespace

StationLock::Outcome StationLock::Take(const std::string& identity) {
    const std::string path =
        (std::filesystem::path(LockFolder()) / (StationLockName(identity) + ".lock")).string();
    // Not inherited by the programs this one starts, and no link planted in a shared /tmp
    // followed. A file of another user's is read only: flock takes a read-only file too.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    const bool writable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Unavailable{path + ": " + std::generic_category().message(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const uint32_t pid = ReadHolder(fd);
            ::close(fd);
            return HeldBy{pid};
        }
        ::close(fd);
        return Unavailable{path + ": " + std::generic_category().message(error)};
    }
    if (writable) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // The lock holds all the same; only the second station cannot name this one.
        }
    }
    return StationLock(fd, 0, path);
}

StationLock::StationLock(StationLock&& other) noexcept
    : handle_(other.handle_), shared_(other.shared_), where_(std::move(other.where_)) {
    other.handle_ = -1;
    other.shared_ = 0;
}

StationLock& StationLock::operator=(StationLock&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = other.handle_;
        shared_ = other.shared_;
        where_ = std::move(other.where_);
        other.handle_ = -1;
        other.shared_ = 0;
    }
    return *this;
}

StationLock::~StationLock() {
    Release();
}

// The file stays: removing it would let a process that opened it just before lock a file
// that another then no longer sees, and two stations would run. Closing frees the lock; the id
// left in the file names no holder once nothing holds it.
void StationLock::Release() {
    if (handle_ < 0)
        return;
    ::close(static_cast<int>(handle_));
    handle_ = -1;
}

} // namespace reflash
