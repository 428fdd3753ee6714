#include "bridge/D2XXUnit.h"

#include "platform/Ports.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace reflash {

FtHandle BridgeHandle = nullptr;
uint32_t BridgeDeviceCount = 0;
uint8_t BridgeRxBuffer[BridgeBufferSize] = {};
uint8_t BridgeTxBuffer[BridgeBufferSize] = {};
uint32_t BridgeRxQueued = 0;
uint32_t BridgeBaudRate = 0;
uint8_t BridgeWordLength = 0;
uint8_t BridgeStopBits = 0;
uint8_t BridgeParity = 0;
uint16_t BridgeFlowControl = 0;
uint8_t BridgeXonChar = 17;
uint8_t BridgeXoffChar = 19;
char BridgeSerialNumber[16] = {};
char BridgeDescription[64] = {};
bool BridgeErrorDialogs = true;
std::atomic<bool> BridgeDeviceGone{false};

namespace {

constexpr const char* kErrorCaption = "Erreur";

// The texts appended to an operation's label, by status. Statuses 8 and 9 have no dash.
constexpr const char* kStatusTexts[] = {
    "",
    " - Invalid handle...",
    " - Device not found...",
    " - Device not opened...",
    " - General IO error...",
    " - Insufficient resources...",
    " - Invalid parameter...",
    " - Invalid baud rate...",
    " Device not opened for erase...",
    " Device not opened for write...",
    " - Failed to write...",
    " - EEPROM read failed...",
    " - EEPROM write failed...",
    " - EEPROM erase failed...",
    " - EEPROM not present...",
    " - EEPROM not programmed...",
    " - Invalid arguments...",
    " - Other error ...",
};
// The table holds 18 texts, so this is 17. It follows the table's length, which lets a text be
// appended without touching StatusText.
constexpr FtStatus kLastKnownStatus = sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) - 1;

// Status 4 gives " - General IO error...", while 25 lies past the table and gives " - Unknown
// error 25...".
std::string StatusText(FtStatus status) {
    if (status <= kLastKnownStatus)
        return kStatusTexts[status];
    return " - Unknown error " + std::to_string(status) + "...";
}

// Looked up afresh on each call, so newly installed ports take effect at once. The installed ports
// must hold a d2xx entry.
D2xx& Library() {
    return *CurrentPorts().d2xx;
}

// The number of bytes a read or write of `count` asks the library for: never more than a
// buffer holds, never negative.
uint32_t BoundedCount(int32_t count) {
    // The sign is tested before the cast: -1 taken as unsigned would be 4294967295 and end up as a
    // request for 65536 bytes.
    if (count <= 0)
        return 0;
    return std::min(static_cast<uint32_t>(count), BridgeBufferSize);
}

// A status becomes an operation's result as the same 32 bits.
int32_t AsResult(FtStatus status) {
    return static_cast<int32_t>(status);
}

// What a call on BridgeHandle answered, for BridgeDeviceGone.
FtStatus OnHandle(FtStatus status) {
    if (status == FT_DEVICE_NOT_FOUND || status == FT_IO_ERROR)
        BridgeDeviceGone.store(true);
    return status;
}

// The library call is this function's argument, so it has finished before any dialog opens. The
// status is returned whether or not a box was shown.
int32_t Report(const char* label, FtStatus status) {
    if (status != FT_OK)
        ShowBridgeError(label, status);
    return AsResult(status);
}

} // namespace

void ShowBridgeError(const char* label, FtStatus status) {
    if (!BridgeErrorDialogs || status == FT_OK)
        return;
    // Without a shell the failure stays silent here, and the caller's return value is the one sign
    // of it.
    if (Shell* shell = CurrentPorts().shell)
        shell->ErrorBox(label + StatusText(status), kErrorCaption);
}

int32_t GetFTDeviceCount() {
    return Report("GetFTDeviceCount",
                  Library().ListDevices(&BridgeDeviceCount, nullptr, FT_LIST_NUMBER_ONLY));
}

int32_t BridgeOpen(int32_t index) {
    const FtStatus status = Library().Open(index, &BridgeHandle);
    if (status == FT_OK)
        BridgeDeviceGone.store(false);
    return Report("FT_Open", status);
}

int32_t BridgeClose() {
    return Report("FT_Close", OnHandle(Library().Close(BridgeHandle)));
}

int32_t BridgeRead(int32_t count) {
    const uint32_t toRead = BoundedCount(count);
    uint32_t received = count == 1 ? 1 : 0;
    const FtStatus status =
        OnHandle(Library().Read(BridgeHandle, BridgeRxBuffer, toRead, &received));
    if (status != FT_OK)
        ShowBridgeError("FT_Read", status);
    // The callers take the result as the number of valid bytes in BridgeRxBuffer.
    return static_cast<int32_t>(std::min(received, toRead));
}

int32_t BridgeWrite(int32_t count) {
    const uint32_t toWrite = BoundedCount(count);
    uint32_t written = 0;
    const FtStatus status =
        OnHandle(Library().Write(BridgeHandle, BridgeTxBuffer, toWrite, &written));
    if (status != FT_OK)
        ShowBridgeError("FT_Write", status);
    return static_cast<int32_t>(std::min(written, toWrite));
}

int32_t BridgeSetBaudRate() {
    return Report("FT_SetBaudRate", OnHandle(Library().SetBaudRate(BridgeHandle, BridgeBaudRate)));
}

int32_t BridgeSetDataCharacteristics() {
    return Report("FT_SetDataCharacteristics",
                  OnHandle(Library().SetDataCharacteristics(BridgeHandle, BridgeWordLength,
                                                            BridgeStopBits, BridgeParity)));
}

int32_t BridgeSetFlowControl() {
    return Report("FT_SetFlowControl",
                  OnHandle(Library().SetFlowControl(BridgeHandle, BridgeFlowControl, BridgeXonChar,
                                                    BridgeXoffChar)));
}

int32_t BridgePurgeRx() {
    return Report("FT_Purge RX", OnHandle(Library().Purge(BridgeHandle, FT_PURGE_RX)));
}

int32_t BridgePurgeTx() {
    return Report("FT_Purge TX", OnHandle(Library().Purge(BridgeHandle, FT_PURGE_TX)));
}

int32_t BridgeGetQueueStatus() {
    return Report("FT_GetQueueStatus",
                  OnHandle(Library().GetQueueStatus(BridgeHandle, &BridgeRxQueued)));
}

int32_t BridgeGetDeviceInfo(uint32_t& deviceType, uint32_t& deviceId, char (&serial)[16],
                            char (&description)[64]) {
    uint32_t scratch = 0;
    const FtStatus status = OnHandle(Library().GetDeviceInfo(BridgeHandle, &deviceType, &deviceId,
                                                             serial, description, &scratch));
    // The library may fill either text to the brim without a terminator.
    serial[sizeof(serial) - 1] = '\0';
    description[sizeof(description) - 1] = '\0';
    return Report("FT_GetDeviceInfo ", status);
}

namespace D2XXUnit {

void Start() {
    BridgeHandle = nullptr;
    BridgeDeviceCount = 0;
    std::memset(BridgeRxBuffer, 0, sizeof(BridgeRxBuffer));
    std::memset(BridgeTxBuffer, 0, sizeof(BridgeTxBuffer));
    BridgeRxQueued = 0;
    BridgeBaudRate = 0;
    BridgeWordLength = 0;
    BridgeStopBits = 0;
    BridgeParity = 0;
    BridgeFlowControl = 0;
    BridgeXonChar = 17;
    BridgeXoffChar = 19;
    std::memset(BridgeSerialNumber, 0, sizeof(BridgeSerialNumber));
    std::memset(BridgeDescription, 0, sizeof(BridgeDescription));
    BridgeErrorDialogs = true;
    BridgeDeviceGone.store(false);
}

void Stop() {}

} // namespace D2XXUnit

} // namespace reflash
