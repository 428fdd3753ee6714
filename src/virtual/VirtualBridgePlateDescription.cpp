/*
 * Turns virtual bridge plates into text and back, and supplies the default plate that both
 * directions rely on. The parser cuts the text into lines, gives each its own reader holding the
 * line number, and offers every key first to the plate keys and then to the behaviour keys. Values
 * are applied to the plate as they are read, so line order matters. The USB id is the exception:
 * it is settled when a plate ends, because it may depend on the chip. Any bad value throws with
 * its line number, and no partial list is returned. The writer emits lines this parser accepts and
 * leaves out some values that equal their defaults.
 */
#include "virtual/VirtualBridgePlateDescription.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace reflash {

namespace {

// Both limits count bytes, not characters. The error messages further down spell out 16 and 64 as
// text, so a changed limit needs its message changed too.
constexpr size_t kSerialField = 16;
constexpr size_t kDescriptionField = 64;

// The one place that decides which card types keep their matrix record at address 0. The address
// lookup and the plate factory both ask it, so they cannot disagree.
bool ReadsMatrixAtZero(uint8_t cardType) {
    return cardType == 88 || cardType == 89 || cardType == 99;
}

// Pairs a fault kind with its word in the text format. ParseFault searches the table by name and
// WriteFault by kind, so one row serves both directions.
struct KindName {
    VirtualPlateFaultKind kind;
    const char* name;
};
// Names must be lower case, because ParseFault lowers the input word before comparing. A kind
// without a row could not be parsed and would be written as "silent".
constexpr KindName kKindNames[] = {
    {VirtualPlateFaultKind::Silent, "silent"},
    {VirtualPlateFaultKind::FirstByte, "first-byte"},
    {VirtualPlateFaultKind::LastByte, "last-byte"},
    {VirtualPlateFaultKind::Status, "status"},
    {VirtualPlateFaultKind::Leading, "leading"},
    {VirtualPlateFaultKind::Trailing, "trailing"},
    {VirtualPlateFaultKind::Truncate, "truncate"},
    {VirtualPlateFaultKind::Forget, "forget"},
};

// Returns a view into the caller's text, so that text must outlive the result. The casts to
// unsigned char matter: std::isspace is undefined for negative values, which a plain char above
// 0x7F may have.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Keeps empty parts, unlike Words, and returns at least one part even for empty text: "01,,02"
// gives "01", "" and "02". Callers rely on this to reject missing pieces. The parts are views into
// `s`.
std::vector<std::string_view> Split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t end = s.find(separator, start);
        // When no separator is left, `end` is npos and substr takes the rest. `start` is at most
        // s.size(), even after a trailing separator, so substr does not throw; it yields an empty
        // last part.
        parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Whitespace-separated words; empty words are dropped.
std::vector<std::string_view> Words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        const size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])))
            ++i;
        // Trailing blanks bring `i` to the end without a word; this check keeps that empty stretch
        // out of the result.
        if (i > start)
            words.push_back(s.substr(start, i - start));
    }
    return words;
}

// One line's parsing: every failure raises with the line's number.
class LineReader {
public:
    explicit LineReader(int line) : line_(line) {}

    // Being noreturn, it lets callers use it as the last branch of a choice and carry on below
    // without a return value or a flag.
    [[noreturn]] void Fail(const std::string& message) const {
        throw VirtualBridgePlateFormatError(line_, message);
    }

    // A whole number, decimal or 0x hexadecimal, from 0 to `max`.
    uint64_t Number(std::string_view text, uint64_t max, const char* what) const {
        text = Trim(text);
        int base = 10;
        // The size check leaves a bare "0x" to the decimal path, where parsing stops at the 'x'
        // and the text is rejected.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            text.remove_prefix(2);
            base = 16;
        }
        uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), value, base);
        // Comparing `end` with the end of the text rejects trailing characters such as "12a".
        // Signs are rejected too, since from_chars takes no plus and no minus for an unsigned
        // type. A value too large for 64 bits also ends here, as "not a number" rather than "out
        // of range".
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            Fail(std::string("not a number for ") + what + ": '" + std::string(text) + "'");
        if (value > max)
            Fail(std::string(what) + " out of range: " + std::string(text));
        return value;
    }

    // Takes one or two hex digits without a prefix, so "5" and "05" are both 5, while "0x5" and
    // "005" fail on their length. With at most two digits the value is at most 255, which makes
    // the narrowing cast lossless.
    uint8_t HexByte(std::string_view text) const {
        text = Trim(text);
        uint32_t value = 0;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), value, 16);
        if (text.empty() || text.size() > 2 || error != std::errc() ||
            end != text.data() + text.size())
            Fail("not a hex byte: '" + std::string(text) + "'");
        return static_cast<uint8_t>(value);
    }

    // "30 30 FF": hex bytes separated by blanks.
    std::vector<uint8_t> HexBytes(std::string_view text) const {
        std::vector<uint8_t> bytes;
        for (std::string_view word : Words(text))
            bytes.push_back(HexByte(word));
        return bytes;
    }

    // "major.minor" as one 16-bit register value: high byte . low byte.
    uint16_t Version(std::string_view text) const {
        // Split keeps empty parts, so "1." passes the count check and then fails in Number on the
        // empty half.
        const auto parts = Split(Trim(text), '.');
        if (parts.size() != 2)
            Fail("a version is two numbers with a point: '" + std::string(text) + "'");
        const auto high = Number(parts[0], 255, "version");
        const auto low = Number(parts[1], 255, "version");
        // The halves are separate whole numbers, not a decimal fraction: "1.19" gives 1 << 8 | 19
        // = 0x0113, and "1.2" means the same as "1.02", 0x0102, not 1.20.
        return static_cast<uint16_t>(high << 8 | low);
    }

    // "1500us": a whole number with its unit.
    VirtualDuration Duration(std::string_view text) const {
        // Splits the text where the leading digits end. "1500us" gives "1500" and "us", scale
        // 1,000, so 1,500,000 ns. A fraction such as "1.5ms" fails because ".5ms" is no known
        // unit, and blanks between number and unit are accepted.
        text = Trim(text);
        size_t digits = 0;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
            ++digits;
        const std::string unit = Lower(Trim(text.substr(digits)));
        // Zero only until a unit matches. An unknown unit throws in the last branch, so the
        // division below does not see a zero.
        int64_t scale = 0;
        if (unit == "ns")
            scale = 1;
        else if (unit == "us")
            scale = 1'000;
        else if (unit == "ms")
            scale = 1'000'000;
        else if (unit == "s")
            scale = 1'000'000'000;
        else
            Fail("a duration needs a unit (ns, us, ms, s): '" + std::string(text) + "'");
        // At most about 292 years in nanoseconds.
        const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / scale);
        const auto value = Number(text.substr(0, digits), max, "duration");
        return VirtualDuration(static_cast<int64_t>(value) * scale);
    }

private:
    int line_;
};

// The first word is the kind, and the others are name=value fields in any order. A field left out
// keeps the struct's default, which is the only way to say "any command" or "any target" here,
// since -1 is not accepted as text. Blanks around '=' are errors, because they break the field
// into separate words.
VirtualPlateAnswerFault ParseFault(const LineReader& reader, std::string_view text) {
    const auto words = Words(text);
    if (words.empty())
        reader.Fail("a fault needs a kind");
    VirtualPlateAnswerFault fault;
    const std::string kind = Lower(words[0]);
    const auto named = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                    [&](const KindName& k) { return kind == k.name; });
    if (named == std::end(kKindNames))
        reader.Fail("unknown fault kind '" + kind + "'");
    fault.kind = named->kind;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        if (equals == std::string_view::npos)
            reader.Fail("a fault field is name=value: '" + std::string(words[i]) + "'");
        const std::string name = Lower(words[i].substr(0, equals));
        const std::string_view value = words[i].substr(equals + 1);
        if (name == "cmd")
            fault.command = static_cast<int>(reader.Number(value, 255, "cmd"));
        else if (name == "at")
            fault.target = static_cast<int>(reader.Number(value, 255, "at"));
        else if (name == "skip")
            fault.skip = static_cast<uint32_t>(reader.Number(value, UINT32_MAX, "skip"));
        else if (name == "times")
            fault.times = static_cast<uint32_t>(reader.Number(value, UINT32_MAX, "times"));
        else if (name == "count")
            fault.count = static_cast<uint32_t>(
                reader.Number(value, VirtualPlateAnswerFault::kMaxCount, "count"));
        else if (name == "bytes") {
            // A repeated bytes field replaces the earlier one instead of adding to it. An empty
            // list is an error: "bytes=" splits into one empty part, which HexByte rejects.
            fault.bytes.clear();
            for (std::string_view part : Split(value, ','))
                fault.bytes.push_back(reader.HexByte(part));
        } else
            reader.Fail("unknown fault field '" + name + "'");
    }
    return fault;
}

// Known names are tried first; anything else must be a number, so a chip type without a name can
// still be described.
uint32_t ParseChip(const LineReader& reader, std::string_view text) {
    const std::string name = Lower(Trim(text));
    if (name == "ft-x" || name == "ftx")
        return FT_DEVICE_X_SERIES;
    if (name == "ft232h")
        return FT_DEVICE_232H;
    if (name == "ft232r")
        return FT_DEVICE_232R;
    return static_cast<uint32_t>(reader.Number(text, UINT32_MAX, "chip"));
}

// Picks the largest unit that divides the value exactly, so nothing is rounded and Duration reads
// the same value back: 1,500,000 ns is not a whole number of ms and becomes "1500us", while
// 2,000,000,000 ns becomes "2s". Zero skips the first two branches and is written as "0us".
std::string FormatDuration(VirtualDuration d) {
    int64_t n = d.count();
    const char* unit = "ns";
    if (n != 0 && n % 1'000'000'000 == 0) {
        n /= 1'000'000'000;
        unit = "s";
    } else if (n != 0 && n % 1'000'000 == 0) {
        n /= 1'000'000;
        unit = "ms";
    } else if (n % 1'000 == 0) {
        n /= 1'000;
        unit = "us";
    }
    return std::to_string(n) + unit;
}

// `digits` is a minimum width filled with zeros; a larger value is written in full rather than
// cut. There is no 0x prefix, so callers add one where Number is to read the text as hexadecimal.
std::string Hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Writes only the fields that differ from the struct's defaults, because ParseFault starts from
// those same defaults. If a default changes, the matching condition here must change with it.
void WriteFault(std::string& out, const VirtualPlateAnswerFault& f) {
    const auto named = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                    [&](const KindName& k) { return f.kind == k.kind; });
    out += "fault = ";
    out += named == std::end(kKindNames) ? "silent" : named->name;
    if (f.command >= 0)
        out += " cmd=" + std::to_string(f.command);
    if (f.target >= 0)
        out += " at=" + std::to_string(f.target);
    if (f.skip != 0)
        out += " skip=" + std::to_string(f.skip);
    if (f.times != VirtualPlateAnswerFault::kAlways)
        out += " times=" + std::to_string(f.times);
    if (f.count != 0)
        out += " count=" + std::to_string(f.count);
    if (!f.bytes.empty()) {
        out += " bytes=";
        for (size_t i = 0; i < f.bytes.size(); ++i) {
            if (i > 0)
                out += ',';
            out += Hex(f.bytes[i], 2);
        }
    }
    out += '\n';
}

} // namespace

VirtualBridgePlateFormatError::VirtualBridgePlateFormatError(int line, const std::string& message)
    : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line) {}

// Starts from all 0xFF so that cells not set here look erased, including the other matrix record
// at 28.
VirtualBridgePlateDescription::Eeprom VirtualBridgePlateDescription::DefaultEeprom() {
    Eeprom e;
    e.fill(0xFF);
    e[plate_eeprom::kMatrixRecord] = 48;
    e[plate_eeprom::kMatrixRecord + 1] = 48;
    // Lands on addresses 8 to 15: the 88 falls on address 10, the card type, and the final 1 on
    // address 15, the re-framing switch.
    const uint8_t identity[8] = {0, 1, 88, 0, 0, 1, 0, 1};
    std::copy(std::begin(identity), std::end(identity), e.begin() + plate_eeprom::kIdentityBlock);
    e[plate_eeprom::kResetCell] = 0;
    return e;
}

uint8_t VirtualBridgePlateDescription::MatrixRecordAddress() const {
    return ReadsMatrixAtZero(CardType()) ? plate_eeprom::kMatrixRecord
                                         : plate_eeprom::kOtherMatrixRecord;
}

// The address depends on the card type stored at this moment. Changing the card type afterwards
// does not move the record, so set the type first.
void VirtualBridgePlateDescription::SetMatrix(uint8_t rows, uint8_t columns) {
    const uint8_t at = MatrixRecordAddress();
    eeprom[at] = rows;
    eeprom[at + 1u] = columns;
}

VirtualBridgePlateDescription::Registers VirtualBridgePlateDescription::DefaultRegisters() {
    Registers r{};
    r[0] = 0x0010;
    r[1] = 0x0020;
    // 0x0114 is version 1.20, since the low byte 0x14 is 20; 0x0203 below is 2.3.
    r[plate_register::kFirmware] = 0x0114;
    r[plate_register::kFpga] = 0x0203;
    return r;
}

// An explicit 0 is returned as it is and means any setting, which is why the optional is tested
// for presence and not for a nonzero value.
uint32_t VirtualBridgePlateDescription::EffectiveLinkBaud() const {
    if (linkBaud)
        return *linkBaud;
    return chipType == FT_DEVICE_X_SERIES ? 2'000'000 : 0;
}

VirtualBridgePlateDescription MakeVirtualBridgePlate(uint8_t cardType, uint8_t rows,
                                                     uint8_t columns) {
    VirtualBridgePlateDescription plate;
    // Must come before SetMatrix, which looks up the record address from the card type. For type
    // 50 with 16 x 24, cells 0 and 1 are erased and cells 28 and 29 get 16 and 24.
    plate.SetCardType(cardType);
    // The default record at 0 belongs to card types 88, 89 and 99 only.
    if (!ReadsMatrixAtZero(cardType)) {
        plate.eeprom[plate_eeprom::kMatrixRecord] = 0xFF;
        plate.eeprom[plate_eeprom::kMatrixRecord + 1] = 0xFF;
    }
    plate.SetMatrix(rows, columns);
    return plate;
}

uint32_t DefaultUsbIdForChip(uint32_t chipType) {
    switch (chipType) {
    case FT_DEVICE_X_SERIES: return 0x04036015;
    case FT_DEVICE_232H: return 0x04036014;
    default: return 0x04036001;
    }
}

namespace {

// The keys of what the plate is: its chip, texts, EEPROM and registers. false for another key.
bool ReadPlateKey(const LineReader& reader, const std::string& key, std::string_view value,
                  VirtualBridgePlateDescription& plate, bool& usbIdGiven) {
    if (key == "chip") {
        plate.chipType = ParseChip(reader, value);
    } else if (key == "usb_id") {
        plate.usbId = static_cast<uint32_t>(reader.Number(value, UINT32_MAX, "usb_id"));
        usbIdGiven = true;
    } else if (key == "serial") {
        // The value arrives already trimmed, so blanks around it do not count towards the limit.
        if (value.size() > kSerialField)
            reader.Fail("serial longer than 16 bytes");
        plate.serial = std::string(value);
    } else if (key == "description") {
        if (value.size() > kDescriptionField)
            reader.Fail("description longer than 64 bytes");
        plate.description = std::string(value);
    } else if (key == "eeprom" || key.rfind("eeprom.", 0) == 0) {
        // The 7 is the length of "eeprom."; what follows is the start address, decimal or
        // hexadecimal.
        const uint64_t address =
            key == "eeprom" ? 0 : reader.Number(key.substr(7), 255, "EEPROM address");
        const auto bytes = reader.HexBytes(value);
        // The address is at most 255, so the subtraction cannot wrap. From 0xF0 (240), 16 bytes
        // fit and 17 fail. Cells beyond the listed bytes keep their contents.
        if (bytes.size() > plate_eeprom::kSize - address)
            reader.Fail("EEPROM bytes run past address 255");
        std::copy(bytes.begin(), bytes.end(),
                  plate.eeprom.begin() + static_cast<std::ptrdiff_t>(address));
    } else if (key == "card_type") {
        plate.SetCardType(static_cast<uint8_t>(reader.Number(value, 255, "card_type")));
    } else if (key == "matrix") {
        // Needs a named string, because the parts are views into it and would dangle if Lower's
        // result were a temporary. Lowering also lets "48X48" through. Hexadecimal sizes cannot be
        // used, since their 'x' would split the text into too many parts.
        const std::string lowered = Lower(value);
        const auto parts = Split(lowered, 'x');
        if (parts.size() != 2)
            reader.Fail("matrix is rows x columns: '" + std::string(value) + "'");
        // Uses the card type as it stands at this line, so a card_type line placed later leaves
        // these numbers in the old type's record.
        plate.SetMatrix(static_cast<uint8_t>(reader.Number(parts[0], 255, "rows")),
                        static_cast<uint8_t>(reader.Number(parts[1], 255, "columns")));
    } else if (key.rfind("register.", 0) == 0) {
        const auto number = reader.Number(key.substr(9), 255, "register number");
        plate.registers[static_cast<uint8_t>(number)] =
            static_cast<uint16_t>(reader.Number(value, 0xFFFF, "register value"));
    } else if (key == "fpga") {
        plate.registers[plate_register::kFpga] = reader.Version(value);
    } else if (key == "firmware") {
        plate.registers[plate_register::kFirmware] = reader.Version(value);
    } else {
        return false;
    }
    return true;
}

// The keys of how the plate behaves: its link, timing, unplugging, interrupts and faults. false
// for another key.
bool ReadBehaviourKey(const LineReader& reader, const std::string& key, std::string_view value,
                      VirtualBridgePlateDescription& plate) {
    if (key == "link_baud") {
        // Stores a present 0 rather than clearing the optional: unset means "as the chip needs",
        // which behind an FT-X is 2,000,000 and not any setting.
        if (Lower(value) == "any")
            plate.linkBaud = 0;
        else
            plate.linkBaud = static_cast<uint32_t>(reader.Number(value, UINT32_MAX, "link_baud"));
    } else if (key == "answer_delay") {
        plate.answerDelay = reader.Duration(value);
    } else if (key == "byte_time") {
        plate.byteTime = reader.Duration(value);
    } else if (key == "silent_from") {
        plate.silentFrom = reader.Duration(value);
    } else if (key == "unplug_after_calls") {
        plate.unplugAfterCalls =
            static_cast<uint32_t>(reader.Number(value, UINT32_MAX, "unplug_after_calls"));
    } else if (key == "interrupt_at_frame") {
        plate.interruptAtFrame =
            static_cast<uint32_t>(reader.Number(value, UINT32_MAX, "interrupt_at_frame"));
    } else if (key == "interrupt_signal") {
        // Compared without lowering, unlike link_baud, so "INT" is an error.
        if (value != "int" && value != "term" && value != "hup" && value != "break")
            reader.Fail("interrupt_signal is int, term, hup or break, not '" + std::string(value) +
                        "'");
        plate.interruptSignal = std::string(value);
    } else if (key == "replug_at_next_search") {
        plate.replugAtNextSearch = reader.Number(value, 1, "replug_at_next_search") != 0;
    } else if (key == "fault") {
        // Fault lines add up; a second one does not replace the first, unlike the keys that set a
        // single value.
        plate.faults.push_back(ParseFault(reader, value));
    } else {
        return false;
    }
    return true;
}

} // namespace

std::vector<VirtualBridgePlateDescription> ParseVirtualBridgePlates(std::string_view text) {
    std::vector<VirtualBridgePlateDescription> plates;
    bool usbIdGiven = false;
    // Closes the plate read last. Waiting until then lets a chip line anywhere in the section
    // decide the id, while an explicit usb_id wins wherever it stands. It does nothing before the
    // first plate, and it clears the flag so that one plate's usb_id does not count for the next.
    auto finishPlate = [&] {
        if (!plates.empty() && !usbIdGiven)
            plates.back().usbId = DefaultUsbIdForChip(plates.back().chipType);
        usbIdGiven = false;
    };

    int lineNumber = 0;
    for (std::string_view rawLine : Split(text, '\n')) {
        // Counted before blank and comment lines are skipped, so reported numbers match the text,
        // starting at 1.
        ++lineNumber;
        const LineReader reader(lineNumber);
        // Trimming also removes the '\r' of Windows line ends.
        const std::string_view line = Trim(rawLine);
        if (line.empty() || line.front() == '#')
            continue;
        if (Lower(line) == "[plate]") {
            finishPlate();
            plates.emplace_back();
            continue;
        }
        // Only the first '=' separates key and value, so "fault = forget cmd=11 at=16" keeps its
        // inner signs in the value.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            reader.Fail("expected key = value: '" + std::string(line) + "'");
        if (plates.empty())
            plates.emplace_back();
        // Fetched anew for each line, because adding a plate may reallocate the vector and
        // invalidate older references.
        VirtualBridgePlateDescription& plate = plates.back();
        const std::string key = Lower(Trim(line.substr(0, equals)));
        const std::string_view value = Trim(line.substr(equals + 1));

        // The behaviour keys are tried only when the plate keys return false; a key unknown to
        // both is an error.
        if (!ReadPlateKey(reader, key, value, plate, usbIdGiven) &&
            !ReadBehaviourKey(reader, key, value, plate))
            reader.Fail("unknown key '" + key + "'");
    }
    // The last section has no following [plate] line to close it, so its USB id is settled here.
    finishPlate();
    return plates;
}

namespace {

// The EEPROM as 16 lines of 16 bytes.
void WriteEeprom(std::string& out, const VirtualBridgePlateDescription::Eeprom& eeprom) {
    // All 256 cells are written, so the card type and matrix come back with them and need no lines
    // of their own.
    for (size_t row = 0; row < plate_eeprom::kSize; row += 16) {
        out += "eeprom.0x" + Hex(row, 2) + " =";
        for (size_t i = row; i < row + 16; ++i) {
            out += ' ';
            out += Hex(eeprom[i], 2);
        }
        out += "\n";
    }
}

void WriteRegisters(std::string& out, const VirtualBridgePlateDescription::Registers& registers) {
    // The versions always; other registers where they differ from the default plate, which
    // is what a parsed plate starts from.
    const auto defaults = VirtualBridgePlateDescription::DefaultRegisters();
    for (size_t number = 0; number < registers.size(); ++number) {
        const uint16_t value = registers[number];
        if (number != plate_register::kFpga && number != plate_register::kFirmware &&
            value == defaults[number])
            continue;
        // The FPGA's low byte is written without padding, so 0x0203 gives "2.3".
        if (number == plate_register::kFpga)
            out += "fpga = " + std::to_string(value >> 8) + "." + std::to_string(value & 0xFF);
        else if (number == plate_register::kFirmware) {
            char version[16];
            // Pads the low byte to two digits because it counts hundredths: 0x0105 gives "1.05",
            // and Version reads "05" back as 5.
            std::snprintf(version, sizeof version, "%u.%02u", value >> 8u, value & 0xFFu);
            out += std::string("firmware = ") + version;
        } else
            out += "register." + std::to_string(number) + " = 0x" + Hex(value, 4);
        out += "\n";
    }
}

// The link, timing, unplugging and interrupt lines; each optional one only when set.
void WriteBehaviour(std::string& out, const VirtualBridgePlateDescription& p) {
    // Tests presence, not value, so that an explicit 0 is written as "any" and stays distinct from
    // an unset link after parsing.
    if (p.linkBaud) {
        const std::string baud = *p.linkBaud == 0 ? "any" : std::to_string(*p.linkBaud);
        out += "link_baud = " + baud + "\n";
    }
    out += "answer_delay = " + FormatDuration(p.answerDelay) + "\n";
    out += "byte_time = " + FormatDuration(p.byteTime) + "\n";
    if (p.silentFrom)
        out += "silent_from = " + FormatDuration(*p.silentFrom) + "\n";
    if (p.unplugAfterCalls)
        out += "unplug_after_calls = " + std::to_string(*p.unplugAfterCalls) + "\n";
    if (p.replugAtNextSearch)
        out += "replug_at_next_search = 1\n";
    if (p.interruptAtFrame)
        out += "interrupt_at_frame = " + std::to_string(*p.interruptAtFrame) + "\n";
    if (p.interruptSignal != "int")
        out += "interrupt_signal = " + p.interruptSignal + "\n";
}

} // namespace

std::string WriteVirtualBridgePlates(const std::vector<VirtualBridgePlateDescription>& plates) {
    std::string out = "# Virtual bridge plates: one [plate] section each.\n";
    for (const auto& p : plates) {
        out += "\n[plate]\n";
        out += "chip = " + std::to_string(p.chipType) + "\n";
        // Written even when it matches the chip's default; otherwise the parser would replace a
        // differing id with the default one.
        out += "usb_id = 0x" + Hex(p.usbId, 8) + "\n";
        out += "serial = " + p.serial + "\n";
        out += "description = " + p.description + "\n";
        // For human readers only: the parser skips it, and the values themselves come from the
        // EEPROM lines.
        out += "# card type " + std::to_string(p.CardType()) + ", matrix record at " +
               std::to_string(p.MatrixRecordAddress()) + "\n";
        WriteEeprom(out, p.eeprom);
        WriteRegisters(out, p.registers);
        WriteBehaviour(out, p);
        for (const auto& f : p.faults)
            WriteFault(out, f);
    }
    return out;
}

} // namespace reflash
