#include "app/qt/QtProgram.h"

#include "diagnostics/IoError.h"
#include "platform/ConsoleShell.h"

namespace reflash {

QtApplicationArguments::QtApplicationArguments(int argc, char** argv)
    : name_(argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0]
                                                                                    : "reflash") {
    argv_[0] = name_.data();
}

void QtApplicationHost::CreateMainWindow() {
    window_ = std::make_unique<QtReflashWindow>();
    window_->show();
}

int RunQtProgram(QApplication& app, Shell& shell, const std::string& executablePath) {
    QtApplicationHost host(app);
    try {
        return RunProgram(executablePath, host);
    } catch (const IoError& error) {
        // Every module has stopped by now; what is left is to say why the settings were not kept.
        WriteDebugLineToStderr(error.what());
        shell.ErrorBox(error.what(), "Erreur");
        return 1;
    }
}

} // namespace reflash
