// The console on Windows: control events, the wide command line, UTF-8 output.
#include "cli/Console.h"

#include <windows.h>

#include <shellapi.h>

namespace reflash::cli {

namespace {

// Signalled by CommandEnded; a close, log-off or shut-down handler waits for it.
HANDLE commandEnded = nullptr;
// The system ends the process some 5 s after a close event; the result must be out by then.
constexpr DWORD kEndingWaitMs = 4500;

std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // The second one goes on to the default handler, which ends the program.
        return InterruptRequested().exchange(true) ? FALSE : TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns, whatever it returns: hold it back until the
        // command has closed the plate and written its result.
        InterruptRequested().store(true);
        if (commandEnded)
            WaitForSingleObject(commandEnded, kEndingWaitMs);
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

std::vector<std::string> ConsoleArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide)
            LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        arguments.push_back(Utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

void PrepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
}

std::atomic<bool>& InterruptRequested() {
    static std::atomic<bool> requested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    return requested;
}

int InterruptExitCode() {
    return 130;
}

void InstallInterruptHandler() {
    InterruptRequested();
    if (!commandEnded)
        commandEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A program started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP) takes it again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void CommandEnded() {
    if (commandEnded)
        SetEvent(commandEnded);
}

} // namespace reflash::cli
