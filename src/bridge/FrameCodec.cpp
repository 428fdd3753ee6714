#include "bridge/FrameCodec.h"

#include "bridge/PlateProtocol.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace reflash::codec {

using namespace protocol;

namespace {

// The answer to an EEPROM read that stands three bytes late: keyed on the count queued alone.
constexpr int32_t kLateAnswerQueued = 13;
constexpr size_t kLateAnswerLead = 3;

constexpr int32_t kLargestRegisterValue = 0xFFFF;

bool IsRegisterValue(int32_t value) {
    return value >= 0 && value <= kLargestRegisterValue;
}

// Copies `bytes` to the start of `frame` when it has room; the frame's length, or 0.
int32_t Put(std::span<uint8_t> frame, std::initializer_list<uint8_t> bytes) {
    if (frame.size() < bytes.size())
        return 0;
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    return static_cast<int32_t>(bytes.size());
}

} // namespace

int32_t BuildEepromRead(std::span<uint8_t> frame, uint8_t address, int32_t count) {
    // The count travels in one byte: its low byte.
    return Put(frame, {kCmdReadEeprom, address, static_cast<uint8_t>(count), kFrameEnd});
}

int32_t BuildEepromWrite(std::span<uint8_t> frame, uint8_t address, uint8_t value) {
    return Put(frame, {kCmdWriteEeprom, address, 1, value, kFrameEnd});
}

int32_t BuildRegisterRead(std::span<uint8_t> frame, uint8_t reg) {
    return Put(frame, {kCmdReadRegister, static_cast<uint8_t>(reg + 1), kFrameEnd});
}

int32_t BuildRegisterWrite(std::span<uint8_t> frame, uint8_t reg, uint16_t value) {
    return Put(frame,
               {kCmdWriteRegister, static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(value >> 8),
                static_cast<uint8_t>(value & 0xFF), kFrameEnd});
}

int32_t BuildStop(std::span<uint8_t> frame) {
    return Put(frame, {kCmdStop, 0, 0, 0, 0, 0, 0, 0, 0, 0, kFrameEnd});
}

int32_t BuildShortStop(std::span<uint8_t> frame) {
    return Put(frame, {kCmdStopShort, kFrameEnd});
}

int32_t EepromReadAnswerLength(int32_t count) {
    return static_cast<int32_t>(
        std::min<int64_t>(int64_t{count} + 2, std::numeric_limits<int32_t>::max()));
}

EepromReadAnswer ParseEepromReadAnswer(std::span<uint8_t> buffer, int32_t queued, int32_t count,
                                       std::span<uint8_t> destination) {
    EepromReadAnswer answer;
    const int32_t expected = EepromReadAnswerLength(count);
    if (queued < expected)
        return answer; // Verdict::Short
    const size_t wanted = static_cast<size_t>(std::max(count, 0));
    // Offsets 0 to count are the command code and the data.
    size_t usable = std::min(wanted + 1, buffer.size());
    // 13 bytes are also exactly the answer to an 11-byte read, which must keep its head.
    if (queued == kLateAnswerQueued && expected != kLateAnswerQueued) {
        answer.shifted = true;
        usable = buffer.size() >= kLateAnswerLead
                     ? std::min(wanted + 1, buffer.size() - kLateAnswerLead)
                     : 0;
        // Rising order, as the plate's late answer has always been taken: each byte is read
        // before anything is written over it.
        for (size_t i = 0; i < usable; ++i)
            buffer[i] = buffer[i + kLateAnswerLead];
    }
    if (buffer.empty() || buffer[0] != kCmdReadEeprom) {
        answer.verdict = Verdict::Misframed;
        return answer;
    }
    answer.verdict = Verdict::Taken;
    answer.copied = std::min({wanted, usable > 0 ? usable - 1 : 0, destination.size()});
    if (answer.copied > 0)
        std::memcpy(destination.data(), buffer.data() + 1, answer.copied);
    return answer;
}

EepromWriteAnswer CheckEepromWriteAnswer(std::span<const uint8_t> answer, int32_t queued) {
    EepromWriteAnswer result;
    if (queued < kEepromWriteAnswerLength ||
        answer.size() < static_cast<size_t>(kEepromWriteAnswerLength))
        return result; // short
    result.status = answer[1];
    result.result = answer[1] == kWriteConfirmed && answer[2] == kFrameEnd ? 1 : kAnswerMisframed;
    return result;
}

int32_t ParseRegisterReadAnswer(std::span<const uint8_t> answer, int32_t queued) {
    if (queued < kRegisterReadAnswerLength ||
        answer.size() < static_cast<size_t>(kRegisterReadAnswerLength))
        return kAnswerShort;
    if (answer[0] != kCmdReadRegister || answer[3] != kFrameEnd)
        return kAnswerMisframed;
    return answer[1] * 256 + answer[2];
}

int32_t CheckRegisterWriteAnswer(int32_t queued) {
    return queued < kRegisterWriteAnswerLength ? kAnswerShort : 1;
}

bool IsWholeEepromAnswer(std::span<const uint8_t> received, int32_t queued, int32_t count) {
    if (count < 0)
        return false;
    const int64_t length = int64_t{count} + 2;
    return queued == length && static_cast<int64_t>(received.size()) == length &&
           received.front() == kCmdReadEeprom && received.back() == kFrameEnd;
}

std::string FpgaVersionText(int32_t version) {
    if (!IsRegisterValue(version))
        return {};
    return std::to_string(version / 256) + "." + std::to_string(version % 256);
}

int32_t FirmwareHundredths(int32_t version) {
    if (!IsRegisterValue(version))
        return -1;
    return (version / 256) * 100 + version % 256;
}

std::string FirmwareVersionText(int32_t version) {
    const int32_t firmware = FirmwareHundredths(version);
    if (firmware < 0)
        return {};
    // Two decimals and a point whatever the locale.
    const int32_t hundredths = firmware % 100;
    return std::to_string(firmware / 100) + "." + (hundredths < 10 ? "0" : "") +
           std::to_string(hundredths);
}

} // namespace reflash::codec
