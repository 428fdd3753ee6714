// A child program for the tests of the child-process port and of the plate jobs, doing what its
// first argument says:
//   args A B ...     each argument on a line of its own (as the system split the command line)
//   print TEXT CODE  TEXT on standard output, "said" on standard error, exit CODE
//   flood N          N bytes on standard output, exit 0
//   hang             prints "hanging" and waits until it is killed, taking no ending
//   ending           prints "waiting", then waits for an ending and prints which it was
//                    ("signal N" on Linux, "break" on Windows), exit 3
//   die              ends itself as a crash would (SIGKILL; Windows: exit code 139 unwritten)
//   spawn            starts "hang" as a child of its own through the port, prints its process
//                    id and waits until it is killed
#include "platform/ChildProgram.h"

#if defined(_WIN32)
#include <windows.h>

#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> ending{0};

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_BREAK_EVENT)
        return FALSE;
    ending.store(-1);
    return TRUE;
}

// The arguments as the system splits the wide command line, in UTF-8.
std::vector<std::string> Arguments() {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, words[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, words[i], -1, text.data(), n, nullptr, nullptr);
        arguments.push_back(text);
    }
    LocalFree(words);
    return arguments;
}
#else
void OnSignal(int signal) {
    ending.store(signal);
}
#endif

void Forever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

void Say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    const std::vector<std::string> arguments = Arguments();
#else
    const std::vector<std::string> arguments(argv, argv + argc);
#endif
    (void)argc;
    (void)argv;
    const std::string what = arguments.size() > 1 ? arguments[1] : "";
    if (what == "args") {
        for (size_t i = 2; i < arguments.size(); ++i)
            Say(arguments[i] + "\n");
        return 0;
    }
    if (what == "print" && arguments.size() == 4) {
        Say(arguments[2]);
        std::fputs("said\n", stderr);
        return std::atoi(arguments[3].c_str());
    }
    if (what == "flood" && arguments.size() == 3) {
        const std::string block(1000, 'x');
        for (long left = std::atol(arguments[2].c_str()); left > 0; left -= 1000)
            Say(block.substr(0, static_cast<size_t>(std::min<long>(left, 1000))));
        return 0;
    }
    if (what == "hang") {
#if defined(_WIN32)
        SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
#else
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
#endif
        Say("hanging\n");
        Forever();
    }
    if (what == "ending") {
#if defined(_WIN32)
        SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            ::signal(signal, OnSignal);
#endif
        Say("waiting\n");
        while (ending.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Say(ending.load() < 0 ? "break\n" : "signal " + std::to_string(ending.load()) + "\n");
        return 3;
    }
    if (what == "die") {
#if defined(_WIN32)
        TerminateProcess(GetCurrentProcess(), 139);
#else
        raise(SIGKILL);
#endif
        return 0;
    }
    if (what == "spawn") {
        std::string failure;
        reflash::ChildProgramOptions options;
        options.arguments = {"hang"};
#if defined(_WIN32)
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::filesystem::path program(self);
#else
        const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
#endif
        const auto child = reflash::ChildProgram::Start(program, options, failure);
        if (!child) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        Say(std::to_string(child->Id()) + "\n");
        Forever();
    }
    std::fprintf(stderr, "child_double: unknown request\n");
    return 2;
}
