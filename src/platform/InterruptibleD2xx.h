#pragma once
#include "platform/D2xx.h"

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
// Only FT_Write is cut short: a frame is where an exchange starts, and the plate connection
// takes an error raised by FT_Open or FT_GetDeviceInfo for a failed device rather than letting
// it reach the command.
class InterruptibleD2xx final : public D2xx {
public:
    InterruptibleD2xx(D2xx& inner, const std::atomic<bool>& requested)
        : inner_(inner), requested_(requested) {}

    // While held, nothing is interrupted (the command is closing).
    void Hold(bool held) { held_ = held; }
    // Whether this decorator has cut an exchange short.
    bool Interrupted() const { return interrupted_; }

    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override {
        return inner_.ListDevices(arg1, arg2, flags);
    }
    FtStatus Open(int index, FtHandle* handle) override { return inner_.Open(index, handle); }
    FtStatus Close(FtHandle handle) override { return inner_.Close(handle); }
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override {
        return inner_.Read(handle, buffer, toRead, returned);
    }
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override {
        if (!held_ && !interrupted_ && requested_.load()) {
            interrupted_ = true;
            throw BridgeCallInterrupted();
        }
        return inner_.Write(handle, buffer, toWrite, written);
    }
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override {
        return inner_.SetBaudRate(handle, baud);
    }
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override {
        return inner_.SetDataCharacteristics(handle, wordLength, stopBits, parity);
    }
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override {
        return inner_.SetFlowControl(handle, mode, xon, xoff);
    }
    FtStatus Purge(FtHandle handle, uint32_t mask) override { return inner_.Purge(handle, mask); }
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override {
        return inner_.GetQueueStatus(handle, rxBytes);
    }
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override {
        return inner_.GetDeviceInfo(handle, type, id, serial, description, reserved);
    }

private:
    D2xx& inner_;
    const std::atomic<bool>& requested_;
    std::atomic<bool> held_{false};
    std::atomic<bool> interrupted_{false};
};

} // namespace reflash
