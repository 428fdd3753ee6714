#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The bridge plates' command frames and the checks of their answers, as pure functions: no
// I/O and no module state. The connection (TZGEN15) builds its frames with them at the start of
// BridgeTxBuffer and checks the answers in place in BridgeRxBuffer; the fuzzer and the tests
// drive them on buffers of their own.
//
// Every length and count that comes from the plate (the bytes queued, the bytes read) is
// bounded by the span it would index: a parser reads and writes only within the spans it is
// given, whatever the numbers say.
namespace reflash::codec {

// Frame lengths.
constexpr int32_t kEepromReadFrameLength = 4;    // 10, address, count, 255
constexpr int32_t kEepromWriteFrameLength = 5;   // 11, address, 1, value, 255
constexpr int32_t kRegisterReadFrameLength = 3;  // 13, register + 1, 255
constexpr int32_t kRegisterWriteFrameLength = 5; // 12, register + 1, high, low, 255
constexpr int32_t kStopFrameLength = 11;         // 14, nine zeros, 255
constexpr int32_t kShortStopFrameLength = 2;     // 21, 255
constexpr int32_t kLongestFrameLength = kStopFrameLength;

// The longest answer the protocol has: an EEPROM read of 255 bytes (its count travels in one
// byte), 10, the bytes, 255.
constexpr size_t kLongestAnswerLength = 255 + 2;

// Each builder writes its frame at the start of `frame` and returns the frame's length; a span
// too short for the frame gets nothing and the result is 0.
int32_t BuildEepromRead(std::span<uint8_t> frame, uint8_t address, int32_t count);
int32_t BuildEepromWrite(std::span<uint8_t> frame, uint8_t address, uint8_t value);
int32_t BuildRegisterRead(std::span<uint8_t> frame, uint8_t reg);
int32_t BuildRegisterWrite(std::span<uint8_t> frame, uint8_t reg, uint16_t value);
int32_t BuildStop(std::span<uint8_t> frame);
int32_t BuildShortStop(std::span<uint8_t> frame);

// The answer length an EEPROM read of `count` waits for: count + 2, without overflow (at most
// INT32_MAX).
int32_t EepromReadAnswerLength(int32_t count);

// Results of the answer checks besides a count, a value or 1: the frame members' own codes.
constexpr int32_t kAnswerShort = -2;     // fewer bytes than the answer's length (or the wait's -1)
constexpr int32_t kAnswerMisframed = -3; // wrong command code, status or closing byte

enum class Verdict {
    Taken,     // the answer is good; its data went to the destination
    Short,     // fewer bytes queued than the answer's length (or the wait's -1)
    Misframed, // wrong command code
};

struct EepromReadAnswer {
    Verdict verdict = Verdict::Short;
    // The three leading bytes were dropped (the 13-byte rule).
    bool shifted = false;
    // Bytes copied into the destination.
    size_t copied = 0;
};

// The answer to an EEPROM read of `count` bytes, in place in `buffer` (the receive buffer as the
// wait left it), `queued` being what the wait returned. Short when queued is below
// EepromReadAnswerLength(count).
// (A verdict rather than a code: ReadEeprom answers `count`, whose value may be anything.)
// When exactly 13 bytes were queued and 13 is not the answer's own length (an 11-byte read),
// three leading bytes are dropped first: the bytes at offsets 3 to count + 3 move down to 0 to
// count, in rising order; a buffer too short for that moves only what it holds. Then byte 0
// must be 10, and bytes 1 to count go to `destination` (no more than it holds, nor than the
// buffer has). The last answer byte is not looked at.
EepromReadAnswer ParseEepromReadAnswer(std::span<uint8_t> buffer, int32_t queued, int32_t count,
                                       std::span<uint8_t> destination);

struct EepromWriteAnswer {
    // 1, kAnswerShort or kAnswerMisframed (refused, or not closed by 255).
    int32_t result = kAnswerShort;
    // Byte 1, the plate's status, when the answer was long enough; 0 otherwise.
    uint8_t status = 0;
};

// The answer to an EEPROM write: at least 3 bytes queued, byte 1 the status 0 and byte 2 the
// closing 255. Byte 0 is not looked at.
EepromWriteAnswer CheckEepromWriteAnswer(std::span<const uint8_t> answer, int32_t queued);

// The answer to a register read: at least 4 bytes queued, 13, high, low, 255. The value (0 to
// 65,535), kAnswerShort or kAnswerMisframed.
int32_t ParseRegisterReadAnswer(std::span<const uint8_t> answer, int32_t queued);

// The answer to a register write: only its length counts. 1 or kAnswerShort.
int32_t CheckRegisterWriteAnswer(int32_t queued);

// Whether an EEPROM read of `count` bytes got exactly its answer: `received` (the bytes the
// wait read) is count + 2 bytes, 10 first and 255 last, and `queued` (what the wait saw queued
// when it ended) is count + 2 as well, so nothing came before or after it.
bool IsWholeEepromAnswer(std::span<const uint8_t> received, int32_t queued, int32_t count);

// Version texts of a register value (0 to 65,535; any other value gives an empty text).
// FPGA: high byte major, low byte minor ("2.3").
std::string FpgaVersionText(int32_t version);
// Firmware: the value taken as (high byte) x 100 + (low byte) hundredths and shown with two
// decimals: 0x0114 gives "1.20", 0x0113 "1.19", 0x01FF "3.55".
std::string FirmwareVersionText(int32_t version);
// The firmware version in hundredths, as the text shows it: (high byte) x 100 + (low byte);
// -1 for a value that no register holds.
int32_t FirmwareHundredths(int32_t version);

} // namespace reflash::codec
