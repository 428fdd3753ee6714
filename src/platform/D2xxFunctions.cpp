/*
 * Binds a loaded D2XX library to the D2xx port through a caller-supplied name lookup.
 * ResolveD2xxFunctions gathers the required entry points into a table, and D2xxThroughFunctions
 * forwards each port call through its copy of that table. The identity is asked for separately
 * from optional exports, so a library without them still resolves.
 */
#include "platform/D2xxFunctions.h"

#include <cstdio>

namespace reflash {

namespace {

// An exported symbol's address as the entry point's type. Converting an object pointer to a
// function pointer is what every dynamic loader's interface asks of its callers.
template <typename Fn>
bool Take(const std::function<void*(const char*)>& lookup, const char* name, Fn& out,
          const char** missing) {
    void* address = lookup(name);
    // On a missing name `out` keeps its old value, and the name is reported only if the caller
    // passed `missing`.
    if (address == nullptr) {
        if (missing)
            *missing = name;
        return false;
    }
    out = reinterpret_cast<Fn>(address);
    return true;
}

} // namespace

bool ResolveD2xxFunctions(const std::function<void*(const char* name)>& lookup,
                          D2xxFunctions& functions, const char** missing) {
    // Filled locally and copied out only when complete, so a failed lookup leaves the caller's
    // table as it was.
    D2xxFunctions f;
    // The && chain stops at the first failure, so `*missing` is the first absent name in this
    // order: a library lacking both FT_Read and FT_Purge reports "FT_Read".
    const bool all =
        Take(lookup, "FT_ListDevices", f.listDevices, missing) &&
        Take(lookup, "FT_Open", f.open, missing) && Take(lookup, "FT_Close", f.close, missing) &&
        Take(lookup, "FT_Read", f.read, missing) && Take(lookup, "FT_Write", f.write, missing) &&
        Take(lookup, "FT_SetBaudRate", f.setBaudRate, missing) &&
        Take(lookup, "FT_SetDataCharacteristics", f.setDataCharacteristics, missing) &&
        Take(lookup, "FT_SetFlowControl", f.setFlowControl, missing) &&
        Take(lookup, "FT_Purge", f.purge, missing) &&
        Take(lookup, "FT_GetQueueStatus", f.getQueueStatus, missing) &&
        Take(lookup, "FT_GetDeviceInfo", f.getDeviceInfo, missing);
    if (all)
        functions = f;
    return all;
}

D2xxLibraryIdentity ResolveD2xxLibraryIdentity(const std::function<void*(const char*)>& lookup) {
    D2xxLibraryIdentity identity;
    DropInVersionFn dropIn = nullptr;
    // The drop-in's export is tried first and settles the matter: FT_GetLibraryVersion is then not
    // asked, and a null text leaves the version empty with isVirtual still true.
    if (Take(lookup, kDropInVersionName, dropIn, nullptr)) {
        identity.isVirtual = true;
        if (const char* text = dropIn())
            identity.version = text;
        return identity;
    }
    FtGetLibraryVersionFn getVersion = nullptr;
    uint32_t version = 0;
    // The version is formatted only if the export exists and its call returns FT_OK; otherwise it
    // stays empty, which is not an error.
    if (Take(lookup, kFtGetLibraryVersionName, getVersion, nullptr) &&
        getVersion(&version) == FT_OK)
        identity.version = FormatD2xxLibraryVersion(version);
    return identity;
}

std::string FormatD2xxLibraryVersion(uint32_t version) {
    char text[16];
    // Each byte holds its decimal digits as hex digits, hence %x: 0x00030215 splits into 0x03,
    // 0x02 and 0x15 and prints "3.02.15". The top byte is ignored, and the longest result,
    // "ff.ff.ff", fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%x.%02x.%02x", (version >> 16) & 0xFFu,
                  (version >> 8) & 0xFFu, version & 0xFFu);
    return text;
}

FtStatus D2xxThroughFunctions::ListDevices(void* arg1, void* arg2, uint32_t flags) {
    // The pointer is called without a null check, here and in the methods below, so the table must
    // come from a ResolveD2xxFunctions call that returned true.
    return f_.listDevices(arg1, arg2, flags);
}

FtStatus D2xxThroughFunctions::Open(int index, FtHandle* handle) {
    return f_.open(index, handle);
}

FtStatus D2xxThroughFunctions::Close(FtHandle handle) {
    return f_.close(handle);
}

FtStatus D2xxThroughFunctions::Read(FtHandle handle, void* buffer, uint32_t toRead,
                                    uint32_t* returned) {
    return f_.read(handle, buffer, toRead, returned);
}

FtStatus D2xxThroughFunctions::Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                                     uint32_t* written) {
    // The library's declaration lacks the const; it only reads the buffer.
    return f_.write(handle, const_cast<void*>(buffer), toWrite, written);
}

FtStatus D2xxThroughFunctions::SetBaudRate(FtHandle handle, uint32_t baud) {
    return f_.setBaudRate(handle, baud);
}

FtStatus D2xxThroughFunctions::SetDataCharacteristics(FtHandle handle, uint8_t wordLength,
                                                      uint8_t stopBits, uint8_t parity) {
    return f_.setDataCharacteristics(handle, wordLength, stopBits, parity);
}

FtStatus D2xxThroughFunctions::SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon,
                                              uint8_t xoff) {
    return f_.setFlowControl(handle, mode, xon, xoff);
}

FtStatus D2xxThroughFunctions::Purge(FtHandle handle, uint32_t mask) {
    return f_.purge(handle, mask);
}

FtStatus D2xxThroughFunctions::GetQueueStatus(FtHandle handle, uint32_t* rxBytes) {
    return f_.getQueueStatus(handle, rxBytes);
}

FtStatus D2xxThroughFunctions::GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id,
                                             char* serial, char* description, void* reserved) {
    return f_.getDeviceInfo(handle, type, id, serial, description, reserved);
}

} // namespace reflash
