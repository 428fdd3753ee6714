/*
 * Drives a live reflash window and reads the outcome back through Win32 calls, so most checks look
 * at the handles, styles, fonts and texts themselves. The fixture builds a new window before each
 * test and destroys it afterwards, emptying the thread's message queue both times. Input is
 * simulated with SendMessageA, which returns once the message is handled, so the next line can
 * check its effect. Layout checks take design values at 96 dpi and scale them to the dpi in force.
 * The reset test also installs a clock, shell and bus of its own and inspects the window from
 * inside the first sleep.
 */
#include "app/win32/Win32ReflashWindow.h"
#include "app/WindowLayout.h"
#include "app/globales.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "diagnostics/IoError.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include "support/WatchedClock.h"
#include "support/win32/WindowDriver.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace reflash {
namespace {

using Control = ReflashView::Control;
using test::ClassOf;
using test::IsClass;
using test::TextOf;

// A control's place in its parent's client area and its size.
ControlLayout PlaceOf(HWND hwnd) {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    // GetWindowRect answers in screen coordinates, so the origin is converted to the parent's
    // client area. The size is a difference of two edges and needs no conversion.
    POINT origin{rect.left, rect.top};
    ScreenToClient(GetParent(hwnd), &origin);
    return {origin.x, origin.y, rect.right - rect.left, rect.bottom - rect.top};
}

ControlLayout Scaled(const ControlLayout& layout, int dpi) {
    // MulDiv rounds to the nearest integer where plain division would cut off: 233 at 144 dpi is
    // 349.5 and becomes 350. Each value is rounded by itself.
    auto scale = [dpi](int value) { return MulDiv(value, dpi, 96); };
    return {scale(layout.left), scale(layout.top), scale(layout.width), scale(layout.height)};
}

// All four values are checked even if one fails, and the control's name is added because the
// failing line is the same for every control.
void ExpectPlace(HWND hwnd, const ControlLayout& expected, const char* what) {
    const ControlLayout actual = PlaceOf(hwnd);
    EXPECT_EQ(actual.left, expected.left) << what;
    EXPECT_EQ(actual.top, expected.top) << what;
    EXPECT_EQ(actual.width, expected.width) << what;
    EXPECT_EQ(actual.height, expected.height) << what;
}

// Face name and height of the font a window answers WM_GETFONT with.
LOGFONTA FontOf(HWND hwnd) {
    LOGFONTA font{};
    auto handle = reinterpret_cast<HFONT>(SendMessageA(hwnd, WM_GETFONT, 0, 0));
    // A window that uses the system font answers null. The structure then stays zeroed, so
    // ExpectFont reports an empty face name. The handle still belongs to the window and must not
    // be deleted here.
    if (handle != nullptr)
        GetObjectA(handle, sizeof(font), &font);
    return font;
}

// The face name is the one the font was created with, not the one the system may have substituted,
// so the check does not depend on the installed fonts. A negative height means character height
// without internal leading.
void ExpectFont(HWND hwnd, int height, const char* what) {
    const LOGFONTA font = FontOf(hwnd);
    EXPECT_STREQ(font.lfFaceName, "MS Sans Serif") << what;
    EXPECT_EQ(font.lfHeight, height) << what;
}

// The system dpi, read independently of the window's code; wine's default is 96.
int ScreenDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

// Handles whatever is pending and returns without waiting. It takes WM_QUIT off the queue like any
// other message, so a test that looks for WM_QUIT must do so before it pumps.
void PumpMessages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// The top-level windows of this process with a caption; other test processes may run their own
// window under the same wine server at the same time.
std::vector<HWND> OwnWindowsWithCaption(const char* caption) {
    std::vector<HWND> found;
    for (HWND hwnd : test::WindowsOf(GetCurrentProcessId()))
        if (TextOf(hwnd) == caption)
            found.push_back(hwnd);
    return found;
}

class Win32ReflashWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The code is global to the process. Resetting it before the window is built proves that
        // the 35 expected in the first test was set by this construction and not left by an
        // earlier one.
        globales::BrandCode = -1;
        window_ = std::make_unique<Win32ReflashWindow>();
        PumpMessages();
    }
    void TearDown() override {
        // The window goes first and the pump follows, so messages left over from its destruction
        // do not reach the next test.
        window_.reset();
        PumpMessages();
    }

    HWND Child(Control control) const { return window_->ControlHandle(control); }

    // Only the tests that look at IsWindowVisible show the window: without a window manager,
    // wine waits two seconds for a shown window to be withdrawn when it is hidden or destroyed.
    void Show() {
        ShowWindow(window_->Handle(), SW_SHOWNOACTIVATE);
        PumpMessages();
    }

    std::unique_ptr<Win32ReflashWindow> window_;
};

TEST_F(Win32ReflashWindowTest, OpensAsFormCreateLeavesIt) {
    // IsWindowVisible is true only if all the ancestors are visible too, so the visibility column
    // below needs the main window shown.
    Show();
    HWND hwnd = window_->Handle();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(TextOf(hwnd), "Zelvant TEST");
    EXPECT_EQ(globales::BrandCode, 35);
    // Comparing whole vectors checks two things at once: exactly one window has the caption, and
    // it is this one.
    EXPECT_EQ(OwnWindowsWithCaption("Zelvant TEST"), std::vector<HWND>{hwnd});

    struct Expected {
        int id;
        const char* className;
        const char* text;
        bool visible;
        bool tabStop;
    };
    // In tab order, which is the order of the children.
    const Expected expected[] = {
        {Win32ReflashWindow::kMemo1Id, "Edit", "", true, true},
        {Win32ReflashWindow::kBtReflashQuillId, "Button", "Start Kivra", false, true},
        {Win32ReflashWindow::kBtRazId, "Button", "Raz ", true, true},
        {Win32ReflashWindow::kUpDown1Id, UPDOWN_CLASSA, "", true, false},
        {Win32ReflashWindow::kEdit1Id, "Edit", "3", true, true},
    };
    std::vector<HWND> children;
    for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    // Must stop the test on a mismatch, since the loop uses the child's index to read the expected
    // table.
    ASSERT_EQ(children.size(), std::size(expected));
    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        HWND child = children[i];
        EXPECT_EQ(GetDlgCtrlID(child), expected[i].id);
        EXPECT_TRUE(IsClass(child, expected[i].className)) << ClassOf(child);
        EXPECT_EQ(TextOf(child), expected[i].text);
        EXPECT_EQ(IsWindowVisible(child) != FALSE, expected[i].visible);
        EXPECT_EQ((GetWindowLongPtrA(child, GWL_STYLE) & WS_TABSTOP) != 0, expected[i].tabStop);
        EXPECT_TRUE(IsWindowEnabled(child));
    }

    HWND memo = Child(Control::Memo1);
    const LONG_PTR memoStyle = GetWindowLongPtrA(memo, GWL_STYLE);
    EXPECT_NE(memoStyle & ES_MULTILINE, 0);
    EXPECT_NE(memoStyle & ES_WANTRETURN, 0);
    EXPECT_EQ(memoStyle & (ES_AUTOHSCROLL | WS_HSCROLL | WS_VSCROLL | ES_READONLY), 0)
        << "word wrap, no scroll bars, editable";
    EXPECT_NE(GetWindowLongPtrA(memo, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
    EXPECT_NE(GetWindowLongPtrA(Child(Control::Edit1), GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);

    HWND upDown = Child(Control::UpDown1);
    EXPECT_EQ(SendMessageA(upDown, UDM_GETPOS32, 0, 0), 3);
    // Start outside the expected values, so a range message that goes unanswered fails the check
    // on both ends.
    int low = -1, high = -1;
    SendMessageA(upDown, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low),
                 reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 10);
    EXPECT_EQ(reinterpret_cast<HWND>(SendMessageA(upDown, UDM_GETBUDDY, 0, 0)),
              Child(Control::Edit1));
    EXPECT_EQ(window_->UpDownPosition(), 3);

    // A window class may hold a system colour index plus one in place of a brush handle, hence the
    // + 1.
    EXPECT_EQ(GetClassLongPtrA(hwnd, GCLP_HBRBACKGROUND),
              static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
}

TEST_F(Win32ReflashWindowTest, LayoutAndFontsAreTheDesignOnesScaledToTheDpi) {
    const int dpi = ScreenDpi();
    EXPECT_EQ(window_->Dpi(), dpi);

    RECT frame{};
    GetWindowRect(window_->Handle(), &frame);
    const ControlLayout outer = Scaled({392, 273, 383, 185}, dpi);
    EXPECT_EQ(frame.left, outer.left);
    EXPECT_EQ(frame.top, outer.top);
    EXPECT_EQ(frame.right - frame.left, outer.width) << "outer width, as the form measures it";
    EXPECT_EQ(frame.bottom - frame.top, outer.height);

    ExpectPlace(Child(Control::Memo1), Scaled({8, 8, 233, 129}, dpi), "Memo1");
    ExpectPlace(Child(Control::btReflashQuill), Scaled({256, 42, 105, 25}, dpi), "btReflashQuill");
    ExpectPlace(Child(Control::btRaz), Scaled({256, 109, 89, 25}, dpi), "btRaz");
    ExpectPlace(Child(Control::UpDown1), Scaled({321, 40, 24, 32}, dpi), "UpDown1");
    ExpectPlace(Child(Control::Edit1), Scaled({256, 40, 65, 32}, dpi), "Edit1");

    // Rounded before the sign is applied: at 120 dpi, 11 becomes 13.75 and then 14, giving a
    // height of -14.
    const int small = -MulDiv(11, dpi, 96);
    ExpectFont(window_->Handle(), small, "window");
    ExpectFont(Child(Control::Memo1), small, "Memo1");
    ExpectFont(Child(Control::btReflashQuill), small, "btReflashQuill");
    ExpectFont(Child(Control::btRaz), small, "btRaz");
    ExpectFont(Child(Control::Edit1), -MulDiv(19, dpi, 96), "Edit1");
}

TEST_F(Win32ReflashWindowTest, MovingToAMonitorOfAnotherDpiRescalesWindowControlsAndFonts) {
    // Doubling guarantees a dpi other than the one the window was created with, so leftovers of
    // the old scale show up.
    const int dpi = 2 * ScreenDpi();
    // The position is unrelated to the design one, so the window has to take the rectangle it is
    // handed instead of scaling its own. With a system dpi of 96 the new dpi is 192 and the
    // rectangle is 100, 50, 866, 420.
    RECT suggested{100, 50, 100 + MulDiv(383, dpi, 96), 50 + MulDiv(185, dpi, 96)};
    SendMessageA(window_->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));

    EXPECT_EQ(window_->Dpi(), dpi);
    RECT frame{};
    GetWindowRect(window_->Handle(), &frame);
    EXPECT_EQ(frame.left, suggested.left);
    EXPECT_EQ(frame.top, suggested.top);
    EXPECT_EQ(frame.right, suggested.right);
    EXPECT_EQ(frame.bottom, suggested.bottom);
    ExpectPlace(Child(Control::Memo1), Scaled({8, 8, 233, 129}, dpi), "Memo1");
    ExpectPlace(Child(Control::btRaz), Scaled({256, 109, 89, 25}, dpi), "btRaz");
    ExpectPlace(Child(Control::UpDown1), Scaled({321, 40, 24, 32}, dpi), "UpDown1");
    ExpectPlace(Child(Control::Edit1), Scaled({256, 40, 65, 32}, dpi), "Edit1");
    ExpectFont(Child(Control::btRaz), -MulDiv(11, dpi, 96), "btRaz");
    ExpectFont(Child(Control::Edit1), -MulDiv(19, dpi, 96), "Edit1");
    // The tab order survives the moves.
    EXPECT_EQ(GetWindow(window_->Handle(), GW_CHILD), Child(Control::Memo1));
    // Child order is tab order, so repositioning a control must leave its place among its siblings
    // alone.
    EXPECT_EQ(GetWindow(Child(Control::UpDown1), GW_HWNDNEXT), Child(Control::Edit1));
}

TEST_F(Win32ReflashWindowTest, MemoLinesEndWithCrLfAndClearEmptiesIt) {
    HWND memo = Child(Control::Memo1);
    window_->AddMemoLine("ret code ");
    window_->AddMemoLine("");
    window_->AddMemoLine("1");
    // The empty line still contributes its own line end, which is why two pairs follow the first
    // text.
    EXPECT_EQ(TextOf(memo), "ret code \r\n\r\n1\r\n");

    window_->ClearMemo();
    EXPECT_EQ(TextOf(memo), "");

    // Text typed without a line end is closed first, so the added line starts a line.
    SendMessageA(memo, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("typed"));
    window_->AddMemoLine("Build 3");
    EXPECT_EQ(TextOf(memo), "typed\r\nBuild 3\r\n");
}

TEST_F(Win32ReflashWindowTest, MemoKeepsEightBitText) {
    if (GetACP() != 1252)
        GTEST_SKIP() << "the ANSI code page is not Windows-1252";
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the final e would become part of the escape.
    const std::string line = "quill non trouv\xE9"
                             "e";
    window_->AddMemoLine(line);
    EXPECT_EQ(TextOf(Child(Control::Memo1)), line + "\r\n");
}

TEST_F(Win32ReflashWindowTest, UpDownPositionFollowsValidEdit1TextOnly) {
    struct Step {
        const char* typed;
        int position;
    };
    // The order matters, since a rejected text leaves the last accepted position in place: 42
    // expects 7 only because 7 came before it. Both bounds, 0 and 10, are accepted, and 11 is
    // refused, not clamped to 10. The step 4x expects 0 and not 4, so leading digits alone do not
    // count as a number.
    const Step steps[] = {
        {"7", 7}, {"42", 7}, {"abc", 7}, {"-1", 7}, {"10", 10}, {"0", 0}, {"11", 0}, {"4x", 0},
    };
    for (const Step& step : steps) {
        SendMessageA(Child(Control::Edit1), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(step.typed));
        EXPECT_EQ(window_->UpDownPosition(), step.position) << "after typing " << step.typed;
    }
}

TEST_F(Win32ReflashWindowTest, ViewOperationsActOnTheRealControls) {
    Show();
    window_->SetCaption("Quenta TEST");
    EXPECT_EQ(TextOf(window_->Handle()), "Quenta TEST");

    window_->SetRazEnabled(false);
    EXPECT_FALSE(IsWindowEnabled(Child(Control::btRaz)));
    window_->SetRazEnabled(true);
    EXPECT_TRUE(IsWindowEnabled(Child(Control::btRaz)));

    window_->SetControlVisible(Control::btRaz, false);
    window_->SetControlVisible(Control::btReflashQuill, true);
    EXPECT_FALSE(IsWindowVisible(Child(Control::btRaz)));
    EXPECT_TRUE(IsWindowVisible(Child(Control::btReflashQuill)));
    EXPECT_FALSE(window_->IsControlVisible(Control::btRaz));
    EXPECT_TRUE(window_->IsControlVisible(Control::btReflashQuill));

    // A control's own visibility, also while the window is hidden (as when FormCreate runs).
    ShowWindow(window_->Handle(), SW_HIDE);
    // With the parent hidden, IsWindowVisible turns false for Edit1 although nobody hid that
    // control. IsControlVisible must keep the two cases apart: true for Edit1, false for btRaz,
    // which was hidden by itself above.
    EXPECT_FALSE(IsWindowVisible(Child(Control::Edit1)));
    EXPECT_TRUE(window_->IsControlVisible(Control::Edit1));
    EXPECT_FALSE(window_->IsControlVisible(Control::btRaz));
}

TEST_F(Win32ReflashWindowTest, ButtonClicksReachTheirHandlers) {
    int razClicks = 0, quillClicks = 0;
    window_->onRazClick = nullptr;
    SendMessageA(Child(Control::btRaz), BM_CLICK, 0, 0); // an empty handler: ignored
    // The handlers hold references to locals and stay installed after the body returns, so no
    // click may be sent during teardown.
    window_->onRazClick = [&] { ++razClicks; };
    window_->onQuillClick = [&] { ++quillClicks; };
    SendMessageA(Child(Control::btRaz), BM_CLICK, 0, 0);
    EXPECT_EQ(razClicks, 1);
    EXPECT_EQ(quillClicks, 0);
    // The button starts hidden, so it is shown before it is clicked.
    window_->SetControlVisible(Control::btReflashQuill, true);
    SendMessageA(Child(Control::btReflashQuill), BM_CLICK, 0, 0);
    EXPECT_EQ(razClicks, 1);
    EXPECT_EQ(quillClicks, 1);
}

TEST_F(Win32ReflashWindowTest, AnErrorEscapingAClickHandlerIsShownAndTheWindowLivesOn) {
    RecordingShell shell;
    Ports ports;
    ports.shell = &shell;
    ScopedPorts installed(ports);
    // The exception is thrown while a window message is being handled. It has to be caught in the
    // window's own code, because unwinding through the system's dispatcher cannot be relied on.
    window_->onRazClick = [] { throw IoError("cannot write _zvLib.log"); };

    SendMessageA(Child(Control::btRaz), BM_CLICK, 0, 0);

    const auto boxes = shell.ErrorBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "cannot write _zvLib.log");
    EXPECT_EQ(boxes[0].caption, "Erreur");
    EXPECT_TRUE(IsWindow(window_->Handle()));
}

// Counts the WM_PAINT messages of btRaz while it is disabled and of Memo1 while it is empty.
struct PaintWatch {
    HWND button;
    HWND memo;
    int disabledButtonPaints = 0;
    int emptyMemoPaints = 0;

    // The last argument carries the PaintWatch given to SetWindowSubclass, which must outlive the
    // subclassing. The state is read before the control paints.
    static LRESULT CALLBACK Watch(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                  DWORD_PTR self) {
        auto* watch = reinterpret_cast<PaintWatch*>(self);
        if (msg == WM_PAINT) {
            if (hwnd == watch->button && !IsWindowEnabled(hwnd))
                ++watch->disabledButtonPaints;
            if (hwnd == watch->memo && GetWindowTextLengthA(hwnd) == 0)
                ++watch->emptyMemoPaints;
        }
        // The control must still get its WM_PAINT: without it the update region would stay invalid
        // and the message would come again and again.
        return DefSubclassProc(hwnd, msg, wParam, lParam);
    }
};

// The reset's first pauses are plain sleeps that handle no window message: by the first of them
// the disabled btRaz and the cleared memo are painted, and nothing of the window waits to be.
TEST_F(Win32ReflashWindowTest, AResetPaintsTheDisabledButtonAndTheClearedMemoBeforeItsFirstPause) {
    Show();
    window_->AddMemoLine("ret code -3"); // an earlier run's line
    PumpMessages();                      // every pending paint done
    // Created after the pump, so the counters see only paints caused from here on.
    PaintWatch watch{Child(Control::btRaz), Child(Control::Memo1)};
    for (HWND control : {watch.button, watch.memo})
        ASSERT_TRUE(
            SetWindowSubclass(control, &PaintWatch::Watch, 1, reinterpret_cast<DWORD_PTR>(&watch)));

    D2XXUnit::Start();
    zgen15::Start();
    VirtualClock virtualClock;
    test::WatchedClock clock(virtualClock);
    RecordingShell shell; // its waits handle no window message
    VirtualBridgeBus bus{virtualClock};
    auto attached = AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    // Declared after the clock, shell and bus, so it is destroyed before the objects it points to.
    const ScopedPorts ports({&clock, &shell, &bus, nullptr});
    // These starting values fail all three checks if no sleep ever happens.
    struct AtFirstPause {
        int disabledButtonPaints = -1;
        int emptyMemoPaints = -1;
        bool somethingLeftToPaint = true;
    } atFirstPause;
    int pauses = 0;
    clock.onSleep = [&](uint32_t) {
        // Only the first sleep takes the snapshot; later ones are just counted, as they would
        // overwrite it with a later state.
        if (pauses++ > 0)
            return;
        atFirstPause.disabledButtonPaints = watch.disabledButtonPaints;
        atFirstPause.emptyMemoPaints = watch.emptyMemoPaints;
        // Cleared first because the loop can only add to it: one window with a pending update
        // region is enough to make it true. GetUpdateRect with FALSE looks without erasing or
        // validating anything.
        atFirstPause.somethingLeftToPaint = false;
        for (HWND hwnd : {window_->Handle(), watch.button, watch.memo})
            atFirstPause.somethingLeftToPaint |= GetUpdateRect(hwnd, nullptr, FALSE) != FALSE;
    };
    // The whole reset runs inside this call, so the snapshot is complete when it returns.
    SendMessageA(watch.button, BM_CLICK, 0, 0);
    zgen15::Start();
    // The window lives until TearDown but the watch ends with this body, so the subclass has to go
    // now. Function and id must match those it was installed with.
    for (HWND control : {watch.button, watch.memo})
        RemoveWindowSubclass(control, &PaintWatch::Watch, 1);

    EXPECT_GT(pauses, 0);
    // At least one paint is asked for, since extra repaints do no harm.
    EXPECT_GE(atFirstPause.disabledButtonPaints, 1);
    EXPECT_GE(atFirstPause.emptyMemoPaints, 1);
    EXPECT_FALSE(atFirstPause.somethingLeftToPaint);
    // An exact match also proves that the earlier run's line is gone.
    EXPECT_EQ(TextOf(watch.memo), "ret code 1\r\n");
    EXPECT_EQ(attached.plate->EepromByte(plate_eeprom::kResetCell), 3);
}

TEST_F(Win32ReflashWindowTest, ClosingTheWindowEndsTheMessageLoopButDeletingItDoesNot) {
    window_.reset();
    MSG msg{};
    // Filters on WM_QUIT alone, so other messages left by the deletion do not affect the result.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

    window_ = std::make_unique<Win32ReflashWindow>();
    SendMessageA(window_->Handle(), WM_CLOSE, 0, 0);
    // The object outlives its window here, so the reset in TearDown meets an instance whose handle
    // is already null.
    EXPECT_EQ(window_->Handle(), nullptr);
    // PM_REMOVE also keeps the quit message from leaking into a later test.
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(OwnWindowsWithCaption("Zelvant TEST"), std::vector<HWND>{});
}

} // namespace
} // namespace reflash
