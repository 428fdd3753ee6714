/*
 * Stands in for the D2XX library when there is none, answering as a system with no devices
 * attached. Counting or opening devices first triggers a notice to the user; the remaining calls
 * just refuse the handle, since Open never hands one out.
 */
#include "platform/MissingBridgeLibrary.h"

#include <utility>

namespace reflash {

std::string MissingBridgeLibraryText(const std::string& library) {
    return library + " - Driver library not found...\n\n" +
           "Install FTDI's D2XX driver (FTDI makes the plates' USB serial-bridge chip; its driver "
           "provides " +
           library + "), then start the program again.";
}

MissingBridgeLibrary::MissingBridgeLibrary(std::string library, Notice notice)
    : library_(std::move(library)), notice_(std::move(notice)) {}

void MissingBridgeLibrary::Notify() {
    // Held while the notice runs: a second thread asking meanwhile waits rather than showing a
    // second box.
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty notice is skipped, and the calls still return their statuses.
    if (told_ || !notice_)
        return;
    // Only a notice that returns true counts as told; after false the next ListDevices or Open
    // tries again. The mutex is not recursive, so the notice must not call either of them on this
    // object.
    told_ = notice_(MissingBridgeLibraryText(library_));
}

FtStatus MissingBridgeLibrary::ListDevices(void* arg1, void*, uint32_t flags) {
    Notify();
    if (flags != FT_LIST_NUMBER_ONLY)
        return FT_NOT_SUPPORTED;
    // Checked before the count is stored; a valid query succeeds with 0 devices rather than
    // failing.
    if (arg1 == nullptr)
        return FT_INVALID_PARAMETER;
    *static_cast<uint32_t*>(arg1) = 0;
    return FT_OK;
}

FtStatus MissingBridgeLibrary::Open(int, FtHandle*) {
    Notify();
    return FT_DEVICE_NOT_FOUND;
}

FtStatus MissingBridgeLibrary::Close(FtHandle) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::Read(FtHandle, void*, uint32_t, uint32_t*) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::Write(FtHandle, const void*, uint32_t, uint32_t*) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::SetBaudRate(FtHandle, uint32_t) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::SetDataCharacteristics(FtHandle, uint8_t, uint8_t, uint8_t) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::SetFlowControl(FtHandle, uint16_t, uint8_t, uint8_t) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::Purge(FtHandle, uint32_t) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::GetQueueStatus(FtHandle, uint32_t*) {
    return FT_INVALID_HANDLE;
}

FtStatus MissingBridgeLibrary::GetDeviceInfo(FtHandle, uint32_t*, uint32_t*, char*, char*, void*) {
    return FT_INVALID_HANDLE;
}

} // namespace reflash
