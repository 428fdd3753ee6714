#include "app/qt/QtProgram.h"
#include "app/IniFile.h"
#include "app/globales.h"
#include "app/myDbgTool.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "platform/SystemClock.h"
#include "platform/qt/QtShell.h"

#include "CapturedStderr.h"
#include "ModalBox.h"
#include "support/TempFolder.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace reflash {
namespace {

using test::CapturedStderr;
using test::HandleNextBox;
using test::SeenBox;
using test::TempFolder;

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
    // A file too large to be a settings file: found at start-up, neither read nor rewritten.
    const auto settings = folder / myDbgTool::kSettingsFileName;
    test::WriteBytes(settings, "[main]\r\ndebug_index=7\r\n");
    std::filesystem::resize_file(settings, IniFile::kMaxFileBytes + 1);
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

// Neither file is there as a file: a folder in the place of each is no file. The run ends with
// exit code 0, shows no box and leaves both folders as they were.
TEST_F(QtProgramTest, FoldersInThePlaceOfTheSettingsAndLogFilesAreNoFiles) {
    std::filesystem::create_directory(folder / myDbgTool::kSettingsFileName);
    std::filesystem::create_directory(folder / globales::kLogFileName);
    RecordingShell boxes;
    ports.clock = &clock;
    ports.shell = &shell;
    const ScopedPorts installed(ports);
    QTimer::singleShot(0, qApp, [] {
        globales::LogToFile = true; // as if a command had turned logging on
        WriteLog("kvGetImage : getStatus error ");
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QtReflashWindow*>(w))
                w->close();
        QCoreApplication::quit();
    });
    EXPECT_EQ(RunQtProgram(*qApp, boxes, (folder / "reflash").string()), 0);
    globales::LogToFile = false;
    EXPECT_TRUE(boxes.ErrorBoxes().empty());
    EXPECT_TRUE(std::filesystem::is_directory(folder / myDbgTool::kSettingsFileName));
    EXPECT_TRUE(std::filesystem::is_directory(folder / globales::kLogFileName));
}

TEST(QtApplicationArgumentsTest, TheApplicationGetsTheProgramsNameOnly) {
    char name[] = "/opt/reflash/reflash";
    char platform[] = "-platform";
    char plugin[] = "vnc";
    char reverse[] = "-reverse";
    char* argv[] = {name, platform, plugin, reverse, nullptr};
    QtApplicationArguments arguments(4, argv);
    EXPECT_EQ(arguments.Argc(), 1);
    EXPECT_STREQ(arguments.Argv()[0], "/opt/reflash/reflash");
    EXPECT_EQ(arguments.Argv()[1], nullptr);

    // Started with no arguments at all (execve allows it): a name all the same.
    char* none[] = {nullptr};
    QtApplicationArguments unnamed(0, none);
    EXPECT_EQ(unnamed.Argc(), 1);
    EXPECT_STREQ(unnamed.Argv()[0], "reflash");
    EXPECT_EQ(unnamed.Argv()[1], nullptr);
}

} // namespace
} // namespace reflash
