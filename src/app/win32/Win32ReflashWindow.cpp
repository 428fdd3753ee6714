#include "app/win32/Win32ReflashWindow.h"

#include "app/WindowLayout.h"
#include "platform/Ports.h"

#include <commctrl.h>

#include <exception>
#include <stdexcept>

namespace reflash {

namespace {

constexpr const char* kErrorCaption = "Erreur";

HINSTANCE Instance() {
    return GetModuleHandleA(nullptr);
}

// Looks a user32 function up by name, for the ones that only newer systems have.
template <typename Function> Function User32Function(const char* name) {
    HMODULE user32 = GetModuleHandleA("user32.dll");
    if (user32 == nullptr)
        return nullptr;
    // Through void (*)(), which converts to every function pointer type without a warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(user32, name)));
}

int ScreenDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr)
        ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : layout::kDesignDpi;
}

void InitialiseCommonControls() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_STANDARD_CLASSES | ICC_UPDOWN_CLASS;
    InitCommonControlsEx(&controls);
}

void RegisterWindowClass(WNDPROC windowProc) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    if (GetClassInfoExA(Instance(), Win32ReflashWindow::kClassName, &windowClass))
        return;
    // The up-down class must exist before the first window creates one.
    InitialiseCommonControls();
    windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = Instance();
    // The program's own icon (resource 1 of reflash.exe); an executable without it, such as a
    // test program, gets the system's application icon.
    windowClass.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
    if (windowClass.hIcon == nullptr)
        windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    windowClass.lpszClassName = Win32ReflashWindow::kClassName;
    if (RegisterClassExA(&windowClass) == 0)
        throw std::runtime_error("cannot register the window class");
}

HFONT CreateLayoutFont(int pixels, int dpi) {
    return CreateFontA(-MulDiv(pixels, dpi, layout::kDesignDpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                       FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                       DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, layout::kFontName);
}

int Scaled(int value, int dpi) {
    return MulDiv(value, dpi, layout::kDesignDpi);
}

void ShowHandlerError(HWND owner, const char* text) {
    if (Shell* shell = CurrentPorts().shell)
        shell->ErrorBox(text, kErrorCaption);
    else
        MessageBoxExA(owner, text, kErrorCaption, MB_ICONERROR | MB_OK, 0);
}

} // namespace

int WindowDpi(HWND hwnd) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = User32Function<GetDpiForWindowFunction>("GetDpiForWindow");
    if (getDpiForWindow != nullptr && hwnd != nullptr) {
        const UINT dpi = getDpiForWindow(hwnd);
        if (dpi != 0)
            return static_cast<int>(dpi);
    }
    return ScreenDpi();
}

void InitialiseWin32Application() {
    InitialiseCommonControls();
    // Per monitor v2 where the system knows it, else aware of the system dpi. When the
    // manifest has set the awareness already, these calls change nothing.
    using SetContextFunction = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    const auto setContext = User32Function<SetContextFunction>("SetProcessDpiAwarenessContext");
    if (setContext != nullptr)
        setContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    else
        SetProcessDPIAware();
}

Win32ReflashWindow::Win32ReflashWindow() {
    RegisterWindowClass(&Win32ReflashWindow::WindowProc);
    // The window's place and outer size come from the layout, scaled to the dpi of the screen;
    // once the window exists its own dpi (that of its monitor) decides.
    dpi_ = ScreenDpi();
    const ControlLayout& frame = layout::kWindow;
    CreateWindowExA(WS_EX_CONTROLPARENT, kClassName, layout::kStoredCaption,
                    WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, Scaled(frame.left, dpi_),
                    Scaled(frame.top, dpi_), Scaled(frame.width, dpi_), Scaled(frame.height, dpi_),
                    nullptr, nullptr, Instance(), this);
    if (hwnd_ == nullptr)
        throw std::runtime_error("cannot create the window");
    try {
        const int windowDpi = WindowDpi(hwnd_);
        if (windowDpi != dpi_) {
            dpi_ = windowDpi;
            SetWindowPos(hwnd_, nullptr, Scaled(frame.left, dpi_), Scaled(frame.top, dpi_),
                         Scaled(frame.width, dpi_), Scaled(frame.height, dpi_),
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
        CreateControls();
        UpdateFonts();
    } catch (...) {
        destroying_ = true;
        DestroyWindow(hwnd_);
        DeleteFonts();
        throw;
    }
    onRazClick = [this] { form_.btRazClick(); };
    onQuillClick = [this] { form_.btReflashQuillClick(); };
    form_.FormCreate();
}

Win32ReflashWindow::~Win32ReflashWindow() {
    // Deleting the object is not the user closing the window: no WM_QUIT.
    destroying_ = true;
    if (hwnd_ != nullptr)
        DestroyWindow(hwnd_);
    DeleteFonts();
}

void Win32ReflashWindow::CreateControls() {
    struct Child {
        HWND& handle;
        DWORD exStyle;
        const char* className;
        const char* text;
        DWORD style;
        int id;
    };
    // Creation order is the tab order: Memo1, btReflashQuill, btRaz, UpDown1, Edit1. Each starts
    // at the origin; ApplyLayout puts it in its place.
    const Child children[] = {
        {memo1_, WS_EX_CLIENTEDGE, "EDIT", "",
         WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, kMemo1Id},
        {btReflashQuill_, 0, "BUTTON", layout::kBtReflashQuillCaption,
         WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, kBtReflashQuillId},
        // Hidden in the stored layout; FormCreate shows it.
        {btRaz_, 0, "BUTTON", layout::kBtRazCaption, WS_TABSTOP | BS_PUSHBUTTON, kBtRazId},
        // Not aligned to its buddy: it has a place of its own.
        {upDown1_, 0, UPDOWN_CLASSA, "", WS_VISIBLE | UDS_SETBUDDYINT | UDS_ARROWKEYS, kUpDown1Id},
        {edit1_, WS_EX_CLIENTEDGE, "EDIT", "3", WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, kEdit1Id},
    };
    for (const Child& child : children) {
        child.handle = CreateWindowExA(
            child.exStyle, child.className, child.text, WS_CHILD | child.style, 0, 0, 0, 0, hwnd_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(child.id)), Instance(), nullptr);
        if (child.handle == nullptr)
            throw std::runtime_error(std::string("cannot create a control of class ") +
                                     child.className);
    }
    // No limit on the memo's text but memory (the default caps it at about 30,000 characters).
    SendMessageA(memo1_, EM_SETLIMITTEXT, 0, 0);
    SendMessageA(upDown1_, UDM_SETBUDDY, reinterpret_cast<WPARAM>(edit1_), 0);
    SendMessageA(upDown1_, UDM_SETRANGE32, layout::kUpDownMin, layout::kUpDownMax);
    SendMessageA(upDown1_, UDM_SETPOS32, 0, layout::kUpDownStart);
}

void Win32ReflashWindow::UpdateFonts() {
    HFONT oldWindowFont = windowFont_;
    HFONT oldEdit1Font = edit1Font_;
    windowFont_ = CreateLayoutFont(layout::kWindowFontPixels, dpi_);
    edit1Font_ = CreateLayoutFont(layout::kEdit1FontPixels, dpi_);
    // The controls hold the old fonts until ApplyLayout has handed out the new ones.
    ApplyLayout();
    if (oldWindowFont != nullptr)
        DeleteObject(oldWindowFont);
    if (oldEdit1Font != nullptr)
        DeleteObject(oldEdit1Font);
}

void Win32ReflashWindow::DeleteFonts() {
    if (windowFont_ != nullptr)
        DeleteObject(windowFont_);
    if (edit1Font_ != nullptr)
        DeleteObject(edit1Font_);
    windowFont_ = nullptr;
    edit1Font_ = nullptr;
}

void Win32ReflashWindow::ApplyLayout() {
    struct Placement {
        HWND handle;
        const ControlLayout& layout;
        HFONT font;
    };
    const Placement placements[] = {
        {memo1_, layout::kMemo1, windowFont_},
        {btReflashQuill_, layout::kBtReflashQuill, windowFont_},
        {btRaz_, layout::kBtRaz, windowFont_},
        {upDown1_, layout::kUpDown1, windowFont_},
        {edit1_, layout::kEdit1, edit1Font_},
    };
    for (const Placement& placement : placements) {
        if (placement.handle == nullptr)
            continue;
        SendMessageA(placement.handle, WM_SETFONT, reinterpret_cast<WPARAM>(placement.font), FALSE);
        SetWindowPos(placement.handle, nullptr, Scaled(placement.layout.left, dpi_),
                     Scaled(placement.layout.top, dpi_), Scaled(placement.layout.width, dpi_),
                     Scaled(placement.layout.height, dpi_), SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (hwnd_ != nullptr)
        InvalidateRect(hwnd_, nullptr, TRUE);
}

HWND Win32ReflashWindow::ControlHandle(Control control) const {
    switch (control) {
    case Control::Memo1: return memo1_;
    case Control::btReflashQuill: return btReflashQuill_;
    case Control::btRaz: return btRaz_;
    case Control::UpDown1: return upDown1_;
    case Control::Edit1: return edit1_;
    }
    return nullptr;
}

void Win32ReflashWindow::SetCaption(const std::string& caption) {
    SetWindowTextA(hwnd_, caption.c_str());
}

void Win32ReflashWindow::SetControlVisible(Control control, bool visible) {
    ShowWindow(ControlHandle(control), visible ? SW_SHOW : SW_HIDE);
}

bool Win32ReflashWindow::IsControlVisible(Control control) const {
    HWND handle = ControlHandle(control);
    return handle != nullptr && (GetWindowLongPtrA(handle, GWL_STYLE) & WS_VISIBLE) != 0;
}

void Win32ReflashWindow::ClearMemo() {
    SetWindowTextA(memo1_, "");
}

void Win32ReflashWindow::AddMemoLine(const std::string& line) {
    const int length = GetWindowTextLengthA(memo1_);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const int read = GetWindowTextA(memo1_, text.data(), length + 1);
    text.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    const bool endsLine = text.empty() || text.ends_with("\r\n");
    const std::string insert = (endsLine ? "" : "\r\n") + line + "\r\n";
    SendMessageA(memo1_, EM_SETSEL, text.size(), static_cast<LPARAM>(text.size()));
    SendMessageA(memo1_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(insert.c_str()));
}

int Win32ReflashWindow::UpDownPosition() const {
    BOOL invalidText = FALSE;
    return static_cast<int>(
        SendMessageA(upDown1_, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&invalidText)));
}

void Win32ReflashWindow::SetRazEnabled(bool enabled) {
    EnableWindow(btRaz_, enabled);
}

void Win32ReflashWindow::Repaint() {
    if (hwnd_ != nullptr)
        UpdateWindow(hwnd_);
}

void Win32ReflashWindow::CloseWindow() {
    // Posted: the command that asks is still on the stack, inside this window's procedure.
    PostMessageA(hwnd_, WM_CLOSE, 0, 0);
}

void Win32ReflashWindow::RunClickHandler(const std::function<void()>& handler) {
    if (!handler)
        return;
    // Nothing may unwind through the system's window procedure frames: an error of a command
    // is shown, and the window carries on.
    try {
        handler();
    } catch (const std::exception& error) {
        ShowHandlerError(hwnd_, error.what());
    } catch (...) {
        ShowHandlerError(hwnd_, "Erreur inconnue");
    }
}

LRESULT CALLBACK Win32ReflashWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Win32ReflashWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        self = static_cast<Win32ReflashWindow*>(create->lpCreateParams);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->hwnd_ = hwnd;
    }
    if (self == nullptr)
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = self->memo1_ = self->btReflashQuill_ = self->btRaz_ = self->upDown1_ =
            self->edit1_ = self->lastFocus_ = nullptr;
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }
    return self->HandleMessage(msg, wParam, lParam);
}

void Win32ReflashWindow::OnCommand(WPARAM wParam) {
    if (HIWORD(wParam) != BN_CLICKED)
        return;
    if (LOWORD(wParam) == kBtRazId)
        RunClickHandler(onRazClick);
    else if (LOWORD(wParam) == kBtReflashQuillId)
        RunClickHandler(onQuillClick);
}

void Win32ReflashWindow::FocusNextControl(WPARAM wParam, LPARAM lParam) {
    HWND target = LOWORD(lParam) != 0
                      ? reinterpret_cast<HWND>(wParam)
                      : GetNextDlgTabItem(hwnd_, GetFocus(), wParam != 0 ? TRUE : FALSE);
    if (target != nullptr)
        SetFocus(target);
}

void Win32ReflashWindow::RestoreFocus() {
    HWND target = lastFocus_;
    if (target == nullptr || !IsWindow(target) || !IsWindowVisible(target) ||
        !IsWindowEnabled(target))
        target = GetNextDlgTabItem(hwnd_, nullptr, FALSE);
    if (target != nullptr)
        SetFocus(target);
}

LRESULT Win32ReflashWindow::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND: OnCommand(wParam); return 0;
    case WM_GETFONT:
        // The window's own font, the one its controls have (but Edit1).
        return reinterpret_cast<LRESULT>(windowFont_);
    case WM_DPICHANGED: {
        // Moved to a monitor of another dpi: the system's suggested rectangle, then the layout
        // and the fonts for the new dpi.
        dpi_ = HIWORD(wParam);
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        UpdateFonts();
        return 0;
    }
    case WM_NEXTDLGCTL: FocusNextControl(wParam, lParam); return 0;
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(hwnd_, focus))
                lastFocus_ = focus;
        }
        break;
    case WM_SETFOCUS: RestoreFocus(); return 0;
    case WM_CLOSE:
        // A close asked for during a command waits for its end (TfmReflash closes the window
        // then).
        if (form_.CanClose())
            DestroyWindow(hwnd_);
        return 0;
    case WM_DESTROY:
        // Closing the main window ends the program's message loop.
        if (!destroying_)
            PostQuitMessage(0);
        return 0;
    default: break;
    }
    return DefWindowProcA(hwnd_, msg, wParam, lParam);
}

} // namespace reflash
