#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace reflash {

// One plate of a plates file held by this process, as the maker's library holds a device for
// the process that opened it: an exclusive advisory lock on one byte of a lock file, the plate's
// (Linux: an open-file-description lock, fcntl F_OFD_SETLK; Windows: LockFileEx). The system
// drops it when the lock is destroyed or the process ends, however it ends, so a crashed
// program never leaves a plate held. The lock file is created when missing and stays, empty.
// The write-back of the plates file takes one too, waiting for it, on a byte of its own.
class PlateLock {
public:
    enum class Outcome {
        Taken,  // the plate is this process's until the lock is destroyed
        Held,   // another process holds it
        Failed, // the lock file cannot be opened or locked: `*why` says why
    };

    // Tries once, without waiting; with `wait`, waits for another process to let go (never
    // Held then). Returns the lock when taken, else null.
    static std::unique_ptr<PlateLock> Take(const std::string& lockFile, uint32_t byte,
                                           Outcome& outcome, std::string* why = nullptr,
                                           bool wait = false);

    ~PlateLock();
    PlateLock(const PlateLock&) = delete;
    PlateLock& operator=(const PlateLock&) = delete;

private:
    PlateLock(intptr_t file, uint32_t byte) : file_(file), byte_(byte) {}

    intptr_t file_; // the lock file's descriptor (Linux) or HANDLE (Windows)
    uint32_t byte_;
};

} // namespace reflash
