// The reset command's road, with every answer of the plates taken from the fuzzer's bytes.
//
// The road is that of the "Raz " button: OpenPlate(88), StartPlate, ReadEeprom(8, 8),
// WriteEepromByte(16, v) and ClosePlate, either step by step on a TZGEN15 (each step runs
// whatever the one before returned) or through TfmReflash::ResetPlateCell, which stops at the
// first failure. Virtual bridge plates stand behind virtual bridge chips on the virtual clock;
// each frame a plate carries out is answered with the next record of the input.
//
// Input:
//   byte 0  bit 0: 0 the steps on a TZGEN15, 1 ResetPlateCell
//           bits 1-2: the bridges: 0 an FT-X plate; 1 an FT232H plate; 2 an FT232R chip (not a
//                     plate) before an FT-X plate; 3 an FT-X plate and an FT232H plate
//           bits 3-4: the plates' answer delay: 1 ms, 0, 140 ms, 300 ms
//           bit 5:    the bridges are unplugged after the number of library calls in byte 2
//   byte 1  the value for cell 16
//   then one record per answer, in the order the frames reach the plates:
//     h < 0xF0   h bytes instead of the plate's answer
//     0xF0       the plate's own answer
//     0xF1 p x   the own answer with byte p (modulo its length) set to x
//     0xF2 n ... the own answer followed by n more bytes
//     0xF3 a b c three bytes before the own answer
//     0xF4 n e x the own answer followed by 2^(n % 17) + e bytes x (after the first such
//                record 2^(n % 9) + e)
//     above      no answer
//   When the records run out, the plates give their own answers.
//
// Invariants, whatever the plates send:
// - every result is one of its documented codes; ReadEeprom never writes past the 8 bytes it
//   is given; the connection, the reader and the devices are all let go of at the end;
// - the tool writes only whole frames of the road's kinds to a plate (EEPROM reads of 8 bytes
//   at 8 or 0, reads of registers 3 and 4, the write of cell 16 with v, the short stop), and
//   nothing at all to a chip that is not a plate: no plate's EEPROM changes but in cell 16 and
//   no register changes;
// - on a healthy bus (no unplug): no error box, every device closed, ClosePlate 1 exactly when
//   a plate was found; "written" (ResetPlateCell 1) only when cell 16 holds v;
// - with prompt answers, the road's own EEPROM read and cell write return what the bytes the
//   plate sent call for, and the read hands on the answer's data bytes;
// - the road ends within a bounded virtual time.
#include "FuzzSupport.h"

#include "app/ReflashView.h"
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "support/Bytes.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace reflash::fuzz {
namespace {

using test::Bytes;
using namespace std::chrono_literals;

constexpr uint8_t kRawLimit = 0xF0;
constexpr uint8_t kOwn = 0xF0;
constexpr uint8_t kPatch = 0xF1;
constexpr uint8_t kTrailing = 0xF2;
constexpr uint8_t kLeading = 0xF3;
constexpr uint8_t kFlood = 0xF4;

// Longest virtual time the road may take: every wait of every step at its longest, with room.
constexpr VirtualDuration kRoadTimeBound = 120s;

// Hands each answer the next record of the input.
class AnswerScript {
public:
    explicit AnswerScript(Input& input) : input_(input) {}

    void Answer(Bytes& answer) {
        if (input_.Empty())
            return;
        const uint8_t head = input_.Byte();
        if (head < kRawLimit) {
            answer = input_.Take(head);
            return;
        }
        switch (head) {
        case kOwn: return;
        case kPatch: {
            const uint8_t at = input_.Byte();
            const uint8_t value = input_.Byte();
            if (!answer.empty())
                answer[at % answer.size()] = value;
            return;
        }
        case kTrailing: {
            const Bytes extra = input_.Take(input_.Byte());
            answer.insert(answer.end(), extra.begin(), extra.end());
            return;
        }
        case kLeading: {
            Bytes extra = input_.Take(3);
            extra.resize(3, 0);
            answer.insert(answer.begin(), extra.begin(), extra.end());
            return;
        }
        case kFlood: {
            // From 1 to 65,791 bytes, most of them short: the longest are past the 65,536 that
            // one read or drain takes at most. Long ones cost time per byte, so only the first
            // flood of an input may be longer than 511 bytes.
            const std::size_t power = input_.Byte() % (flooded_ ? 9 : 17);
            const std::size_t count = (std::size_t{1} << power) + input_.Byte();
            answer.insert(answer.end(), count, input_.Byte());
            flooded_ = true;
            return;
        }
        default: answer.clear(); return;
        }
    }

    // Whether some answer was long enough to still be arriving during a later exchange.
    bool Flooded() const { return flooded_; }

private:
    Input& input_;
    bool flooded_ = false;
};

// The window's controls, for ResetPlateCell: it only clears the memo.
class QuietView final : public ReflashView {
public:
    void SetCaption(const std::string&) override {}
    void SetControlVisible(Control, bool) override {}
    bool IsControlVisible(Control) const override { return true; }
    void ClearMemo() override {}
    void AddMemoLine(const std::string&) override {}
    int UpDownPosition() const override { return 0; }
    void SetRazEnabled(bool) override {}
    void CloseWindow() override {}
};

struct Device {
    int number = -1;
    bool plate = false; // behind a chip that carries plates
    std::shared_ptr<VirtualBridgePlate> model;
    VirtualBridgePlateDescription described;
};

// Frame lengths by command code, as the plate parses them; 0 for a code the road never sends.
std::size_t FrameLength(const Bytes& bytes, std::size_t at) {
    switch (bytes[at]) {
    case kPlateReadEeprom: return 4;
    case kPlateWriteEeprom: return at + 2 < bytes.size() ? 4 + std::size_t{bytes[at + 2]} : 0;
    case kPlateReadRegister: return 3;
    case kPlateShortStop: return 2;
    default: return 0;
    }
}

// Every byte written to a plate belongs to one of the road's frames.
void CheckFramesWritten(const Bytes& written, uint8_t value) {
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t length = FrameLength(written, at);
        FUZZ_CHECK(length > 0 && at + length <= written.size());
        const uint8_t* f = written.data() + at;
        FUZZ_CHECK(f[length - 1] == kPlateFrameEnd);
        switch (f[0]) {
        case kPlateReadEeprom: FUZZ_CHECK((f[1] == 8 || f[1] == 0) && f[2] == 8); break;
        case kPlateWriteEeprom:
            FUZZ_CHECK(f[1] == plate_eeprom::kResetCell && f[2] == 1 && f[3] == value);
            break;
        case kPlateReadRegister:
            FUZZ_CHECK(f[1] == plate_register::kFirmware + 1 || f[1] == plate_register::kFpga + 1);
            break;
        default: break;
        }
        at += length;
    }
}

// The last answer a plate gave to a frame of exactly these bytes.
std::optional<Bytes> LastAnswerTo(const VirtualBridgePlate& plate, const Bytes& frame) {
    std::optional<Bytes> answer;
    for (const VirtualBridgePlateFrame& f : plate.Frames())
        if (f.bytes == frame && f.outcome == VirtualBridgePlateFrame::Outcome::Answered)
            answer = f.answer;
    return answer;
}

// Which plate StartPlate opened: device `index` in the list of attached devices.
const Device* StartedPlate(const std::vector<Device>& devices, int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= devices.size())
        return nullptr;
    return &devices[static_cast<std::size_t>(index)];
}

// The road's EEPROM read and cell write, against what the plate's bytes call for. Holds when
// every earlier answer had arrived (and was purged) before the read's frame went out: answers
// that come promptly and no flood. The read takes exactly its 10 answer bytes once they have
// come; whatever follows stays queued, and the write's answer wait takes it first.
void CheckPromptExchanges(const VirtualBridgePlate& plate, uint8_t value, int32_t read,
                          const uint8_t* block, int32_t written) {
    const auto readAnswer = LastAnswerTo(plate, {kPlateReadEeprom, 8, 8, kPlateFrameEnd});
    FUZZ_CHECK(readAnswer.has_value());
    const Bytes& a = *readAnswer;
    Bytes left = a;
    if (a.size() < 10) {
        FUZZ_CHECK(read == -2);
    } else {
        left.erase(left.begin(), left.begin() + 10);
        // Thirteen bytes are an answer behind three extra ones.
        const bool shifted = a.size() == 13;
        const uint8_t head = shifted ? a[3] : a[0];
        if (head != kPlateReadEeprom) {
            FUZZ_CHECK(read == -3);
        } else {
            FUZZ_CHECK(read == 8);
            if (shifted)
                FUZZ_CHECK(std::equal(a.begin() + 4, a.begin() + 10, block));
            else
                FUZZ_CHECK(std::equal(a.begin() + 1, a.begin() + 9, block));
        }
    }

    const auto writeAnswer = LastAnswerTo(
        plate, {kPlateWriteEeprom, plate_eeprom::kResetCell, 1, value, kPlateFrameEnd});
    if (!writeAnswer) {
        FUZZ_CHECK(written < 0);
        return;
    }
    Bytes seen = left;
    seen.insert(seen.end(), writeAnswer->begin(), writeAnswer->end());
    if (seen.size() < 3)
        FUZZ_CHECK(written == -2);
    else if (seen[1] == 0 && seen[2] == kPlateFrameEnd)
        FUZZ_CHECK(written == 1);
    else
        FUZZ_CHECK(written == -3);
}

void RunOne(const uint8_t* data, std::size_t size) {
    Input input(data, size);
    const uint8_t config = input.Byte();
    const uint8_t value = input.Byte(7);
    const bool throughWindow = (config & 1) != 0;
    const int bridges = (config >> 1) & 3;
    static constexpr VirtualDuration kDelays[] = {1ms, 0ms, 140ms, 300ms};
    const VirtualDuration delay = kDelays[(config >> 3) & 3];
    const bool unplug = (config & 0x20) != 0;
    const uint32_t unplugAfter = unplug ? input.Byte() : 0;
    const bool prompt = delay <= 1ms && !unplug;

    VirtualClock clock;
    CountingShell shell;
    VirtualBridgeBus bus{clock};
    bus.SetLogCapacity(0);
    ScopedPorts ports{Ports{&clock, &shell, &bus, nullptr}};
    D2XXUnit::Start();
    zgen15::Start();

    AnswerScript script(input);
    std::vector<Device> devices;
    auto add = [&](uint32_t chip) {
        Device device;
        device.described = MakeVirtualBridgePlate(88);
        device.described.chipType = chip;
        device.described.usbId = DefaultUsbIdForChip(chip);
        device.described.answerDelay = delay;
        device.plate = chip == FT_DEVICE_X_SERIES || chip == FT_DEVICE_232H;
        const AttachedVirtualBridgePlate attached = AttachVirtualBridgePlate(bus, device.described);
        device.number = attached.device;
        device.model = attached.plate;
        // The plate's lock is held here: the script touches neither the plate nor the bus.
        device.model->SetAnswerFilter(
            [&script](const VirtualBridgePlateFrame&, Bytes& answer) { script.Answer(answer); });
        if (unplug)
            bus.UnplugAfterCalls(device.number, unplugAfter);
        devices.push_back(std::move(device));
    };
    switch (bridges) {
    case 0: add(FT_DEVICE_X_SERIES); break;
    case 1: add(FT_DEVICE_232H); break;
    case 2:
        add(FT_DEVICE_232R);
        add(FT_DEVICE_X_SERIES);
        break;
    default:
        add(FT_DEVICE_X_SERIES);
        add(FT_DEVICE_232H);
        break;
    }
    const int32_t deviceCount = static_cast<int32_t>(devices.size());
    const VirtualDuration start = clock.Now();

    if (throughWindow) {
        QuietView view;
        TfmReflash form(view);
        const int code = form.ResetPlateCell(value);
        FUZZ_CHECK(code == reset_code::kWritten || code == reset_code::kNotIdentified ||
                   code == reset_code::kIdentityReadFailed || code == reset_code::kNoPlateFound ||
                   code == reset_code::kWriteFailed);
        if (code == reset_code::kWritten && !unplug) {
            bool held = false;
            for (const Device& device : devices)
                held = held || (device.plate &&
                                device.model->EepromByte(plate_eeprom::kResetCell) == value);
            FUZZ_CHECK(held);
        }
    } else {
        auto z = std::make_unique<TZGEN15>();
        ActiveZgen15 = z.get();
        const int32_t index = z->OpenPlate(88);
        FUZZ_CHECK(index == -1 || index == -10 || index == -24 ||
                   (index >= 0 && index < deviceCount));
        if (index >= 0)
            FUZZ_CHECK(devices[static_cast<std::size_t>(index)].plate);

        const int32_t started = z->StartPlate(index);
        FUZZ_CHECK(started == 88 || started == -3 || started == -1 || started == -2);
        FUZZ_CHECK(z->Opened == (started > 0));
        if (!unplug)
            FUZZ_CHECK(index >= 0 ? (started == 88 || started == -3) : started == -1);
        if (started == 88) {
            const bool inBounds = z->RowCount >= 20 && z->RowCount <= 64 && z->ColumnCount >= 20 &&
                                  z->ColumnCount <= 75;
            FUZZ_CHECK(inBounds || (z->RowCount == 40 && z->ColumnCount == 40));
            FUZZ_CHECK(z->CellCount == z->RowCount * z->ColumnCount);
        }

        // The destination holds exactly 8 bytes; the guard after it must stay as it was.
        std::array<uint8_t, 8 + 24> block;
        block.fill(0xA5);
        const int32_t read = z->ReadEeprom(8, 8, std::span<uint8_t>(block.data(), 8));
        FUZZ_CHECK(read == 8 || read == -1 || read == -2 || read == -3);
        FUZZ_CHECK(
            std::all_of(block.begin() + 8, block.end(), [](uint8_t b) { return b == 0xA5; }));

        const int32_t written = z->WriteEepromByte(plate_eeprom::kResetCell, value);
        FUZZ_CHECK(written == 1 || written == -1 || written == -2 || written == -3);

        const int32_t closed = z->ClosePlate();
        FUZZ_CHECK(closed == 1 || closed == -1 || closed == -2 || closed == -3);
        FUZZ_CHECK(!z->Opened || closed == -3);
        if (!unplug)
            FUZZ_CHECK(closed == (index >= 0 ? 1 : -3));

        if (prompt && !script.Flooded() && started == 88)
            CheckPromptExchanges(*StartedPlate(devices, index)->model, value, read, block.data(),
                                 written);
        z.reset();
        ActiveZgen15 = nullptr;
    }

    FUZZ_CHECK(ActiveZgen15 == nullptr);
    FUZZ_CHECK(BridgeReaderThread == nullptr);
    FUZZ_CHECK(shell.questions == 0);
    FUZZ_CHECK(clock.Now() - start <= kRoadTimeBound);
    if (!unplug)
        FUZZ_CHECK(shell.errorBoxes == 0);

    for (const Device& device : devices) {
        if (!unplug)
            FUZZ_CHECK(!bus.IsOpen(device.number));
        const Bytes written = bus.Written(device.number);
        if (!device.plate) {
            FUZZ_CHECK(written.empty());
            continue;
        }
        CheckFramesWritten(written, value);
        for (std::size_t a = 0; a < plate_eeprom::kSize; ++a) {
            const uint8_t now = device.model->EepromByte(static_cast<uint8_t>(a));
            if (a == plate_eeprom::kResetCell)
                FUZZ_CHECK(now == device.described.eeprom[a] || now == value);
            else
                FUZZ_CHECK(now == device.described.eeprom[a]);
        }
        for (std::size_t r = 0; r < device.described.registers.size(); ++r)
            FUZZ_CHECK(device.model->Register(static_cast<uint8_t>(r)) ==
                       device.described.registers[r]);
    }
}

} // namespace
} // namespace reflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    reflash::fuzz::RunOne(data, size);
    return 0;
}
