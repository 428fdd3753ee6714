#pragma once
#include "platform/D2xx.h"

namespace reflash {

// A D2xx port in front of another that passes every call on unchanged: the base of the port's
// decorators (the wire trace, the interrupter, the tests' call counter), each of which overrides
// only the calls it changes and reaches the library behind it through Inner(). BeforeCall runs
// just before each call is passed on, for a decorator that only needs to see the calls go by.
class ForwardingD2xx : public D2xx {
public:
    explicit ForwardingD2xx(D2xx& inner) : inner_(&inner) {}

    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override {
        BeforeCall(D2xxCall::ListDevices);
        return inner_->ListDevices(arg1, arg2, flags);
    }
    FtStatus Open(int index, FtHandle* handle) override {
        BeforeCall(D2xxCall::Open);
        return inner_->Open(index, handle);
    }
    FtStatus Close(FtHandle handle) override {
        BeforeCall(D2xxCall::Close);
        return inner_->Close(handle);
    }
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override {
        BeforeCall(D2xxCall::Read);
        return inner_->Read(handle, buffer, toRead, returned);
    }
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override {
        BeforeCall(D2xxCall::Write);
        return inner_->Write(handle, buffer, toWrite, written);
    }
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override {
        BeforeCall(D2xxCall::SetBaudRate);
        return inner_->SetBaudRate(handle, baud);
    }
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override {
        BeforeCall(D2xxCall::SetDataCharacteristics);
        return inner_->SetDataCharacteristics(handle, wordLength, stopBits, parity);
    }
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override {
        BeforeCall(D2xxCall::SetFlowControl);
        return inner_->SetFlowControl(handle, mode, xon, xoff);
    }
    FtStatus Purge(FtHandle handle, uint32_t mask) override {
        BeforeCall(D2xxCall::Purge);
        return inner_->Purge(handle, mask);
    }
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override {
        BeforeCall(D2xxCall::GetQueueStatus);
        return inner_->GetQueueStatus(handle, rxBytes);
    }
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override {
        BeforeCall(D2xxCall::GetDeviceInfo);
        return inner_->GetDeviceInfo(handle, type, id, serial, description, reserved);
    }

protected:
    virtual void BeforeCall(D2xxCall call) { (void)call; }
    D2xx& Inner() { return *inner_; }
    // From now on the calls go to `inner`. Only between exchanges, with no other thread calling.
    void Retarget(D2xx& inner) { inner_ = &inner; }

private:
    D2xx* inner_;
};

} // namespace reflash
