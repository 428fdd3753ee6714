#pragma once
#include "app/ReflashView.h"

#include <cstdint>
#include <string>

namespace reflash {

// Geometry of the service window at 96 dpi, shared by both toolkits' windows.
struct ControlLayout {
    int left, top, width, height;
};

namespace layout {
constexpr ControlLayout kWindow{392, 273, 383, 185};
constexpr ControlLayout kMemo1{8, 8, 233, 129};
constexpr ControlLayout kBtReflashQuill{256, 42, 105, 25};
constexpr ControlLayout kBtRaz{256, 109, 89, 25};
constexpr ControlLayout kUpDown1{321, 40, 24, 32};
constexpr ControlLayout kEdit1{256, 40, 65, 32};
constexpr int kDesignDpi = 96;
constexpr int kWindowFontPixels = 11;
constexpr int kEdit1FontPixels = 19;
constexpr const char* kFontName = "MS Sans Serif";
constexpr int kUpDownMin = 0;
constexpr int kUpDownMax = 10;
constexpr int kUpDownStart = 3;
constexpr const char* kStoredCaption = "Test";
constexpr const char* kBtRazCaption = "Raz ";
constexpr const char* kBtReflashQuillCaption = "Start Kivra";
} // namespace layout

// The caption that the window gets for a brand code.
std::string CaptionForBrand(int brandCode);

// Result codes of the reset command, as the memo shows them after "ret code ".
namespace reset_code {
constexpr int kWritten = 1;        // the value is in cell 16
constexpr int kNotIdentified = -1; // a plate of card type 88 started but did not identify
constexpr int kIdentityReadFailed = -2;
constexpr int kNoPlateFound = -3; // no bridge plate of card type 88 answered
constexpr int kWriteFailed = -4;
// Only on a road with a read-back step (ResetRoadHooks::AfterWrite): the cell read back
// differs from the value written, or could not be read. The window never gives it.
constexpr int kReadBackFailed = -5;
} // namespace reset_code

class TZGEN15;

// What a caller can add to the reset road without changing a byte or a pause of it: how the
// plate is found, what it is told on the way, and a step after the write. The window's command
// takes the defaults, which add nothing.
class ResetRoadHooks {
public:
    virtual ~ResetRoadHooks() = default;
    // Finds the plate; the road goes on with a result of 0 or more. Default: OpenPlate(88).
    virtual int32_t FindPlate(TZGEN15& plate);
    // StartPlate(index) has run; plate.Opened tells whether the plate identified itself.
    virtual void Started(TZGEN15& plate, int32_t index) {
        (void)plate;
        (void)index;
    }
    // Just before cell 16 is written.
    virtual void Writing(uint8_t value) { (void)value; }
    // The plate confirmed the write; runs before the close. Returning false makes the road's
    // result reset_code::kReadBackFailed.
    virtual bool AfterWrite(TZGEN15& plate, uint8_t value) {
        (void)plate;
        (void)value;
        return true;
    }
    // Before every ClosePlate of the road.
    virtual void Closing() {}
};

// The reset command's road, from the connection's creation to its release: finds the first
// bridge plate of card type 88 (or the one `hooks` finds), starts it, reads its identity block,
// writes `value` into cell 16 and closes the plate. Returns a reset_code. ActiveZgen15 names
// the connection for as long as it exists. When a bridge call raises BridgeCallInterrupted
// (platform/InterruptibleD2xx.h), the plate is closed through ClosePlate and the exception
// goes on to the caller.
int RunResetRoad(int value, ResetRoadHooks& hooks);

// The service window's behaviour, written once against its view; each toolkit's window owns
// one and forwards its events here. Window thread only.
class TfmReflash {
public:
    explicit TfmReflash(ReflashView& view) : view_(view) {}

    // Run once when the window has been built: which controls show, the brand and the caption.
    void FormCreate();

    // The reset command: writes `value` into EEPROM cell 16 of the first bridge plate of card
    // type 88 and returns a reset_code. Clears the memo first and has the window painted so
    // before the plate is looked for.
    int ResetPlateCell(int value);

    // btRaz's click: the up-down's value to ResetPlateCell, then "ret code <n>" in the memo.
    // btRaz is disabled for the length of the run, and a click that still reaches here while a
    // command runs (the waits pump window events) is ignored.
    void btRazClick();

    // btReflashQuill's click (the button stays hidden): opens a driver plate and lists its
    // identity block in the memo, or "unknow PF <code>".
    void btReflashQuillClick();

    // The window asks before it closes: false while a command runs, in which case the window is
    // closed (through the view) as soon as the command has ended.
    bool CanClose();

    // Whether a command is running.
    bool Busy() const { return busy_; }

private:
    class CommandRun;
    void CloseIfAsked();

    ReflashView& view_;
    bool busy_ = false;
    bool closeRequested_ = false;
};

} // namespace reflash
