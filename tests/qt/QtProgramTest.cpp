#include "app/qt/QtProgram.h"
#include "app/myDbgTool.h"
#include "platform/Ports.h"
#include "platform/SystemClock.h"
#include "platform/qt/QtShell.h"

#include "../core/SettingsTempFolder.h"
#include "CapturedStderr.h"
#include "ModalBox.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace reflash {
namespace {

using testing::CapturedStderr;
using testing::HandleNextBox;
using testing::SeenBox;
using testing::TempFolder;

// The whole program's run with the Qt adapters, from a temporary executable folder; the user
// closes the window as soon as the message loop runs.
class QtProgramTest : public ::testing::Test {
protected:
    int Run() {
        ports.clock = &clock;
        ports.shell = &shell;
        const ScopedPorts installed(ports);
        QTimer::singleShot(0, qApp, [this] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* window = qobject_cast<QtReflashWindow*>(w); window && window->isVisible())
                    shownCaption = window->windowTitle();
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<QtReflashWindow*>(w))
                    w->close();
            QCoreApplication::quit(); // in case no window was found, the loop still ends
        });
        return RunQtProgram(*qApp, shell, (folder / "reflash").string());
    }

    TempFolder folder;
    SystemClock clock;
    QtShell shell;
    Ports ports;
    QString shownCaption;
};

TEST_F(QtProgramTest, TheRunShowsTheWindowAndEndsWhenItCloses) {
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(shownCaption, "Zelvant TEST");
    EXPECT_FALSE(std::filesystem::exists(folder / myDbgTool::kSettingsFileName));
}

TEST_F(QtProgramTest, AFailedSettingsWriteBackIsReportedAndGivesExitCode1) {
    // A folder in the settings file's place: found at start-up, not writable at shut-down.
    std::filesystem::create_directory(folder / myDbgTool::kSettingsFileName);
    SeenBox seen;
    HandleNextBox(seen, [](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
    CapturedStderr captured;
    EXPECT_EQ(Run(), 1);
    const std::string errors = captured.Take();
    EXPECT_EQ(shownCaption, "Zelvant TEST");
    ASSERT_TRUE(seen.seen);
    EXPECT_EQ(seen.title, "Erreur");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_TRUE(seen.text.contains("KESTRA.INI")) << seen.text.toStdString();
    EXPECT_NE(errors.find("KESTRA.INI"), std::string::npos) << errors;
}

} // namespace
} // namespace reflash
