#pragma once
#include <cstdint>

// The words of the bridge plates' byte-frame protocol and of their EEPROM, once for the
// connection, the reset road and reflash-cli. The virtual plates spell them out again on their
// own (src/virtual/): a double built from these very constants would agree with a wrong one.
namespace reflash::protocol {

// Command codes: the first byte of a frame and of its answer.
constexpr uint8_t kCmdReadEeprom = 10;    // 10, address, count, 255
constexpr uint8_t kCmdWriteEeprom = 11;   // 11, address, 1, value, 255
constexpr uint8_t kCmdWriteRegister = 12; // 12, register + 1, high, low, 255
constexpr uint8_t kCmdReadRegister = 13;  // 13, register + 1, 255
constexpr uint8_t kCmdStop = 14;          // 14, nine zeros, 255
constexpr uint8_t kCmdStopShort = 21;     // 21, 255
// The last byte of every frame and of every answer.
constexpr uint8_t kFrameEnd = 255;

// Answer lengths: an EEPROM read answers 10, the bytes, 255; a write 11, status, 255; a register
// read 13, high, low, 255; a register write three bytes.
constexpr int32_t EepromReadAnswerLength(int32_t count) {
    return count + 2;
}
constexpr int32_t kEepromWriteAnswerLength = 3;
constexpr int32_t kRegisterReadAnswerLength = 4;
constexpr int32_t kRegisterWriteAnswerLength = 3;
// The short stop (21, 255) answers 21, 0, 255.
constexpr int32_t kShortStopAnswerLength = 3;
// The status byte of a write's answer that confirms it.
constexpr uint8_t kWriteConfirmed = 0;

// Registers.
constexpr uint8_t kRegisterFirmware = 3; // high byte major, low byte hundredths
constexpr uint8_t kRegisterFpga = 4;     // high byte major, low byte minor

// The EEPROM map.
constexpr uint8_t kIdentityAddress = 8; // the identity block
constexpr int32_t kIdentityLength = 8;
constexpr int kIdentityCardTypeByte = 2;  // the card type, also alone at address 10
constexpr int kIdentityReframingByte = 7; // 1: re-framing on
constexpr uint8_t kResetCell = 16;        // the cell the reset command writes
// The matrix-size record (rows, columns): at address 0 for the short-stop card types, at 28 for
// the others; a multi-plate keeps its number of matrices at 28.
constexpr uint8_t kMatrixRecordAddress = 0;
constexpr uint8_t kMatrixRecordAddressOther = 28;
constexpr uint8_t kMatricesAddress = 28;
constexpr int32_t kMatrixRecordLength = 8;

// Card types (byte 2 of the identity block).
constexpr int32_t kCardTypeK55 = 88; // the character X: the plate the reset command looks for
constexpr int32_t kCardType89 = 89;
constexpr int32_t kCardTypeMultiPlate = 99;
constexpr int32_t kAnyCardType = -1; // for the search: a plate of any card type

// Card types that take the short stop frame, read their matrix size at address 0 and skip the
// firmware 1.19 register rewrite.
constexpr bool IsShortStopType(int32_t cardType) {
    return cardType == kCardTypeK55 || cardType == kCardType89 || cardType == kCardTypeMultiPlate;
}

// Results of the search (OpenPlate), of one candidate's probe (ProbeDevice) and of the identity
// check (CheckIdentity), besides a device index or 1.
constexpr int32_t kSearchNoCandidate = -1;   // no device got as far as an identity check
constexpr int32_t kProbePassedOver = 0;      // not opened, not answering, other chip or serial
constexpr int32_t kProbeMatched = 1;         // a plate of the wanted card type
constexpr int32_t kOtherCardType = -10;      // the identity block names another card type
constexpr int32_t kIdentityUnreadable = -24; // the identity block did not answer

// Result of an EEPROM read that must be whole (TZGEN15::ReadEepromWhole): the bytes came, but not
// framed as exactly 10, the bytes asked for and 255 with nothing more queued.
constexpr int32_t kAnswerMisaligned = -4;

} // namespace reflash::protocol
