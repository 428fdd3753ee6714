// Drives an installed reflash.exe as a technician does, for the package tests: starts it from its
// own folder, waits for its window, clicks "Raz ", waits for the memo's result line and closes
// the window. Prints "memo: <text>" and exits 0 when the program showed a result and ended
// cleanly; prints what went wrong and exits 1 otherwise.
//   usage: reflash_reset_driver.exe <path of reflash.exe>
#include "support/ChildProcess.h"
#include "support/win32/WindowDriver.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace reflash::test;

// The program, when it still runs, is ended as this driver returns.
int Fail(const std::string& what) {
    std::printf("failed: %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: %s <path of reflash.exe>\n", argv[0]);
        return 1;
    }
    const std::filesystem::path exe = argv[1];
    ChildOptions options;
    options.folder = exe.parent_path();
    ChildProcess program(exe, options);
    if (!program.Started())
        return Fail(program.Failure());

    const HWND hwnd = WaitForWindow(program, "Zelvant TEST", In(60s));
    if (!hwnd)
        return Fail("no window \"Zelvant TEST\"; box: " + OpenBox(program.Id()));
    const ServiceWindow window(hwnd);
    if (!window.btRaz || !window.memo1)
        return Fail("the window has no \"Raz \" button or no memo");

    window.ClickRaz();
    const RazResult result = WaitForRazResult(program, window, In(60s));
    if (!result.box.empty())
        return Fail("a message box opened: " + result.box);
    if (!result.over)
        return Fail("no result in the memo; it holds \"" + result.memo + "\"");
    std::string memo = result.memo;
    while (!memo.empty() && (memo.back() == '\n' || memo.back() == '\r'))
        memo.pop_back();
    std::printf("memo: %s\n", memo.c_str());
    std::fflush(stdout);

    window.Close();
    const std::optional<int> code = program.WaitForExit(In(30s));
    if (!code)
        return Fail("the program did not end after its window was closed");
    if (*code != 0)
        return Fail("the program ended with exit code " + std::to_string(*code));
    return 0;
}
