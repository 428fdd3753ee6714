#pragma once
#include "platform/D2xx.h"

#include <functional>
#include <mutex>
#include <string>

namespace reflash {

// The text that names a bridge driver library the program could not load, for the error box:
// "<library> - Driver library not found...", in the manner of the bridge layer's own texts,
// then, after a blank line, what to do about it: install the chip maker's (FTDI's) D2XX driver,
// which provides <library>, and start the program again (the library is chosen at start-up).
std::string MissingBridgeLibraryText(const std::string& library);

// The D2xx port when no bridge library could be loaded: no device is ever attached.
// FT_ListDevices counts 0 (FT_LIST_NUMBER_ONLY; other flags give FT_NOT_SUPPORTED), FT_Open
// gives FT_DEVICE_NOT_FOUND and every call on a handle FT_INVALID_HANDLE.
//
// The first time the library is asked for devices (FT_ListDevices or FT_Open), `notice` is
// called with MissingBridgeLibraryText(library), so that the program can say why it finds no
// plate. It returns whether it told the user; until it has, the next ask calls it again (a
// notice that was held back, say while the bridge layer's dialogs are off, is not lost), and
// once it has, it is never called again. Calls are serialised.
class MissingBridgeLibrary final : public D2xx {
public:
    using Notice = std::function<bool(const std::string& text)>;

    MissingBridgeLibrary(std::string library, Notice notice);

    const std::string& Library() const { return library_; }

    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override;
    FtStatus Open(int index, FtHandle* handle) override;
    FtStatus Close(FtHandle handle) override;
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override;
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override;
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override;
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override;
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override;
    FtStatus Purge(FtHandle handle, uint32_t mask) override;
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override;
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override;

private:
    void Notify();

    std::string library_;
    Notice notice_;
    std::mutex mutex_;
    bool told_ = false;
};

} // namespace reflash
