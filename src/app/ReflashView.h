#pragma once
#include <string>

namespace reflash {

// The service window's controls, as the commands see them. Each toolkit's window implements
// this over its real controls; the commands never touch a toolkit directly. Window thread only.
class ReflashView {
public:
    enum class Control { Memo1, btReflashQuill, btRaz, UpDown1, Edit1 };

    virtual ~ReflashView() = default;

    // The window's caption (8-bit text).
    virtual void SetCaption(const std::string& caption) = 0;

    virtual void SetControlVisible(Control control, bool visible) = 0;
    virtual bool IsControlVisible(Control control) const = 0;

    // Removes every line of Memo1.
    virtual void ClearMemo() = 0;

    // Appends one line (8-bit text, no line end) to Memo1.
    virtual void AddMemoLine(const std::string& line) = 0;

    // The up-down's current position: it follows Edit1 while that holds a whole number within
    // the range and otherwise keeps its last valid position.
    virtual int UpDownPosition() const = 0;

    // Enables or disables btRaz (disabled while a reset runs, so a click cannot start another).
    virtual void SetRazEnabled(bool enabled) = 0;

    // Paints the window now, as it stands, before this returns: a paint and nothing else (no
    // other window event is handled). For the state a command has put the window in before it
    // pauses with no event handled. A view with nothing on a screen has nothing to paint.
    virtual void Repaint() {}

    // Closes the window, as the user's close would (the window asks TfmReflash::CanClose).
    virtual void CloseWindow() = 0;
};

} // namespace reflash
