#pragma once
#include "platform/ForwardingD2xx.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace reflash {

// A D2xx port in front of another that numbers every call (from 1), whatever device it
// concerns, and runs `beforeCall` with that number just before passing the call on: the
// moment at which a test pulls the plate or silences it. Every call counts, so each one is
// overridden, to count and then forward.
class CallCountingD2xx final : public ForwardingD2xx {
public:
    using ForwardingD2xx::ForwardingD2xx;

    std::function<void(uint32_t call)> beforeCall;
    uint32_t Calls() const { return calls_.load(); }
    uint32_t ListCalls() const { return listCalls_.load(); }
    void Restart() {
        calls_ = 0;
        listCalls_ = 0;
    }

    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override {
        ++listCalls_;
        Before();
        return ForwardingD2xx::ListDevices(arg1, arg2, flags);
    }
    FtStatus Open(int index, FtHandle* handle) override {
        Before();
        return ForwardingD2xx::Open(index, handle);
    }
    FtStatus Close(FtHandle handle) override {
        Before();
        return ForwardingD2xx::Close(handle);
    }
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override {
        Before();
        return ForwardingD2xx::Read(handle, buffer, toRead, returned);
    }
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override {
        Before();
        return ForwardingD2xx::Write(handle, buffer, toWrite, written);
    }
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override {
        Before();
        return ForwardingD2xx::SetBaudRate(handle, baud);
    }
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override {
        Before();
        return ForwardingD2xx::SetDataCharacteristics(handle, wordLength, stopBits, parity);
    }
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override {
        Before();
        return ForwardingD2xx::SetFlowControl(handle, mode, xon, xoff);
    }
    FtStatus Purge(FtHandle handle, uint32_t mask) override {
        Before();
        return ForwardingD2xx::Purge(handle, mask);
    }
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override {
        Before();
        return ForwardingD2xx::GetQueueStatus(handle, rxBytes);
    }
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override {
        Before();
        return ForwardingD2xx::GetDeviceInfo(handle, type, id, serial, description, reserved);
    }

private:
    void Before() {
        const uint32_t call = ++calls_;
        if (beforeCall)
            beforeCall(call);
    }

    std::atomic<uint32_t> calls_{0};
    std::atomic<uint32_t> listCalls_{0};
};

} // namespace reflash
