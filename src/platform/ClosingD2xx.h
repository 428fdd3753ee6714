#pragma once
#include "platform/ForwardingD2xx.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace reflash {

// A D2xx decorator that keeps the handles opened through it until they are closed, and closes
// what is left on demand. A plate that stops answering mid-road is not closed by the
// connection's own close (it answers "no longer present" and leaves the handle, as the window
// has it); a program that runs one road after another closes the rest here, so that no device
// stays held after its road.
class ClosingD2xx final : public ForwardingD2xx {
public:
    using ForwardingD2xx::ForwardingD2xx;

    FtStatus Open(int index, FtHandle* handle) override {
        const FtStatus status = Inner().Open(index, handle);
        if (status == FT_OK && handle != nullptr && *handle != nullptr) {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(*handle);
        }
        return status;
    }
    // A handle closed is the library's again, whatever the close answered.
    FtStatus Close(FtHandle handle) override {
        Forget(handle);
        return Inner().Close(handle);
    }

    // Closes every handle opened and not closed since; the number it closed.
    int CloseLeftOpen() {
        std::vector<FtHandle> left;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            left.swap(open_);
        }
        for (FtHandle handle : left)
            Inner().Close(handle);
        return static_cast<int>(left.size());
    }

private:
    void Forget(FtHandle handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), handle), open_.end());
    }

    std::mutex mutex_;
    std::vector<FtHandle> open_;
};

} // namespace reflash
