#pragma once
#include "app/ReflashView.h"
#include "app/TfmReflash.h"

#include <windows.h>

#include <functional>
#include <string>

namespace reflash {

// fmReflash on Win32: a top-level window of class "TfmReflash" over native controls (a multi-line
// EDIT for Memo1, BUTTONs, and an up-down control whose buddy is the EDIT Edit1). The layout is
// the 96-dpi one of TfmReflash.h, scaled to the window's dpi and rescaled when the window moves
// to a monitor of another dpi. Window thread only.
class Win32ReflashWindow final : public ReflashView {
public:
    static constexpr const char* kClassName = "TfmReflash";

    // Control ids; 1 and 2 are left out since the dialog keys send IDOK and IDCANCEL.
    enum ControlId : int {
        kMemo1Id = 101,
        kBtReflashQuillId = 102,
        kBtRazId = 103,
        kUpDown1Id = 104,
        kEdit1Id = 105,
    };

    // Builds the window (not yet shown) and its controls in their stored layout, then runs
    // FormCreate. Throws std::runtime_error when a window cannot be created.
    Win32ReflashWindow();
    ~Win32ReflashWindow() override;
    Win32ReflashWindow(const Win32ReflashWindow&) = delete;
    Win32ReflashWindow& operator=(const Win32ReflashWindow&) = delete;

    // Null once the window has been destroyed (closed by the user).
    HWND Handle() const { return hwnd_; }
    HWND ControlHandle(Control control) const;
    // The dpi the layout is scaled for.
    int Dpi() const { return dpi_; }
    TfmReflash& Form() { return form_; }

    // Click handlers of the two buttons; an empty one ignores the click. An exception escaping
    // a handler is shown in an error box and does not end the program.
    std::function<void()> onRazClick;
    std::function<void()> onQuillClick;

    // ReflashView over the real controls.
    void SetCaption(const std::string& caption) override;
    void SetControlVisible(Control control, bool visible) override;
    // The control's own visibility (its WS_VISIBLE style), also while the window is hidden.
    bool IsControlVisible(Control control) const override;
    void ClearMemo() override;
    // Every added line ends with CR LF, as a memo's Lines.Add does: after AddMemoLine("a")
    // and AddMemoLine("b") the memo's text is "a\r\nb\r\n". When the text ends without a line
    // break (typed by the user), a CR LF goes first so that the new line starts a line.
    void AddMemoLine(const std::string& line) override;
    // UDM_GETPOS32: the up-down takes Edit1's text when it is a whole number within its range,
    // and otherwise keeps its last valid position.
    int UpDownPosition() const override;
    void SetRazEnabled(bool enabled) override;
    // UpdateWindow: what is invalid in the window and its controls is painted at once.
    void Repaint() override;
    void CloseWindow() override;

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    // WM_COMMAND: a click of "Raz " or of the hidden button runs its handler.
    void OnCommand(WPARAM wParam);
    // WM_NEXTDLGCTL, sent by the memo for Tab as in a dialog: focuses the next (or the given)
    // control.
    void FocusNextControl(WPARAM wParam, LPARAM lParam);
    // WM_SETFOCUS: back to the control that had the focus, or the first one in tab order.
    void RestoreFocus();
    void CreateControls();
    // Fonts for dpi_, handed to the controls with the layout; the old ones are deleted.
    void UpdateFonts();
    void DeleteFonts();
    // Puts every control at its layout scaled to dpi_ and hands out the fonts.
    void ApplyLayout();
    void RunClickHandler(const std::function<void()>& handler);

    HWND hwnd_ = nullptr;
    HWND memo1_ = nullptr;
    HWND btReflashQuill_ = nullptr;
    HWND btRaz_ = nullptr;
    HWND upDown1_ = nullptr;
    HWND edit1_ = nullptr;
    HWND lastFocus_ = nullptr;
    HFONT windowFont_ = nullptr;
    HFONT edit1Font_ = nullptr;
    int dpi_ = 96;
    bool destroying_ = false;
    TfmReflash form_{*this};
};

// What the application object does first on Windows: the common controls and the process's dpi
// awareness (per monitor, version 2 where the system has it; the manifest asks for the same).
void InitialiseWin32Application();

// The dpi of a window: GetDpiForWindow where the system has it, else the screen's LOGPIXELSY.
int WindowDpi(HWND hwnd);

} // namespace reflash
