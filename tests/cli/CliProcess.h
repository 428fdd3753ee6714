#pragma once
// Runs reflash-cli as a process of its own, from a folder that holds a copy of the program, of
// the drop-in library and of the plates file, with its standard output and error captured.
#include "support/TempFolder.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/dropin/DropInPlates.h"

#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace reflash::test {

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The folder of the running test program.
inline std::filesystem::path TestProgramFolder() {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::string(path, n)).parent_path();
#else
    return std::filesystem::canonical("/proc/self/exe").parent_path();
#endif
}

#if defined(_WIN32)
constexpr const char* kCliName = "reflash-cli.exe";
constexpr const char* kLibraryName = "FTD2XX.DLL";
#else
constexpr const char* kCliName = "reflash-cli";
constexpr const char* kLibraryName = "libftd2xx.so";
#endif

inline CliRun RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& outputFolder) {
    // Files of their own for each run: a process that has just ended may still hold the last.
    static int runs = 0;
    ++runs;
    const auto outPath = outputFolder / ("stdout-" + std::to_string(runs) + ".txt");
    const auto errPath = outputFolder / ("stderr-" + std::to_string(runs) + ".txt");
    CliRun run;
#if defined(_WIN32)
    std::string commandLine = "\"";
    commandLine += program.string();
    commandLine += '"';
    for (const auto& argument : arguments) {
        commandLine += " \"";
        commandLine += argument;
        commandLine += '"';
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE out = CreateFileA(outPath.string().c_str(), GENERIC_WRITE, kShareAll, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(errPath.string().c_str(), GENERIC_WRITE, kShareAll, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // A console of its own: the Ctrl+C that a plate sends reaches the program alone.
    if (CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.exitCode = static_cast<int>(code);
        } else {
            TerminateProcess(process.hProcess, 999);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
#endif
    run.out = ReadBytes(outPath);
    run.err = ReadBytes(errPath);
#if defined(_WIN32)
    // A console program's text output ends its lines with CR LF.
    for (std::string* text : {&run.out, &run.err})
        for (size_t at; (at = text->find("\r\n")) != std::string::npos;)
            text->erase(at, 1);
#endif
    return run;
}

// A folder of its own with reflash-cli, the drop-in library and, when given, its plates file.
class CliFolder {
public:
    explicit CliFolder(const std::string& plates = {}, bool withPlatesFile = true,
                       bool withLibrary = true) {
        const auto program = TestProgramFolder() / "program";
        std::filesystem::copy_file(program / kCliName, folder_ / kCliName);
        if (withLibrary)
            std::filesystem::copy_file(program / kLibraryName, folder_ / kLibraryName);
        if (withPlatesFile)
            WriteBytes(PlatesFile(), plates);
    }

    std::filesystem::path Path(const std::string& name) const { return folder_ / name; }
    std::filesystem::path PlatesFile() const { return folder_ / DropInPlates::kFileName; }
    std::string Plates() const { return ReadBytes(PlatesFile()); }
    // EEPROM cell 16 of each plate, as the library keeps it in the file.
    std::vector<int> Cells16() const {
        std::vector<int> cells;
        for (const auto& plate : ParseVirtualBridgePlates(Plates()))
            cells.push_back(plate.eeprom[plate_eeprom::kResetCell]);
        return cells;
    }

    CliRun Run(const std::vector<std::string>& arguments) const {
        return RunProcess(folder_ / kCliName, arguments, std::filesystem::path(folder_ / "."));
    }

private:
    TempFolder folder_;
};

} // namespace reflash::test
