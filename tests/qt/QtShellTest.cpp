/*
 * Checks the Qt shell's message pumping, its two message boxes and its debug output. The boxes
 * block their caller, so each test first arranges with HandleNextBox how the box is to be read and
 * answered, then opens it and compares what was seen. Texts go in as Windows-1252 bytes and are
 * expected back as Unicode.
 */
#include "platform/qt/QtShell.h"

#include "CapturedStderr.h"
#include "ModalBox.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace reflash {
namespace {

using test::CapturedStderr;
using test::HandleNextBox;
using test::SeenBox;

TEST(QtShellTest, ProcessMessagesHandlesWhatIsPendingAndReturns) {
    QtShell shell;
    shell.ProcessMessages(); // nothing pending: returns at once
    int handled = 0;
    // A queued call and a zero timer reach the event loop by different ways; one ProcessMessages
    // must run both, giving 2, and the next finds nothing left to run.
    QMetaObject::invokeMethod(
        qApp, [&] { ++handled; }, Qt::QueuedConnection);
    QTimer::singleShot(0, qApp, [&] { ++handled; });
    shell.ProcessMessages();
    EXPECT_EQ(handled, 2);
    shell.ProcessMessages();
    EXPECT_EQ(handled, 2);
}

TEST(QtShellTest, ErrorBoxIsACriticalBoxWithOneOkButtonAndConvertedTexts) {
    QtShell shell;
    SeenBox seen;
    HandleNextBox(seen, [](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
    shell.ErrorBox("Aucune r\xE9ponse", "Erreur");
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Erreur");
    EXPECT_EQ(seen.text, QString::fromUtf8("Aucune r\xC3\xA9ponse"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, 1);
}

TEST(QtShellTest, AskYesNoCancelGivesTheAnswerAndClosingIsCancel) {
    const struct {
        const char* name;
        std::function<void(QMessageBox&)> act;
        Shell::Answer answer;
    } cases[] = {
        {"Yes", [](QMessageBox& b) { b.button(QMessageBox::Yes)->click(); }, Shell::Answer::Yes},
        {"No", [](QMessageBox& b) { b.button(QMessageBox::No)->click(); }, Shell::Answer::No},
        {"Cancel", [](QMessageBox& b) { b.button(QMessageBox::Cancel)->click(); },
         Shell::Answer::Cancel},
        {"close", [](QMessageBox& b) { b.close(); }, Shell::Answer::Cancel},
        {"Escape", [](QMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); },
         Shell::Answer::Cancel},
    };
    QtShell shell;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeenBox seen;
        // Armed anew for each case, since one call handles one box. `seen` is new as well, so no
        // case can pass on what an earlier box showed.
        HandleNextBox(seen, c.act);
        EXPECT_EQ(shell.AskYesNoCancel("S\xFBr ?", "Warning"), c.answer);
        ASSERT_TRUE(seen.seen);
        EXPECT_EQ(seen.title, "Warning");
        EXPECT_EQ(seen.text, QString::fromUtf8("S\xC3\xBBr ?"));
        EXPECT_EQ(seen.icon, QMessageBox::Question);
        EXPECT_EQ(seen.buttons, 3);
        EXPECT_EQ(seen.defaultButton, QMessageBox::Yes);
    }
}

TEST(QtShellTest, DebugOutputFromTwoThreadsGivesWholeUtf8Lines) {
    QtShell shell;
    constexpr int kLines = 500;
    CapturedStderr captured;
    auto write = [&shell](const std::string& text) {
        for (int i = 0; i < kLines; ++i)
            shell.DebugOutput(text);
    };
    std::thread first(write, "kvGetImage re\xE7u");
    std::thread second(write, "ExtractImage trouv\xE9"
                              "e");
    first.join();
    second.join();
    // Taken only after both joins, because Take gives stderr back and lines written later would
    // miss the file.
    std::istringstream lines(captured.Take());
    std::map<std::string, int> counts;
    for (std::string line; std::getline(lines, line);)
        ++counts[line];
    EXPECT_EQ(counts, (std::map<std::string, int>{{"kvGetImage re\xC3\xA7u", kLines},
                                                  {"ExtractImage trouv\xC3\xA9"
                                                   "e",
                                                   kLines}}));
}

} // namespace
} // namespace reflash
