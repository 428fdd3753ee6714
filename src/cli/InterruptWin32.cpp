// Ctrl+C on Windows: the console control handler.
#include "cli/Interrupt.h"

#include <windows.h>

namespace reflash::cli {

std::atomic<bool>& InterruptRequested() {
    static std::atomic<bool> requested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    return requested;
}

namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    // The second Ctrl+C goes on to the default handler, which ends the program.
    if (InterruptRequested().exchange(true))
        return FALSE;
    return TRUE;
}

} // namespace

void InstallInterruptHandler() {
    InterruptRequested();
    // A program started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP) takes it again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

} // namespace reflash::cli
