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

// The command line the QApplication is given: the program's name and nothing else, so that no
// option (-platform, -style, -reverse, -qwindowgeometry ...) changes the program, which reads no
// command line. Keeps the arguments alive for the application object's whole life.
class QtApplicationArguments {
public:
    QtApplicationArguments(int argc, char** argv);
    QtApplicationArguments(const QtApplicationArguments&) = delete;
    QtApplicationArguments& operator=(const QtApplicationArguments&) = delete;

    // For QApplication(Argc(), Argv()).
    int& Argc() { return argc_; }
    char** Argv() { return argv_; }

private:
    std::string name_;
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
};

// The program's run on Qt, once the QApplication exists and the ports are installed: RunProgram
// with a QtApplicationHost. An IoError escaping it (the settings write-back failed at
// shut-down) is written to standard error and shown in an error box with the caption "Erreur"
// through `shell`, and gives the exit code 1. Otherwise returns the message loop's exit code.
int RunQtProgram(QApplication& app, Shell& shell, const std::string& executablePath);

} // namespace reflash
