#include "app/qt/QtProgram.h"

#include "diagnostics/IoError.h"
#include "platform/ConsoleShell.h"

namespace reflash {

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
