#pragma once
#include <cstdint>

namespace reflash {

// The serial-bridge chip maker's D2XX library, call for call, with that library's contract:
// every call returns an FtStatus (0 = success) and fills its output arguments only on success
// unless stated otherwise. No call takes a time-out; none but Read blocks, and the core only
// reads bytes that GetQueueStatus has reported, so Read returns at once.
using FtStatus = uint32_t;
using FtHandle = void*;

enum FtStatusCode : FtStatus {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

constexpr uint32_t FT_LIST_NUMBER_ONLY = 0x80000000u;
constexpr uint32_t FT_PURGE_RX = 1;
constexpr uint32_t FT_PURGE_TX = 2;

// Device types as FT_GetDeviceInfo reports them.
constexpr uint32_t FT_DEVICE_232R = 5;
constexpr uint32_t FT_DEVICE_232H = 8;
constexpr uint32_t FT_DEVICE_X_SERIES = 9;

// The port's calls, by name: what the decorators see go by and the virtual bus records.
enum class D2xxCall {
    ListDevices,
    Open,
    Close,
    Read,
    Write,
    SetBaudRate,
    SetDataCharacteristics,
    SetFlowControl,
    Purge,
    GetQueueStatus,
    GetDeviceInfo,
};

class D2xx {
public:
    virtual ~D2xx() = default;

    // FT_ListDevices. With FT_LIST_NUMBER_ONLY, arg1 points to a 32-bit cell that receives the
    // number of attached devices and arg2 is unused. Other flags may return FT_NOT_SUPPORTED.
    virtual FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) = 0;

    // FT_Open: opens device `index` (from 0) and stores its handle. A bad index gives
    // FT_DEVICE_NOT_FOUND; a device already open gives FT_DEVICE_NOT_OPENED.
    virtual FtStatus Open(int index, FtHandle* handle) = 0;

    // FT_Close: the handle is invalid afterwards. A closed or unknown handle gives
    // FT_INVALID_HANDLE.
    virtual FtStatus Close(FtHandle handle) = 0;

    // FT_Read: copies up to `toRead` received bytes to `buffer` and their number to `*returned`.
    virtual FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) = 0;

    // FT_Write: sends `toWrite` bytes; `*written` receives the number the chip accepted.
    virtual FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                           uint32_t* written) = 0;

    // FT_SetBaudRate.
    virtual FtStatus SetBaudRate(FtHandle handle, uint32_t baud) = 0;

    // FT_SetDataCharacteristics: word length 7 or 8; stop bits 0 = one, 2 = two; parity 0 none,
    // 1 odd, 2 even, 3 mark, 4 space.
    virtual FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                            uint8_t parity) = 0;

    // FT_SetFlowControl: mode 0 none, 0x0100 RTS/CTS, 0x0200 DTR/DSR, 0x0400 XON/XOFF.
    virtual FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) = 0;

    // FT_Purge: mask FT_PURGE_RX empties the receive queue, FT_PURGE_TX the transmit queue.
    virtual FtStatus Purge(FtHandle handle, uint32_t mask) = 0;

    // FT_GetQueueStatus: `*rxBytes` receives the number of received bytes not yet read.
    virtual FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) = 0;

    // FT_GetDeviceInfo: device type, id (vendor id << 16 | product id), serial number text
    // (16 bytes) and description text (64 bytes). The texts may come back without a terminating
    // zero. `reserved` is not used by the library (the access layer passes a scratch cell).
    virtual FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                                   char* description, void* reserved) = 0;
};

} // namespace reflash
