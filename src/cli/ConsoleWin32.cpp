// The console on Windows: control events, the wide command line, UTF-8 output.
#include "cli/Console.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>

namespace reflash::cli {

namespace {

// Signalled by CommandEnded; a close, log-off or shut-down handler waits for it. Read on the
// handler's thread.
std::atomic<HANDLE> commandEnded{nullptr};
// How many EndingsDeferred are held, and whether a further Ctrl+C came meanwhile.
std::atomic<int> deferring{0};
std::atomic<bool> deferredEnding{false};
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
        if (!InterruptRequested().exchange(true))
            return TRUE;
        // A further one goes on to the default handler, which ends the program; while the
        // program closes a plate and writes its result, it is noted for the guard's release.
        // Either this handler or the release takes a noted one, never neither.
        if (deferring.load() == 0)
            return FALSE;
        deferredEnding.store(true);
        return deferring.load() == 0 && deferredEnding.exchange(false) ? FALSE : TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns, whatever it returns: hold it back until the
        // command has closed the plate and written its result.
        InterruptRequested().store(true);
        if (const HANDLE ended = commandEnded.load())
            WaitForSingleObject(ended, kEndingWaitMs);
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
    if (!commandEnded.load())
        commandEnded.store(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // A program started with Ctrl+C ignored (CREATE_NEW_PROCESS_GROUP) takes it again.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void CommandEnded() {
    if (const HANDLE ended = commandEnded.load())
        SetEvent(ended);
}

EndingsDeferred::EndingsDeferred() {
    deferring.fetch_add(1);
}

EndingsDeferred::~EndingsDeferred() {
    if (deferring.fetch_sub(1) == 1 && deferredEnding.exchange(false)) {
        // What the default handler would have done, with the interrupt's exit code.
        std::fflush(nullptr);
        ExitProcess(130);
    }
}

} // namespace reflash::cli
