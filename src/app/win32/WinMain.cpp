// The Windows program's composition root: the system clock and the Win32 shell as the ports, the
// Win32 window as the application host, and the program's run.
#include "app/Startup.h"
#include "app/win32/Win32ReflashWindow.h"
#include "bridge/MissingBridgeLibraryBox.h"
#include "platform/BridgeBackend.h"
#include "platform/ExecutablePath.h"
#include "platform/Ports.h"
#include "platform/SystemClock.h"
#include "platform/win32/Win32DriverPlateHost.h"
#include "platform/win32/Win32Shell.h"

#include <windows.h>

#include <exception>
#include <memory>

namespace {

using namespace reflash;

class Win32ApplicationHost final : public ApplicationHost {
public:
    Win32ApplicationHost(Win32Shell& shell, int showCommand)
        : shell_(shell), showCommand_(showCommand) {}

    void InitialiseApplication() override { InitialiseWin32Application(); }

    void CreateMainWindow() override {
        window_ = std::make_unique<Win32ReflashWindow>();
        shell_.SetOwnerWindow(window_->Handle());
    }

    // Shows the main window, as the application's run does, and dispatches until the window
    // is closed.
    int RunMessageLoop() override {
        ShowWindow(window_->Handle(), showCommand_);
        UpdateWindow(window_->Handle());
        MSG msg{};
        BOOL result;
        while ((result = GetMessageA(&msg, nullptr, 0, 0)) > 0)
            DispatchWindowMessage(msg);
        return result < 0 ? 1 : static_cast<int>(msg.wParam);
    }

private:
    Win32Shell& shell_;
    int showCommand_;
    std::unique_ptr<Win32ReflashWindow> window_;
};

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int showCommand) {
    SystemClock clock;
    Win32Shell shell;
    // The bridge: FTD2XX.DLL from the program's folder first, then the system's DLL folders.
    BridgeBackendOptions bridgeOptions;
    bridgeOptions.folder = FolderOf(ExecutablePath());
    bridgeOptions.missingLibraryNotice = ShowMissingBridgeLibraryBox;
    const BridgeBackend bridge = SelectBridgeBackend(bridgeOptions);
    shell.DebugOutput(bridge.notice); // which library the plates are reached through, and why
    Ports ports;
    ports.clock = &clock;
    ports.shell = &shell;
    ports.d2xx = bridge.d2xx.get();
    Win32DriverPlateHost driverPlates;
    ports.driverPlates = &driverPlates;
    ScopedPorts installed(ports);

    Win32ApplicationHost host(shell, showCommand);
    // What escapes the run (the settings write-back failing at shut-down, a window that cannot
    // be created) is shown, and the program ends with code 1.
    try {
        return RunProgram(ExecutablePath(), host);
    } catch (const std::exception& error) {
        shell.ErrorBox(error.what(), "Erreur");
    } catch (...) {
        shell.ErrorBox("Erreur inconnue", "Erreur");
    }
    return 1;
}
