#pragma once
#include "platform/D2xx.h"

#include <cstdint>
#include <functional>
#include <string>

// The D2XX library's binary interface: the eleven entry points the bridge access layer uses, as
// the maker's FTD2XX.DLL and libftd2xx.so export them. C linkage; WINAPI (__stdcall) on
// Windows, which only a 32-bit build notices; plain C on Linux. DWORD and ULONG are 32-bit on
// both systems, UCHAR 8-bit, USHORT 16-bit, FT_HANDLE an opaque pointer.
#if defined(_WIN32)
#define REFLASH_D2XX_CALL __stdcall
#else
#define REFLASH_D2XX_CALL
#endif

namespace reflash {

extern "C" {
using FtListDevicesFn = FtStatus(REFLASH_D2XX_CALL*)(void* arg1, void* arg2, uint32_t flags);
using FtOpenFn = FtStatus(REFLASH_D2XX_CALL*)(int index, FtHandle* handle);
using FtCloseFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle);
using FtReadFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, void* buffer, uint32_t toRead,
                                              uint32_t* returned);
using FtWriteFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, void* buffer, uint32_t toWrite,
                                               uint32_t* written);
using FtSetBaudRateFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, uint32_t baud);
using FtSetDataCharacteristicsFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, uint8_t wordLength,
                                                                uint8_t stopBits, uint8_t parity);
using FtSetFlowControlFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, uint16_t mode, uint8_t xon,
                                                        uint8_t xoff);
using FtPurgeFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, uint32_t mask);
using FtGetQueueStatusFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, uint32_t* rxBytes);
using FtGetDeviceInfoFn = FtStatus(REFLASH_D2XX_CALL*)(FtHandle handle, uint32_t* type,
                                                       uint32_t* id, char* serial,
                                                       char* description, void* reserved);
// Optional: the maker's library's version, 0x00MMmmbb.
using FtGetLibraryVersionFn = FtStatus(REFLASH_D2XX_CALL*)(uint32_t* version);
// Only the project's drop-in library exports this one: its version text.
using DropInVersionFn = const char*(REFLASH_D2XX_CALL*)();
}

// The names of the optional exports above.
constexpr const char* kFtGetLibraryVersionName = "FT_GetLibraryVersion";
constexpr const char* kDropInVersionName = "reflash_virtual_plates_version";

// The entry points of one loaded library.
struct D2xxFunctions {
    FtListDevicesFn listDevices = nullptr;
    FtOpenFn open = nullptr;
    FtCloseFn close = nullptr;
    FtReadFn read = nullptr;
    FtWriteFn write = nullptr;
    FtSetBaudRateFn setBaudRate = nullptr;
    FtSetDataCharacteristicsFn setDataCharacteristics = nullptr;
    FtSetFlowControlFn setFlowControl = nullptr;
    FtPurgeFn purge = nullptr;
    FtGetQueueStatusFn getQueueStatus = nullptr;
    FtGetDeviceInfoFn getDeviceInfo = nullptr;
};

// Looks up the eleven entry points by their exported names ("FT_ListDevices", "FT_Open", ...)
// through `lookup`, which returns null for a name the library lacks. Returns false, naming the
// first missing entry point in `*missing` when given, unless all eleven were found.
bool ResolveD2xxFunctions(const std::function<void*(const char* name)>& lookup,
                          D2xxFunctions& functions, const char** missing = nullptr);

// What a loaded library says of itself, from its optional exports.
struct D2xxLibraryIdentity {
    // The drop-in library of virtual plates, known by the export no maker's library has.
    bool isVirtual = false;
    // The drop-in's version text, or FT_GetLibraryVersion's as "3.02.15"; empty when the
    // library tells none.
    std::string version;
};

// Asks the library through `lookup` (as ResolveD2xxFunctions) for its identity.
D2xxLibraryIdentity
ResolveD2xxLibraryIdentity(const std::function<void*(const char* name)>& lookup);

// FT_GetLibraryVersion's number as the maker writes it: 0x00030215 is "3.02.15".
std::string FormatD2xxLibraryVersion(uint32_t version);

// The D2xx port over a library's entry points, call for call: the library's statuses and
// outputs are handed back unchanged. The entry points must stay valid while this object lives.
class D2xxThroughFunctions : public D2xx {
public:
    explicit D2xxThroughFunctions(const D2xxFunctions& functions) : f_(functions) {}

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
    D2xxFunctions f_;
};

} // namespace reflash
