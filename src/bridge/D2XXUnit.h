#pragma once
#include "platform/D2xx.h"

#include <atomic>
#include <cstdint>

namespace reflash {

// The USB serial-bridge access layer: a thin process-wide wrapper over the chip maker's D2XX
// library, reached through CurrentPorts().d2xx (which the program installs before start-up).
// Each operation makes exactly one library call with the module state below, reports a
// non-zero status through ShowBridgeError under its own label, and returns the status (for
// BridgeRead and BridgeWrite the byte count). No retry, no lock, no exception of its own: an
// exception raised by the library port passes through to the caller.
//
// Threads: the window thread uses every operation; the bridge reader thread uses only
// BridgeGetQueueStatus and BridgeRead, taking turns with the window thread (the reader is
// paused while the window thread exchanges). Error dialogs are switched off before the reader
// starts, so a dialog only ever shows on the window thread.

// Size of each of the two module buffers; a read or write never moves more than this.
constexpr uint32_t BridgeBufferSize = 65536;

// Handle of the open bridge device; null until the first successful BridgeOpen. BridgeClose
// leaves it as it was, so a later call passes the old handle on.
extern FtHandle BridgeHandle;
// Number of attached bridge devices, written by GetFTDeviceCount.
extern uint32_t BridgeDeviceCount;
// Every read places its bytes at offset 0 of BridgeRxBuffer; every write sends from offset 0
// of BridgeTxBuffer.
extern uint8_t BridgeRxBuffer[BridgeBufferSize];
extern uint8_t BridgeTxBuffer[BridgeBufferSize];
// Bytes waiting in the device's receive queue, written by BridgeGetQueueStatus (and set to 0
// by the frame layer and the reader at their own points).
extern uint32_t BridgeRxQueued;
// Link settings in the library's encoding, stored by the plate connection before it applies
// them.
extern uint32_t BridgeBaudRate;
extern uint8_t BridgeWordLength;
extern uint8_t BridgeStopBits;
extern uint8_t BridgeParity;
extern uint16_t BridgeFlowControl;
extern uint8_t BridgeXonChar;  // 17, never changed
extern uint8_t BridgeXoffChar; // 19, never changed
// Texts of the open device, filled by BridgeGetDeviceInfo; always zero-terminated within the
// array.
extern char BridgeSerialNumber[16];
extern char BridgeDescription[64];
// While true, a failing operation shows its error dialog. The plate connection switches it off
// for good when it first opens a device by index.
extern bool BridgeErrorDialogs;
// Set when a call on BridgeHandle answered FT_DEVICE_NOT_FOUND or FT_IO_ERROR (the device went
// away under its handle); cleared by a successful BridgeOpen. Only recorded, never shown: a
// road tells an unplugged plate from one that misbehaved by it. The reader thread's calls set
// it too.
extern std::atomic<bool> BridgeDeviceGone;

// FT_ListDevices(&BridgeDeviceCount, null, FT_LIST_NUMBER_ONLY). Returns the status.
int32_t GetFTDeviceCount();
// FT_Open(index, &BridgeHandle). Returns the status.
int32_t BridgeOpen(int32_t index);
// FT_Close(BridgeHandle); BridgeHandle keeps its value. Returns the status.
int32_t BridgeClose();
// FT_Read(BridgeHandle, BridgeRxBuffer, count, &n). Returns n, the byte count the library
// reported, whatever the status. The count cell starts at 1 when exactly one byte is asked for
// and at 0 otherwise, so a failing call that reports nothing returns 1 for BridgeRead(1) and
// 0 for any other count. A count above BridgeBufferSize asks for BridgeBufferSize bytes, a
// negative count for none; a reported count is never above what was asked for.
int32_t BridgeRead(int32_t count);
// FT_Write(BridgeHandle, BridgeTxBuffer, count, &n). Returns n, the byte count the library
// reported, whatever the status; 0 when a failing call reports nothing. Counts are bounded as
// for BridgeRead.
int32_t BridgeWrite(int32_t count);
// FT_SetBaudRate(BridgeHandle, BridgeBaudRate). Returns the status.
int32_t BridgeSetBaudRate();
// FT_SetDataCharacteristics(BridgeHandle, BridgeWordLength, BridgeStopBits, BridgeParity).
int32_t BridgeSetDataCharacteristics();
// FT_SetFlowControl(BridgeHandle, BridgeFlowControl, BridgeXonChar, BridgeXoffChar).
int32_t BridgeSetFlowControl();
// FT_Purge(BridgeHandle, FT_PURGE_RX). Returns the status.
int32_t BridgePurgeRx();
// FT_Purge(BridgeHandle, FT_PURGE_TX). Returns the status.
int32_t BridgePurgeTx();
// FT_GetQueueStatus(BridgeHandle, &BridgeRxQueued). Returns the status.
int32_t BridgeGetQueueStatus();
// FT_GetDeviceInfo(BridgeHandle, &deviceType, &deviceId, serial, description, &scratch).
// Returns the status. The last byte of each text is set to 0 afterwards, so the texts are
// terminated even when the library fills them to the brim; every caller passes
// BridgeSerialNumber and BridgeDescription.
int32_t BridgeGetDeviceInfo(uint32_t& deviceType, uint32_t& deviceId, char (&serial)[16],
                            char (&description)[64]);

// Shows "<label><status text>" in the error box (caption "Erreur") while BridgeErrorDialogs is
// on and the status is not 0; otherwise does nothing. Returns when the box is closed.
void ShowBridgeError(const char* label, FtStatus status);

namespace D2XXUnit {
// Module start step: every value above back to its start-up value (handle null, counts and
// settings 0, buffers and texts zero, Xon 17, Xoff 19, dialogs on). Tests use it to start
// afresh.
void Start();
// Module stop step: nothing to do; the device is closed only by BridgeClose.
void Stop();
} // namespace D2XXUnit

} // namespace reflash
