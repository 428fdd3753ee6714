// A stand-in for the maker's D2XX library: the eleven entry points over no device, and, when
// built with REFLASH_FAKE_MAKER_VERSION, FT_GetLibraryVersion reporting that number.
#include "platform/D2xxFunctions.h"

#include <type_traits>

#if defined(_WIN32)
#define FAKE_MAKER_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbols exported even in a build that hides symbols by default, and
// extern "C" leaves the names unmangled, so a lookup by plain name finds them.
#define FAKE_MAKER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using namespace reflash;

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_ListDevices(void* arg1, void*, uint32_t flags) {
    // The flags are compared whole, so FT_LIST_NUMBER_ONLY combined with another bit is refused
    // too, and a refused call writes nothing.
    if (flags != FT_LIST_NUMBER_ONLY || arg1 == nullptr)
        return FT_NOT_SUPPORTED;
    *static_cast<uint32_t*>(arg1) = 0;
    return FT_OK;
}

// The handle pointer is left unwritten, so the caller's variable keeps its old value. No handle is
// ever given out, which is why the calls below that take one answer FT_INVALID_HANDLE.
FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_Open(int, FtHandle*) {
    return FT_DEVICE_NOT_FOUND;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_Close(FtHandle) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_Read(FtHandle, void*, uint32_t, uint32_t*) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_Write(FtHandle, void*, uint32_t, uint32_t*) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_SetBaudRate(FtHandle, uint32_t) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_SetDataCharacteristics(FtHandle, uint8_t, uint8_t,
                                                                       uint8_t) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_SetFlowControl(FtHandle, uint16_t, uint8_t,
                                                               uint8_t) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_Purge(FtHandle, uint32_t) {
    return FT_INVALID_HANDLE;
}

// The count stays unwritten, so a caller must look at the status before using it.
FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_GetQueueStatus(FtHandle, uint32_t*) {
    return FT_INVALID_HANDLE;
}

FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_GetDeviceInfo(FtHandle, uint32_t*, uint32_t*, char*,
                                                              char*, void*) {
    return FT_INVALID_HANDLE;
}

#if defined(REFLASH_FAKE_MAKER_VERSION)
// Without the macro the symbol does not exist, and a lookup by name fails.
FAKE_MAKER_EXPORT FtStatus REFLASH_D2XX_CALL FT_GetLibraryVersion(uint32_t* version) {
    *version = REFLASH_FAKE_MAKER_VERSION;
    return FT_OK;
}
// A signature that drifts from the pointer type stops the build here.
static_assert(std::is_same_v<decltype(&FT_GetLibraryVersion), FtGetLibraryVersionFn>);
#endif
