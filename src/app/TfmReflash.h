#pragma once
#include "app/ReflashView.h"
#include "app/ResetRoad.h"

namespace reflash {

// The service window's behaviour, written once against its view; each toolkit's window owns
// one and forwards its events here. Window thread only.
class TfmReflash {
public:
    explicit TfmReflash(ReflashView& view) : view_(view) {}

    // Run once when the window has been built: which controls show, the brand and the caption.
    void FormCreate();

    // The reset command: writes `value` into EEPROM cell 16 of the first bridge plate of card
    // type 88 with the reset road (app/ResetRoad.h) and returns its reset_code. Clears the memo
    // first and has the window painted so before the plate is looked for.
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
