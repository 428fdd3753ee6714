/*
 * Checks the main window through its real child widgets: geometry, fonts, focus order, memo,
 * up-down and click handlers. Each test gets a new window from the fixture, whose SetUp looks the
 * widgets up by object name. The tests then drive it through its own methods or through simulated
 * keys and clicks and compare what the widgets hold; where visibility, focus or paints matter, the
 * window is shown first. The reset test also installs ports, so that its click runs against a
 * virtual plate and clock.
 */
#include "app/qt/QtReflashWindow.h"
#include "app/globales.h"
#include "app/qt/UpDown.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "diagnostics/IoError.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include "ModalBox.h"
#include "support/WatchedClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reflash {
namespace {

using C = ReflashView::Control;
using test::HandleNextBox;
using test::SeenBox;

// The window as FormCreate leaves it, with its real widgets found by their object names.
class QtReflashWindowTest : public ::testing::Test {
protected:
    // A name that is not found ends SetUp with a fatal failure, and GoogleTest then skips the test
    // body, so no test runs with a null widget. The arrows are searched inside upDown1, which must
    // therefore be found before them.
    void SetUp() override {
        ASSERT_NE(memo1 = window.findChild<QPlainTextEdit*>("Memo1"), nullptr);
        ASSERT_NE(btReflashQuill = window.findChild<QPushButton*>("btReflashQuill"), nullptr);
        ASSERT_NE(btRaz = window.findChild<QPushButton*>("btRaz"), nullptr);
        ASSERT_NE(upDown1 = window.findChild<UpDown*>("UpDown1"), nullptr);
        ASSERT_NE(edit1 = window.findChild<QLineEdit*>("Edit1"), nullptr);
        ASSERT_NE(up = upDown1->findChild<QToolButton*>("up"), nullptr);
        ASSERT_NE(down = upDown1->findChild<QToolButton*>("down"), nullptr);
    }

    // Sends one key event per character, so the box passes through each shorter text on the way:
    // "42" is "4" for a moment. An empty text types nothing and leaves the box cleared. The fatal
    // check ends only this function; the calling test runs on.
    void Type(const QString& text) {
        edit1->clear();
        QTest::keyClicks(edit1, text);
        ASSERT_EQ(edit1->text(), text);
    }

    QtReflashWindow window;
    QPlainTextEdit* memo1 = nullptr;
    QPushButton* btReflashQuill = nullptr;
    QPushButton* btRaz = nullptr;
    UpDown* upDown1 = nullptr;
    QLineEdit* edit1 = nullptr;
    QToolButton* up = nullptr;
    QToolButton* down = nullptr;
};

TEST_F(QtReflashWindowTest, OpensWithTheBrandCaptionAndTheResetControlsShown) {
    EXPECT_EQ(globales::BrandCode, 35);
    EXPECT_EQ(window.windowTitle(), "Zelvant TEST");
    // isVisible() is true only while the window is shown too, so these checks come after show().
    // For btReflashQuill, false then means that the button itself is hidden.
    window.show();
    EXPECT_TRUE(memo1->isVisible());
    EXPECT_TRUE(memo1->toPlainText().isEmpty());
    EXPECT_TRUE(btRaz->isVisible());
    EXPECT_TRUE(btRaz->isEnabled());
    EXPECT_EQ(btRaz->text(), "Raz ");
    EXPECT_TRUE(edit1->isVisible());
    EXPECT_EQ(edit1->text(), "3");
    EXPECT_TRUE(upDown1->isVisible());
    EXPECT_EQ(upDown1->minimum(), 0);
    EXPECT_EQ(upDown1->maximum(), 10);
    EXPECT_EQ(upDown1->increment(), 1);
    EXPECT_EQ(upDown1->position(), 3);
    EXPECT_EQ(window.UpDownPosition(), 3);
    EXPECT_FALSE(btReflashQuill->isVisible());
    EXPECT_EQ(btReflashQuill->text(), "Start Kivra");
}

TEST_F(QtReflashWindowTest, WindowAndControlsSitAtTheirDesignGeometry) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.pos(), QPoint(392, 273));
    // 383 x 185 is the outer size: the frame's where there is one, else the client area's.
    EXPECT_EQ(window.frameGeometry().size(), QSize(383, 185));
    // Each rectangle is x, y, width, height within the client area. The up-down starts where Edit1
    // ends, 256 + 65 = 321, and btReflashQuill lies over the same spot as these two.
    const struct {
        QWidget* widget;
        QRect geometry;
    } cases[] = {
        {memo1, {8, 8, 233, 129}},   {btReflashQuill, {256, 42, 105, 25}},
        {btRaz, {256, 109, 89, 25}}, {upDown1, {321, 40, 24, 32}},
        {edit1, {256, 40, 65, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widget->objectName().toStdString());
        EXPECT_EQ(c.widget->parentWidget(), &window);
        EXPECT_EQ(c.widget->geometry(), c.geometry);
    }
    // The arrows share the up-down's height, the up arrow on top.
    EXPECT_EQ(up->geometry(), QRect(0, 0, 24, 16));
    EXPECT_EQ(down->geometry(), QRect(0, 16, 24, 16));
    // Edit1 keeps its height whatever its font asks for.
    EXPECT_EQ(edit1->minimumHeight(), 32);
    EXPECT_EQ(edit1->maximumHeight(), 32);
}

// The offscreen platform gives every top-level window a frame of 2 pixels on each side, as a
// window manager does once the window is shown: the client area makes room for it.
TEST_F(QtReflashWindowTest, TheFrameOnceReportedIs383By185AndTheClientAreaMakesRoomForIt) {
    EXPECT_EQ(window.size(), QSize(383, 185)); // before it is shown, the frame is unknown
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    const QMargins frame = window.windowHandle()->frameMargins();
    ASSERT_FALSE(frame.isNull()) << "this platform reports no frame";
    EXPECT_EQ(window.frameGeometry().size(), QSize(383, 185));
    // With 2 pixels on each side the client area comes to 379 by 181, so the frame around it is
    // still 383 by 185.
    EXPECT_EQ(window.size(),
              QSize(383 - frame.left() - frame.right(), 185 - frame.top() - frame.bottom()));
    // Once only: the user's own resize afterwards stands.
    window.resize(500, 300);
    // Gives a second correction of the size the chance to happen; without this an adjustment still
    // queued would go unnoticed.
    QCoreApplication::processEvents();
    EXPECT_EQ(window.size(), QSize(500, 300));
}

// The reset's first pauses are plain sleeps that handle no window event: by the first of them
// the disabled btRaz and the cleared memo are on the screen already.
TEST_F(QtReflashWindowTest, AResetPaintsTheDisabledButtonAndTheClearedMemoBeforeItsFirstPause) {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.AddMemoLine("ret code -3"); // an earlier run's line
    QCoreApplication::processEvents(); // every pending paint done

    // Which paints reached btRaz and the memo, and what they showed.
    struct PaintWatch : QObject {
        QPushButton* button;
        QPlainTextEdit* memo;
        int disabledButtonPaints = 0;
        int emptyMemoPaints = 0;
        PaintWatch(QPushButton* b, QPlainTextEdit* m) : button(b), memo(m) {}
        // The filter sees a paint before the widget does and looks at the widget's state at that
        // moment. Returning false lets the paint go on, so watching does not change what is drawn.
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                if (watched == button && !button->isEnabled())
                    ++disabledButtonPaints;
                if (watched == memo->viewport() && memo->toPlainText().isEmpty())
                    ++emptyMemoPaints;
            }
            return false;
        }
    } watch(btRaz, memo1);
    btRaz->installEventFilter(&watch);
    // QPlainTextEdit draws its text on its viewport, a child widget, so a filter on the memo
    // itself would miss these paints.
    memo1->viewport()->installEventFilter(&watch);

    D2XXUnit::Start();
    zgen15::Start();
    VirtualClock virtualClock;
    test::WatchedClock clock(virtualClock);
    RecordingShell shell; // its waits handle no window event
    VirtualBridgeBus bus{virtualClock};
    auto attached = AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    // Declared after the clock, the shell and the bus it points to, so it is destroyed before
    // them.
    const ScopedPorts ports({&clock, &shell, &bus, nullptr});
    int pauses = 0;
    // Stays at -1 if no pause ever comes, which fails the checks below instead of passing for a
    // count.
    int disabledButtonPaints = -1;
    int emptyMemoPaints = -1;
    // Copies the counts at the first pause only. Paints that come later, such as those after the
    // reset, must not count, since the question is what was on the screen before that pause.
    clock.onSleep = [&](uint32_t) {
        if (pauses++ == 0) {
            disabledButtonPaints = watch.disabledButtonPaints;
            emptyMemoPaints = watch.emptyMemoPaints;
        }
    };
    // The click is delivered synchronously, so the handler has run by the time this returns and
    // the results can be read without waiting.
    QTest::mouseClick(btRaz, Qt::LeftButton);
    zgen15::Start();

    EXPECT_GT(pauses, 0);
    EXPECT_GE(disabledButtonPaints, 1);
    EXPECT_GE(emptyMemoPaints, 1);
    EXPECT_EQ(memo1->toPlainText(), "ret code 1");
    // 3 is also the position the up-down opens with, which this test leaves alone.
    EXPECT_EQ(attached.plate->EepromByte(plate_eeprom::kResetCell), 3);
}

TEST_F(QtReflashWindowTest, FontsAndBackgroundAreTheDesignOnes) {
    EXPECT_EQ(window.font().family(), "MS Sans Serif");
    EXPECT_EQ(window.font().pixelSize(), 11);
    // Both are expected to have the window's 11 pixels, while Edit1 below has its own 19.
    for (QWidget* inheriting : {static_cast<QWidget*>(memo1), static_cast<QWidget*>(btRaz)})
        EXPECT_EQ(inheriting->font().pixelSize(), 11) << inheriting->objectName().toStdString();
    EXPECT_EQ(edit1->font().family(), "MS Sans Serif");
    EXPECT_EQ(edit1->font().pixelSize(), 19);
    // Compares two palette roles with each other rather than with a fixed colour, so the check
    // holds under whatever palette the platform brings.
    EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
}

TEST_F(QtReflashWindowTest, Memo1IsAnEditableWrappingMemoWithoutScrollBars) {
    EXPECT_FALSE(memo1->isReadOnly());
    EXPECT_EQ(memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(QtReflashWindowTest, ControlsFollowTheirDeclarationOrderInTheFocusChain) {
    const QStringList names{"Memo1", "btReflashQuill", "btRaz", "UpDown1", "Edit1"};
    QStringList chain;
    // The focus chain is a ring, so the walk ends when it is back at the window. It also passes
    // through inner widgets such as the arrows, which the name filter leaves out.
    for (QWidget* w = window.nextInFocusChain(); w && w != &window; w = w->nextInFocusChain())
        if (names.contains(w->objectName()))
            chain << w->objectName();
    EXPECT_EQ(chain, names);
}

TEST_F(QtReflashWindowTest, TabSkipsTheHiddenButtonAndTheArrows) {
    window.show();
    // A widget has the focus only in the active window; without this the hasFocus checks could
    // fail although the tab order is right.
    QApplication::setActiveWindow(&window);
    memo1->setFocus();
    ASSERT_TRUE(memo1->hasFocus());
    QTest::keyClick(memo1, Qt::Key_Tab);
    EXPECT_TRUE(btRaz->hasFocus());
    EXPECT_TRUE(memo1->toPlainText().isEmpty()); // the memo typed no tab
    QTest::keyClick(btRaz, Qt::Key_Tab);
    EXPECT_TRUE(edit1->hasFocus());
}

TEST_F(QtReflashWindowTest, MemoLinesAreAddedAndCleared) {
    window.AddMemoLine("first");
    window.AddMemoLine("ret code 1");
    // Lines are separated, not ended, by a newline: the first one leaves no blank line before or
    // after it, and the same holds for the first line after ClearMemo.
    EXPECT_EQ(memo1->toPlainText(), "first\nret code 1");
    window.ClearMemo();
    EXPECT_TRUE(memo1->toPlainText().isEmpty());
    window.AddMemoLine("after");
    EXPECT_EQ(memo1->toPlainText(), "after");
}

TEST_F(QtReflashWindowTest, TextsAreShownFromWindows1252) {
    // 0x80 is the euro sign in Windows-1252 but a control character in Latin-1.
    window.AddMemoLine("re\xE7u \x80");
    EXPECT_EQ(memo1->toPlainText(), QString::fromUtf8("re\xC3\xA7u \xE2\x82\xAC"));
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the final "e" would become part of \xE9.
    window.SetCaption("PF trouv\xE9"
                      "e");
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("PF trouv\xC3\xA9"
                                                      "e"));
}

TEST_F(QtReflashWindowTest, VisibilityIsTheControlsOwnAlsoWhileTheWindowIsHidden) {
    ASSERT_FALSE(window.isVisible());
    const struct {
        C control;
        QWidget* widget;
    } cases[] = {{C::Memo1, memo1},
                 {C::btReflashQuill, btReflashQuill},
                 {C::btRaz, btRaz},
                 {C::UpDown1, upDown1},
                 {C::Edit1, edit1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widget->objectName().toStdString());
        // Hiding, showing and hiding again covers both changes whatever state the control starts
        // in. isHidden() is the widget's own flag, whereas isVisible() would be false throughout
        // under the hidden window.
        for (bool visible : {false, true, false}) {
            window.SetControlVisible(c.control, visible);
            EXPECT_EQ(window.IsControlVisible(c.control), visible);
            EXPECT_EQ(c.widget->isHidden(), !visible);
        }
    }
}

TEST_F(QtReflashWindowTest, SetRazEnabledDisablesAndEnablesTheButton) {
    window.SetRazEnabled(false);
    EXPECT_FALSE(btRaz->isEnabled());
    window.SetRazEnabled(true);
    EXPECT_TRUE(btRaz->isEnabled());
}

TEST_F(QtReflashWindowTest, TypedWholeNumbersWithinTheRangeMoveThePosition) {
    window.show();
    // Includes both ends of the range, 0 and 10, which still count as valid.
    for (const char* text : {"7", "0", "10"}) {
        SCOPED_TRACE(text);
        Type(text);
        EXPECT_EQ(window.UpDownPosition(), QString(text).toInt());
    }
}

TEST_F(QtReflashWindowTest, OtherTextsKeepTheLastValidPosition) {
    window.show();
    Type("7");
    ASSERT_EQ(window.UpDownPosition(), 7);
    // Several of these pass through a valid number while being typed: "42" through "4", "3.5"
    // through "3", "0x5" through "0". The position must still be 7 afterwards, so a half-typed
    // number may not be taken over at each key.
    for (const char* text : {"42", "11", "-1", "abc", "3.5", "", "0x5"}) {
        SCOPED_TRACE(text);
        Type(text);
        EXPECT_EQ(window.UpDownPosition(), 7);
        EXPECT_EQ(edit1->text(), text); // the box keeps what was typed
    }
}

TEST_F(QtReflashWindowTest, ArrowsStepFromTheBoxAndWriteIntoIt) {
    window.show();
    // The rows share one window and their order counts: the "abc" row needs the 10 left by the row
    // before it and steps down to 9. At the ends of the range a step changes nothing, so 10 stays
    // 10 and 0 stays 0.
    const struct {
        const char* typed;
        bool up;
        int position;
    } cases[] = {
        {"3", true, 4},    {"3", false, 2}, {"10", true, 10},
        {"0", false, 0},   {"9", true, 10}, // the position read from the box steps
        {"abc", false, 9}, // an invalid text steps from the last valid position, 10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.up ? " up" : " down"));
        Type(c.typed);
        QTest::mouseClick(c.up ? up : down, Qt::LeftButton);
        EXPECT_EQ(window.UpDownPosition(), c.position);
        EXPECT_EQ(edit1->text(), QString::number(c.position));
    }
}

TEST_F(QtReflashWindowTest, UpAndDownKeysInTheBoxStepThePosition) {
    window.show();
    Type("3");
    // The keys go to the text box, not to the up-down: 3 becomes 4, then 3, then 2, and the box
    // and the position must agree at the end.
    QTest::keyClick(edit1, Qt::Key_Up);
    EXPECT_EQ(edit1->text(), "4");
    QTest::keyClick(edit1, Qt::Key_Down);
    QTest::keyClick(edit1, Qt::Key_Down);
    EXPECT_EQ(edit1->text(), "2");
    EXPECT_EQ(window.UpDownPosition(), 2);
}

TEST_F(QtReflashWindowTest, ButtonClicksReachTheirHandlersOnly) {
    window.show();
    std::vector<std::string> clicks;
    // An empty handler ignores a click.
    window.onRazClick = nullptr;
    QTest::mouseClick(btRaz, Qt::LeftButton);
    window.onRazClick = [&] { clicks.push_back("raz"); };
    window.onQuillClick = [&] { clicks.push_back("quill"); };
    QTest::mouseClick(btRaz, Qt::LeftButton);
    btReflashQuill->click(); // hidden, so only a programmatic click can reach it
    EXPECT_EQ(clicks, (std::vector<std::string>{"raz", "quill"}));
    window.SetRazEnabled(false);
    // A disabled button drops the click, so the count stays at the two clicks recorded above.
    QTest::mouseClick(btRaz, Qt::LeftButton);
    EXPECT_EQ(clicks.size(), 2u);
}

TEST_F(QtReflashWindowTest, AnExceptionFromAClickHandlerIsShownAndTheWindowGoesOn) {
    window.show();
    // Qt does not support exceptions that pass through its event delivery, so the window has to
    // catch this one around the handler and show its text.
    window.onRazClick = [] { throw IoError("\"_zvLib.log\" refus\xE9"); };
    SeenBox seen;
    // Must be arranged before the click: the box runs its own event loop inside mouseClick, which
    // returns only after the box has been closed.
    HandleNextBox(seen, [](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
    QTest::mouseClick(btRaz, Qt::LeftButton);
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.text, QString::fromUtf8("\"_zvLib.log\" refus\xC3\xA9"));
    EXPECT_TRUE(window.isVisible());
}

} // namespace
} // namespace reflash
