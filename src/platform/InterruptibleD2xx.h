#pragma once
#include "platform/Clock.h"
#include "platform/ForwardingD2xx.h"

#include <atomic>
#include <stdexcept>

namespace reflash {

// Raised by InterruptibleD2xx in place of the frame it does not send.
class BridgeCallInterrupted : public std::runtime_error {
public:
    BridgeCallInterrupted() : std::runtime_error("interrupted") {}
};

// A D2xx decorator that lets a command be ended at its next exchange. Every call is forwarded
// to `inner`, except that once `requested` is set (by a signal or console handler, or from any
// thread), the next FT_Write raises BridgeCallInterrupted instead of sending its frame. It does
// so once: afterwards, and while held, every call goes through again, so that the command can
// close the plate through the connection's own close.
//
// A deadline works the same way: the first FT_Write after it has passed raises instead of
// sending, and TimedOut() then tells the command why.
//
// Only FT_Write is cut short: a frame is where an exchange starts, and the plate connection
// takes an error raised by FT_Open or FT_GetDeviceInfo for a failed device rather than letting
// it reach the command.
class InterruptibleD2xx final : public ForwardingD2xx {
public:
    InterruptibleD2xx(D2xx& inner, const std::atomic<bool>& requested)
        : ForwardingD2xx(inner), requested_(requested) {}

    // While held, nothing is interrupted (the command is closing).
    void Hold(bool held) { held_ = held; }
    // Whether this decorator has cut an exchange short.
    bool Interrupted() const { return interrupted_; }
    // From now on, the first frame once `ms` milliseconds of `clock` have passed is cut short
    // too. Set it before the command starts, on the thread that writes the frames.
    // Also arms the decorator again after a deadline that cut a command short, for the next
    // command of the same run.
    void SetDeadline(Clock& clock, uint32_t ms) {
        deadlineClock_ = &clock;
        deadlineStart_ = clock.TickCount();
        deadlineMs_ = ms;
        if (timedOut_.exchange(false))
            interrupted_ = false;
    }
    // The calls go to `inner` from now on (another trace file for the next plate). Between
    // commands only.
    void Through(D2xx& inner) { Retarget(inner); }
    // Whether the deadline has cut an exchange short.
    bool TimedOut() const { return timedOut_; }

    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override {
        if (!held_ && !interrupted_) {
            // The tick count wraps at 2^32 ms; the unsigned difference does not mind.
            const bool late =
                deadlineClock_ && deadlineClock_->TickCount() - deadlineStart_ >= deadlineMs_;
            if (requested_.load() || late) {
                timedOut_ = !requested_.load();
                interrupted_ = true;
                throw BridgeCallInterrupted();
            }
        }
        return ForwardingD2xx::Write(handle, buffer, toWrite, written);
    }

private:
    const std::atomic<bool>& requested_;
    std::atomic<bool> held_{false};
    std::atomic<bool> interrupted_{false};
    Clock* deadlineClock_ = nullptr;
    uint32_t deadlineStart_ = 0;
    uint32_t deadlineMs_ = 0;
    std::atomic<bool> timedOut_{false};
};

} // namespace reflash
