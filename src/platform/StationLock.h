#pragma once
#include <cstdint>
#include <string>
#include <variant>

namespace reflash {

// At most one station per machine and bridge library: a second one would open the plates the
// first is resetting. Held by the process that took it until it is destroyed or the process
// ends, however it ends (the system frees it then). One implementation file per system
// (platform/linux/StationLock.cpp, platform/win32/StationLock.cpp); this header includes no
// system header.
//
// Linux: a lock file in $XDG_RUNTIME_DIR (else /tmp, else the temporary folder) held with
// flock, which belongs to the open file: a second Take in the same process is refused too. The
// holder's process id is written into it.
// Windows: a named mutex in the session's namespace (Local\), the holder's process id in a
// named shared memory beside it. A second Take on the same thread is refused too. Destroy it on
// the thread that took it (the system releases a mutex for its owning thread only).
class StationLock {
public:
    // Another process (or another lock of this one) holds it; pid 0 when it could not be read.
    struct HeldBy {
        uint32_t pid = 0;
    };
    // The lock could not be made at all (no writable folder, say): the system's reason.
    struct Unavailable {
        std::string reason;
    };
    using Outcome = std::variant<StationLock, HeldBy, Unavailable>;

    // `identity` names the bridge library the station runs on: "libftd2xx", libftdi1's name or
    // the path of the library file. Never blocks.
    static Outcome Take(const std::string& identity);

    StationLock(StationLock&& other) noexcept;
    StationLock& operator=(StationLock&& other) noexcept;
    StationLock(const StationLock&) = delete;
    StationLock& operator=(const StationLock&) = delete;
    ~StationLock();

    // What holds it: the lock file's path (Linux) or the mutex's name (Windows).
    const std::string& Where() const { return where_; }

private:
    StationLock(intptr_t handle, intptr_t shared, std::string where)
        : handle_(handle), shared_(shared), where_(std::move(where)) {}
    void Release();

    intptr_t handle_ = -1;
    intptr_t shared_ = 0;
    std::string where_;
};

// The lock's name for an identity, usable as a file name and as a kernel object's name: a
// readable part (the identity's last path component, other characters than letters, digits, '.',
// '-' and '_' made '_') and a hash of the whole identity, so that two libraries of one file name
// in two folders are two locks.
inline std::string StationLockName(const std::string& identity) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const unsigned char c : identity) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    const size_t slash = identity.find_last_of("/\\");
    std::string readable = identity.substr(slash == std::string::npos ? 0 : slash + 1, 40);
    for (char& c : readable) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!kept)
            c = '_';
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4)
        hex[static_cast<size_t>(i)] = kHex[hash & 0xf];
    return "reflash-station-" + readable + "-" + hex;
}

} // namespace reflash
