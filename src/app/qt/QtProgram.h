#pragma once
#include "app/Startup.h"
#include "app/qt/QtReflashWindow.h"
#include "platform/Shell.h"

#include <QApplication>

#include <memory>
#include <string>

namespace reflash {

// The window toolkit's share of the program's run on Qt.
class QtApplicationHost final : public ApplicationHost {
public:
    explicit QtApplicationHost(QApplication& app) : app_(app) {}

    // The QApplication exists before the modules start; nothing is left to do.
    void InitialiseApplication() override {}
    // Builds fmReflash (its FormCreate runs in the constructor) and shows it.
    void CreateMainWindow() override;
    // QApplication::exec: until the window is closed.
    int RunMessageLoop() override { return app_.exec(); }

    // Null before CreateMainWindow.
    QtReflashWindow* Window() const { return window_.get(); }

private:
    QApplication& app_;
    // Lives until the host goes, after the modules have stopped, as the toolkit's forms do.
    std::unique_ptr<QtReflashWindow> window_;
};

// The program's run on Qt, once the QApplication exists and the ports are installed: RunProgram
// with a QtApplicationHost. An IoError escaping it (the settings write-back failed at
// shut-down) is written to standard error and shown in an error box with the caption "Erreur"
// through `shell`, and gives the exit code 1. Otherwise returns the message loop's exit code.
int RunQtProgram(QApplication& app, Shell& shell, const std::string& executablePath);

} // namespace reflash
