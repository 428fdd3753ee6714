#include "support/ChildProcess.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <algorithm>
#include <cstring>
#include <thread>

namespace reflash::test {

#if defined(_WIN32)

namespace {

// Each word of the command line in quotes, so that the C runtime splits it back as it was: the
// backslashes before a quote, the closing one too, doubled, and the quote escaped; a folder
// ending with a backslash stays one word. Appended piece by piece: GCC 12 warns falsely
// (-Wrestrict) on a string built with operator+ from a character.
void AppendQuoted(std::string& commandLine, const std::string& word) {
    if (!commandLine.empty())
        commandLine += ' ';
    commandLine += '"';
    size_t backslashes = 0;
    for (const char c : word) {
        // The run of backslashes is already written once, so as many again plus one escape the
        // quote: one backslash and a quote become three backslashes and a quote.
        if (c == '"')
            commandLine.append(backslashes + 1, '\\');
        backslashes = c == '\\' ? backslashes + 1 : 0;
        commandLine += c;
    }
    commandLine.append(backslashes, '\\');
    commandLine += '"';
}

// A file the child writes to: inherited, and open to anyone, since a process that has just ended
// may still hold it when the test reads it.
HANDLE OpenForChild(const std::filesystem::path& file) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    return CreateFileA(file.string().c_str(), GENERIC_WRITE, kShareAll, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const ChildOptions& options) {
    std::string commandLine;
    AppendQuoted(commandLine, program.string());
    for (const std::string& argument : options.arguments)
        AppendQuoted(commandLine, argument);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::vector<HANDLE> files;
    const bool redirected = !options.output.empty() || !options.errors.empty();
    if (redirected) {
        // With this flag all three handles are taken from `startup`, so those not redirected must
        // be filled with this process's own.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        if (!options.output.empty())
            files.push_back(startup.hStdOutput = OpenForChild(options.output));
        // At least one path is set here, so equal paths mean one file for both streams. Sharing
        // the handle gives them one file position, and neither overwrites the other's text.
        if (options.errors == options.output)
            startup.hStdError = startup.hStdOutput;
        else if (!options.errors.empty())
            files.push_back(startup.hStdError = OpenForChild(options.errors));
    }
    std::string environment;
    for (const std::string& entry : options.environment)
        environment.append(entry).append(1, '\0');
    // Each entry ends with a zero and the block with one more. An empty block is passed as null
    // instead, which gives the child this process's environment.
    if (!environment.empty())
        environment.append(1, '\0');
    const std::string folder = options.folder.string();

    // Suspended until it is in the job, so that nothing it starts escapes the job either.
    job_ = CreateJobObjectA(nullptr, nullptr);
    if (job_) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    const DWORD flags = CREATE_SUSPENDED | (options.ownConsole ? CREATE_NEW_CONSOLE : 0);
    PROCESS_INFORMATION process{};
    if (CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, redirected,
                       flags, environment.empty() ? nullptr : environment.data(),
                       folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
        if (job_)
            AssignProcessToJobObject(job_, process.hProcess);
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
        process_ = process.hProcess;
        id_ = process.dwProcessId;
        started_ = true;
    } else {
        failure_ = "cannot start " + program.string() + ": error " + std::to_string(GetLastError());
    }
    // The child has its own inherited copies; these are closed whether or not it started, so that
    // this process does not keep the files open.
    for (HANDLE file : files)
        CloseHandle(file);
}

ChildProcess::~ChildProcess() {
    Kill();
    if (process_)
        CloseHandle(process_);
    // Closing the last handle of the job ends every process still in it, through the limit set in
    // the constructor.
    if (job_)
        CloseHandle(job_);
}

bool ChildProcess::Running() {
    return started_ && !exitCode_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<int> ChildProcess::WaitForExit(Deadline deadline) {
    if (!started_ || exitCode_)
        return exitCode_;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed is raised to 0, which makes this a single look without waiting; a
    // negative count would turn into a huge one as a DWORD.
    if (WaitForSingleObject(process_, static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
        WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

void ChildProcess::Kill() {
    if (!Running())
        return;
    TerminateProcess(process_, 99);
    WaitForExit(In(std::chrono::seconds(10)));
}

std::vector<std::string> ThisEnvironment() {
    std::vector<std::string> entries;
    char* block = GetEnvironmentStringsA();
    // The entries lie one after another, each ended by a zero; an empty one marks the end of the
    // block.
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1)
        entries.emplace_back(entry);
    FreeEnvironmentStringsA(block);
    return entries;
}

std::filesystem::path TestProgramFolder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::string(path, n)).parent_path();
}

#else

namespace {

// A child ended by a signal gives 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int EndingSignal(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The pointers lead into the strings themselves, so `strings` must outlive them and stay
// unchanged. The null at the end is how the spawn call finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const ChildOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    // A child that reads its input gets end of file at once rather than waiting on the test's own
    // input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.output.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output.c_str(), kWrite,
                                         0644);
    // Actions run in the order they were added, so the output file is open by the time its
    // descriptor is duplicated; both streams then share one file position.
    if (options.errors == options.output && !options.errors.empty())
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else if (!options.errors.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errors.c_str(), kWrite,
                                         0644);
    // Added after the files are opened, so relative output paths count from the test's folder, not
    // from the child's.
    if (!options.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());

    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment = options.environment;
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> environmentPointers = Pointers(environment);
    pid_t pid = 0;
    // The call returns the error number itself rather than setting errno, hence strerror(spawned)
    // below.
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argvPointers.data(),
                                     environment.empty() ? environ : environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        failure_ = "cannot start " + program.string() + ": " + std::strerror(spawned);
        return;
    }
    id_ = static_cast<uint32_t>(pid);
    started_ = true;
}

ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Running() {
    if (!started_ || exitCode_)
        return false;
    int status = 0;
    const pid_t ended = waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (ended == 0)
        return true;
    exitCode_ = ended > 0 ? ExitCode(status) : -1;
    signal_ = ended > 0 ? EndingSignal(status) : 0;
    return false;
}

std::optional<int> ChildProcess::WaitForExit(Deadline deadline) {
    // Running is asked before the deadline, so a child that has already ended gives its code even
    // when the deadline is past.
    while (Running()) {
        if (Passed(deadline))
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitCode_;
}

void ChildProcess::Kill() {
    if (!Running())
        return;
    kill(static_cast<pid_t>(id_), SIGKILL);
    int status = 0;
    const bool ended = waitpid(static_cast<pid_t>(id_), &status, 0) > 0;
    exitCode_ = ended ? ExitCode(status) : -1;
    signal_ = ended ? EndingSignal(status) : 0;
}

std::vector<std::string> ThisEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

std::filesystem::path TestProgramFolder() {
    return std::filesystem::canonical("/proc/self/exe").parent_path();
}

#endif

} // namespace reflash::test
