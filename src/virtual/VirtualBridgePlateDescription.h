#pragma once
#include "platform/D2xx.h"
#include "virtual/VirtualClock.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reflash {

// ---------------------------------------------------------------------------------------------
// A bridge plate as data: the chip it sits behind, its EEPROM and registers, how fast it
// answers and how it misbehaves. VirtualBridgePlate plays it; the text format below stores it.
// ---------------------------------------------------------------------------------------------

// The protocol's words below are written out here again on purpose, not taken from the tool's
// bridge/PlateProtocol.h: a double built from the tool's own constants would agree with a
// wrong one, and the tests would not see it.
//
// The plate's EEPROM, as far as the tool uses it.
namespace plate_eeprom {
constexpr size_t kSize = 256;
constexpr uint8_t kMatrixRecord = 0;       // card types 88, 89, 99: byte 0 rows, byte 1 columns
constexpr uint8_t kIdentityBlock = 8;      // 8 bytes: build at +1, card type at +2, s/n at +5
constexpr uint8_t kCardType = 10;          // identity byte 2
constexpr uint8_t kReframing = 15;         // identity byte 7: 1 = re-framing on
constexpr uint8_t kResetCell = 16;         // the cell the reset command writes
constexpr uint8_t kOtherMatrixRecord = 28; // other card types; card type 99: matrix count
} // namespace plate_eeprom

// Register numbers (a frame carries the number plus 1).
namespace plate_register {
constexpr uint8_t kFirmware = 3; // high byte major, low byte hundredths: 1.19 is 0x0113
constexpr uint8_t kFpga = 4;     // high byte major, low byte minor
} // namespace plate_register

// The command codes a plate understands. Every frame ends with kPlateFrameEnd.
enum PlateCommand : uint8_t {
    kPlateReadEeprom = 10,    // 10, address, count, 255        -> 10, count bytes, 255
    kPlateWriteEeprom = 11,   // 11, address, n, n values, 255  -> 11, status, 255
    kPlateWriteRegister = 12, // 12, register + 1, high, low, 255 -> 12, status, 255
    kPlateReadRegister = 13,  // 13, register + 1, 255           -> 13, high, low, 255
    kPlateStop = 14,          // 14, nine bytes, 255             -> no answer
    kPlateShortStop = 21,     // 21, 255                         -> 21, status, 255
    kPlateFrameEnd = 255,
};

// A way in which a plate gets one kind of exchange wrong.
enum class VirtualPlateFaultKind {
    Silent,    // the plate ignores the frame: nothing is stored, nothing answered
    FirstByte, // the answer's first byte is replaced by bytes[0]
    LastByte,  // the answer's last byte is replaced by bytes[0]
    Status,    // byte 1 of the answer is replaced by bytes[0]; a write (11, 12) answered with a
               // status other than 0 is refused: nothing is stored
    Leading,   // `count` bytes come before the answer (three of them make the 13-byte answer
               // of an 8-byte EEPROM read)
    Trailing,  // `count` bytes follow the answer and stay queued for whatever reads next
    Truncate,  // only the first `count` bytes of the answer are sent
    Forget,    // a write (11, 12) is answered as done but nothing is stored, as by a plate
               // whose EEPROM no longer takes writes
};

// One fault of the plate's answers. It applies to the frames of `command` (-1: every frame
// the plate understands) whose EEPROM address (commands 10, 11) or register number (12, 13)
// is `target` (-1: any): the first `skip` such frames are left alone, the next `times` get
// the fault.
struct VirtualPlateAnswerFault {
    static constexpr uint32_t kAlways = std::numeric_limits<uint32_t>::max();
    // Bound on `count`, so that a description cannot ask for unbounded memory.
    static constexpr uint32_t kMaxCount = 1u << 20;

    VirtualPlateFaultKind kind = VirtualPlateFaultKind::Silent;
    int command = -1;
    int target = -1;
    uint32_t skip = 0;
    uint32_t times = kAlways;
    // FirstByte, LastByte, Status: the byte put in (0 when empty). Leading, Trailing: the
    // pattern the extra bytes repeat (zeros when empty).
    std::vector<uint8_t> bytes;
    // Leading, Trailing: how many bytes (0: as many as `bytes` holds). Truncate: bytes kept.
    // Counts above kMaxCount are taken as kMaxCount.
    uint32_t count = 0;

    // Building one: VirtualPlateAnswerFault::Of(VirtualPlateFaultKind::Silent, 10).At(8).Times(2)
    static VirtualPlateAnswerFault Of(VirtualPlateFaultKind kind, int command = -1) {
        VirtualPlateAnswerFault f;
        f.kind = kind;
        f.command = command;
        return f;
    }
    VirtualPlateAnswerFault At(int t) const { return With(&VirtualPlateAnswerFault::target, t); }
    VirtualPlateAnswerFault Skip(uint32_t n) const {
        return With(&VirtualPlateAnswerFault::skip, n);
    }
    VirtualPlateAnswerFault Times(uint32_t n) const {
        return With(&VirtualPlateAnswerFault::times, n);
    }
    VirtualPlateAnswerFault Bytes(std::vector<uint8_t> b) const {
        return With(&VirtualPlateAnswerFault::bytes, std::move(b));
    }
    VirtualPlateAnswerFault Count(uint32_t n) const {
        return With(&VirtualPlateAnswerFault::count, n);
    }

    bool operator==(const VirtualPlateAnswerFault&) const = default;

private:
    template <typename T, typename V>
    VirtualPlateAnswerFault With(T VirtualPlateAnswerFault::*field, V value) const {
        VirtualPlateAnswerFault f = *this;
        f.*field = std::move(value);
        return f;
    }
};

struct VirtualBridgePlateDescription {
    using Eeprom = std::array<uint8_t, plate_eeprom::kSize>;

    // The bridge chip, as FT_GetDeviceInfo reports it: 9 FT-X, 8 FT232H; any other type is a
    // chip the tool does not take for a plate. Texts of at most 16 and 64 bytes.
    uint32_t chipType = FT_DEVICE_X_SERIES;
    uint32_t usbId = 0x04036015;
    std::string serial = "VBP00001";
    std::string description = "Virtual bridge plate";

    // Erased cells hold 0xFF. The default plate: card type 88, 48 x 48 cells, build 1, s/n 1,
    // re-framing on, cell 16 at 0.
    Eeprom eeprom = DefaultEeprom();
    // Register values by register number. The default plate: FPGA 2.3, firmware 1.20,
    // registers 0 and 1 at 0x0010 and 0x0020, every other register 0. Registers do not keep
    // what was written to them across a power-up (a replug).
    using Registers = std::array<uint16_t, 256>;
    Registers registers = DefaultRegisters();

    // The link the plate listens at. A plate behind an FT-X chip talks through the chip's UART
    // at 2,000,000 baud, 8 data bits, one stop bit, no parity: bytes the host writes at any
    // other setting reach it garbled, and it answers none of them. Behind an FT232H the host
    // sets no link before it talks, so that plate understands any setting.
    // Unset: as the chip needs (2,000,000 behind an FT-X, any otherwise); 0: any setting;
    // otherwise that baud rate with 8 data bits, one stop bit, no parity.
    std::optional<uint32_t> linkBaud;

    // Answer timing: the first byte of an answer comes `answerDelay` after the frame's last
    // byte reached the plate, then one byte every `byteTime` (5 us is one byte of 10 bits at
    // 2,000,000 baud). A bridge whose latency timer holds small answers back (16 ms by
    // default) is a longer answerDelay; a plate that sends one byte every k ms is a byteTime
    // of k ms.
    VirtualDuration answerDelay = std::chrono::milliseconds(1);
    VirtualDuration byteTime = std::chrono::microseconds(5);

    // Faults. From `silentFrom` on (bus time) the plate is dead: what it had not yet sent never
    // arrives, it answers nothing and stores nothing. This is also the plate's side of an
    // unplug at a given time (the bus's Unplug makes the calls fail).
    std::optional<VirtualDuration> silentFrom;
    // Given to the bus by AttachVirtualBridgePlate: the device is unplugged once this many
    // library calls have reached it (VirtualBridgeBus::UnplugAfterCalls).
    std::optional<uint32_t> unplugAfterCalls;
    // Read by the drop-in library: a plate that is off the bus is plugged back in at the next
    // device search (FT_ListDevices), as a technician plugs it in again before the next try.
    bool replugAtNextSearch = false;
    // Read by the drop-in library: when the plate has received this many frames (1: the
    // first), the library interrupts the program as Ctrl+C does (SIGINT; the console's Ctrl+C
    // event on Windows). The plate itself takes no notice.
    std::optional<uint32_t> interruptAtFrame;
    // What that interrupt is: "int" (Ctrl+C), "term" or "hup" (SIGTERM, SIGHUP; Linux),
    // "break" (Ctrl+Break; Windows).
    std::string interruptSignal = "int";
    std::vector<VirtualPlateAnswerFault> faults;

    static Eeprom DefaultEeprom();
    static Registers DefaultRegisters();

    uint8_t CardType() const { return eeprom[plate_eeprom::kCardType]; }
    void SetCardType(uint8_t cardType) { eeprom[plate_eeprom::kCardType] = cardType; }
    // The EEPROM address of the matrix-size record that the card type is read with: 0 for card
    // types 88, 89 and 99, 28 for the others.
    uint8_t MatrixRecordAddress() const;
    // Writes rows and columns into the record that the current card type is read with.
    void SetMatrix(uint8_t rows, uint8_t columns);
    uint16_t Register(uint8_t number) const { return registers[number]; }
    uint32_t EffectiveLinkBaud() const; // 0: any setting

    bool operator==(const VirtualBridgePlateDescription&) const = default;
};

// A plate of the card type with the matrix in the record that type is read with; the rest as
// the default plate.
VirtualBridgePlateDescription MakeVirtualBridgePlate(uint8_t cardType, uint8_t rows = 48,
                                                     uint8_t columns = 48);

// The USB id that goes with a chip type: vendor 0x0403 with product 0x6014 (FT232H), 0x6015
// (FT-X), 0x6001 (FT232R and any other).
uint32_t DefaultUsbIdForChip(uint32_t chipType);

// ---------------------------------------------------------------------------------------------
// Text format: a file of plates
//
//   # comment lines start with '#' (only whole lines)
//   [plate]                       starts a plate (lines before the first one start one too)
//   chip = 9                      device type: 9 FT-X, 8 FT232H, 5 FT232R (or those names)
//   usb_id = 0x04036015           optional: follows the chip when left out
//   serial = VBP00001             texts up to the end of the line, trimmed
//   description = Virtual bridge plate
//   eeprom = 30 30 FF ...         hex bytes from address 0
//   eeprom.0x10 = 03              hex bytes from that address (decimal or 0x hex)
//   card_type = 88                EEPROM byte 10
//   matrix = 48x48                rows x columns, into the record of the card type read so far
//   register.0 = 0x0010           a register (number 0-255, value 0-65535)
//   fpga = 2.3                    register 4: high byte . low byte
//   firmware = 1.19               register 3: high byte . low byte
//   link_baud = 2000000           or "any"; left out: as the chip needs
//   answer_delay = 1ms            durations: a whole number with ns, us, ms or s
//   byte_time = 5us
//   silent_from = 2500ms
//   unplug_after_calls = 12
//   interrupt_at_frame = 3        the drop-in library sends Ctrl+C at the plate's 3rd frame
//   fault = forget cmd=11 at=16   the write of cell 16 is acknowledged but not kept
//   fault = status cmd=11 bytes=05
//   fault = silent cmd=10 at=8 skip=0 times=2
//   fault = leading cmd=10 bytes=01,02,03
//   fault = trailing cmd=13 count=70000 bytes=55
//
// Fault kinds: silent, first-byte, last-byte, status, leading, trailing, truncate, forget; fields
// cmd, at (target), skip, times (decimal), count (decimal), bytes (hex, comma-separated).
// Lines apply in order, so a later line overrides what an earlier one set. Every plate starts
// as the default plate. Unknown keys, malformed values and values out of range are errors.
// ---------------------------------------------------------------------------------------------

class VirtualBridgePlateFormatError : public std::runtime_error {
public:
    VirtualBridgePlateFormatError(int line, const std::string& message);
    int Line() const { return line_; }

private:
    int line_;
};

// Raises VirtualBridgePlateFormatError naming the first bad line.
std::vector<VirtualBridgePlateDescription> ParseVirtualBridgePlates(std::string_view text);
// Writes every field, so that parsing the text gives the same plates back.
std::string WriteVirtualBridgePlates(const std::vector<VirtualBridgePlateDescription>& plates);

} // namespace reflash
