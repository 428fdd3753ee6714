// The drop-in D2XX library: FTD2XX.DLL on Windows, libftd2xx.so on Linux, exporting the eleven
// entry points the tool uses, over the virtual plates of DropInPlates on the system clock. The
// program loads it as it loads the maker's library; only reflash_virtual_plates_version, an
// export of its own, tells it apart. Its plates file, virtual-plates.txt, sits beside the
// library itself.
#include "platform/D2xxFunctions.h"
#include "platform/SystemClock.h"
#include "virtual/dropin/DropInPlates.h"

#if defined(_WIN32)
#include <windows.h>
#define REFLASH_DROPIN_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#define REFLASH_DROPIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace {

using namespace reflash;

// The full path of this library, wherever the program loaded it from.
std::string LibraryPath() {
#if defined(_WIN32)
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LibraryPath), &self))
        return {};
    std::vector<char> buffer(MAX_PATH);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n = GetModuleFileNameA(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    return {};
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::error_code error;
    const auto absolute = std::filesystem::absolute(info.dli_fname, error);
    return error ? std::string(info.dli_fname) : absolute.string();
#endif
}

std::string PlatesFilePath() {
    const std::string library = LibraryPath();
    const size_t separator = library.find_last_of("/\\");
    if (separator == std::string::npos)
        return DropInPlates::kFileName; // the system did not say: the current folder
#if defined(_WIN32)
    return library.substr(0, separator) + "\\" + DropInPlates::kFileName;
#else
    return library.substr(0, separator) + "/" + DropInPlates::kFileName;
#endif
}

// Problems with the plates file reach the debugger output on Windows and standard error on
// Linux, where the program's own diagnostics go.
void Report(const std::string& line) {
    const std::string text = "virtual plates: " + line;
#if defined(_WIN32)
    OutputDebugStringA(text.c_str());
#else
    std::fprintf(stderr, "%s\n", text.c_str());
#endif
}

// A plate's interrupt_at_frame: what Ctrl+C (or the plate's interrupt_signal) at the program's
// console does.
void Interrupt(const std::string& signal) {
#if defined(_WIN32)
    const DWORD event = signal == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    if (!GenerateConsoleCtrlEvent(event, 0))
        Report("interrupt_at_frame: the console event could not be sent (error " +
               std::to_string(GetLastError()) + ")");
#else
    std::raise(signal == "term" ? SIGTERM : signal == "hup" ? SIGHUP : SIGINT);
#endif
}

DropInPlates& Plates() {
    static SystemClock clock;
    static DropInPlates plates(PlatesFilePath(), clock, Report, Interrupt);
    return plates;
}

// Nothing may escape through a C entry point: an exception becomes FT_OTHER_ERROR.
template <typename Call> FtStatus Guarded(Call&& call) {
    try {
        return call(Plates().Bus());
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

} // namespace

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_ListDevices(void* arg1, void* arg2,
                                                                uint32_t flags) {
    return Guarded([&](D2xx& bus) {
        // An edit of the plates file plugs plates in and out before they are counted.
        Plates().BeforeSearch();
        return bus.ListDevices(arg1, arg2, flags);
    });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_Open(int index, FtHandle* handle) {
    return Guarded([&](D2xx&) { return Plates().Open(index, handle); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_Close(FtHandle handle) {
    return Guarded([&](D2xx&) { return Plates().Close(handle); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_Read(FtHandle handle, void* buffer,
                                                         uint32_t toRead, uint32_t* returned) {
    return Guarded([&](D2xx& bus) { return bus.Read(handle, buffer, toRead, returned); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_Write(FtHandle handle, void* buffer,
                                                          uint32_t toWrite, uint32_t* written) {
    return Guarded([&](D2xx& bus) { return bus.Write(handle, buffer, toWrite, written); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_SetBaudRate(FtHandle handle, uint32_t baud) {
    return Guarded([&](D2xx& bus) { return bus.SetBaudRate(handle, baud); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_SetDataCharacteristics(FtHandle handle,
                                                                           uint8_t wordLength,
                                                                           uint8_t stopBits,
                                                                           uint8_t parity) {
    return Guarded([&](D2xx& bus) {
        return bus.SetDataCharacteristics(handle, wordLength, stopBits, parity);
    });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_SetFlowControl(FtHandle handle, uint16_t mode,
                                                                   uint8_t xon, uint8_t xoff) {
    return Guarded([&](D2xx& bus) { return bus.SetFlowControl(handle, mode, xon, xoff); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_Purge(FtHandle handle, uint32_t mask) {
    return Guarded([&](D2xx& bus) { return bus.Purge(handle, mask); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_GetQueueStatus(FtHandle handle,
                                                                   uint32_t* rxBytes) {
    return Guarded([&](D2xx& bus) { return bus.GetQueueStatus(handle, rxBytes); });
}

REFLASH_DROPIN_EXPORT FtStatus REFLASH_D2XX_CALL FT_GetDeviceInfo(FtHandle handle, uint32_t* type,
                                                                  uint32_t* id, char* serial,
                                                                  char* description,
                                                                  void* reserved) {
    return Guarded([&](D2xx& bus) {
        return bus.GetDeviceInfo(handle, type, id, serial, description, reserved);
    });
}

// No maker's library has this export: the program knows by it that its plates are virtual.
REFLASH_DROPIN_EXPORT const char* REFLASH_D2XX_CALL reflash_virtual_plates_version() {
    return REFLASH_DROPIN_VERSION;
}

// The exports have exactly the types the loaders call them with.
static_assert(std::is_same_v<decltype(&FT_ListDevices), FtListDevicesFn>);
static_assert(std::is_same_v<decltype(&FT_Open), FtOpenFn>);
static_assert(std::is_same_v<decltype(&FT_Close), FtCloseFn>);
static_assert(std::is_same_v<decltype(&FT_Read), FtReadFn>);
static_assert(std::is_same_v<decltype(&FT_Write), FtWriteFn>);
static_assert(std::is_same_v<decltype(&FT_SetBaudRate), FtSetBaudRateFn>);
static_assert(std::is_same_v<decltype(&FT_SetDataCharacteristics), FtSetDataCharacteristicsFn>);
static_assert(std::is_same_v<decltype(&FT_SetFlowControl), FtSetFlowControlFn>);
static_assert(std::is_same_v<decltype(&FT_Purge), FtPurgeFn>);
static_assert(std::is_same_v<decltype(&FT_GetQueueStatus), FtGetQueueStatusFn>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfo), FtGetDeviceInfoFn>);
static_assert(std::is_same_v<decltype(&reflash_virtual_plates_version), DropInVersionFn>);
