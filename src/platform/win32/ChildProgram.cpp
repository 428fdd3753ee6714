// A child program on Windows: CreateProcessW in a job object, its output on pipes that a thread
// each reads to their end (anonymous pipes have no overlapped reads).
#include "platform/ChildProgram.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace reflash {

namespace {

// Reads a pipe to its end into `text` on a thread of its own; the text is the reader's until
// `done` is set.
struct PipeReader {
    HANDLE pipe = nullptr;
    mutable std::mutex mutex;
    std::string text; // under the mutex
    std::atomic<bool> done{false};
    HANDLE thread = nullptr; // a system thread: its handle is what CancelSynchronousIo takes

    static DWORD WINAPI Read(void* self) {
        auto& reader = *static_cast<PipeReader*>(self);
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(reader.pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            const std::lock_guard<std::mutex> lock(reader.mutex);
            reader.text.append(buffer, n);
        }
        reader.done.store(true);
        return 0;
    }
    bool Run() {
        thread = CreateThread(nullptr, 0, &PipeReader::Read, this, 0, nullptr);
        return thread != nullptr;
    }
    std::string Text() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
    bool Done() const { return pipe == nullptr || thread == nullptr || done.load(); }
    void Join() {
        if (thread != nullptr)
            WaitForSingleObject(thread, INFINITE);
    }
    ~PipeReader() {
        // The child's end has been closed by then (the process ended or was killed): the read
        // ends too. A pipe that something it started still holds is cancelled.
        if (thread != nullptr) {
            if (!done.load())
                CancelSynchronousIo(thread);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        if (pipe != nullptr)
            CloseHandle(pipe);
    }
};

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

// One word of the command line as CommandLineToArgvW splits it back: in quotes, the backslashes
// before a quote (and before the closing one) doubled, the quote escaped.
void AppendQuoted(std::wstring& line, const std::wstring& word) {
    if (!line.empty())
        line += L' ';
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'"')
            line.append(backslashes + 1, L'\\');
        backslashes = c == L'\\' ? backslashes + 1 : 0;
        line += c;
    }
    line.append(backslashes, L'\\');
    line += L'"';
}

// A pipe whose writing end the child inherits; the reading end stays here.
bool MakePipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0))
        return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// An inheritable copy of this process's standard error, null when it has none.
HANDLE InheritableErrors() {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

std::string ErrorText(DWORD error) {
    return "error " + std::to_string(error);
}

void CloseIf(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = nullptr;
}

// The exit code TerminateProcess gives a killed child.
constexpr UINT kKilledExitCode = 137;

} // namespace

struct ChildProgram::State {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    DWORD id = 0;
    PipeReader out;
    PipeReader err;
    std::optional<ChildExit> exit;

    ~State() {
        // Killed with the job if it still runs, then its pipes' readers end.
        if (process != nullptr && !exit) {
            TerminateProcess(process, kKilledExitCode);
            WaitForSingleObject(process, INFINITE);
        }
        CloseIf(job);
        CloseIf(process);
    }
};

std::unique_ptr<ChildProgram> ChildProgram::Start(const std::filesystem::path& program,
                                                  const ChildProgramOptions& options,
                                                  std::string& failure) {
    std::wstring line;
    // The program's own word is taken up to its closing quote, without escapes: a path has no
    // quote in it.
    line = L"\"" + program.wstring() + L"\"";
    for (const std::string& argument : options.arguments)
        AppendQuoted(line, Wide(argument));

    auto state = std::make_unique<State>();
    HANDLE outWrite = nullptr;
    HANDLE errWrite = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    auto closeWriting = [&] {
        CloseIf(outWrite);
        CloseIf(errWrite);
        CloseIf(null);
    };
    if (!MakePipe(state->out.pipe, outWrite) ||
        (options.collectErrors && !MakePipe(state->err.pipe, errWrite))) {
        failure = "cannot make a pipe: " + ErrorText(GetLastError());
        closeWriting();
        return nullptr;
    }
    if (!options.collectErrors)
        errWrite = InheritableErrors();

    // Suspended until it is in the job, so that nothing it starts escapes the job either.
    state->job = CreateJobObjectW(nullptr, nullptr);
    if (state->job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(state->job, JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    // A start refused while many start at once (ERROR_NO_SYSTEM_RESOURCES and the like) is
    // tried again a few times.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(50u * static_cast<DWORD>(attempt));
        started = CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                 flags, nullptr, nullptr, &startup, &process);
        error = started ? 0 : GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_ACCESS_DENIED || error == ERROR_BAD_EXE_FORMAT)
            break;
    }
    closeWriting();
    if (!started) {
        failure = "cannot start " + program.string() + ": " + ErrorText(error);
        return nullptr;
    }
    if (state->job != nullptr && !AssignProcessToJobObject(state->job, process.hProcess)) {
        const DWORD refused = GetLastError();
        TerminateProcess(process.hProcess, kKilledExitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        failure = "cannot keep " + program.string() + " in a job: " + ErrorText(refused);
        return nullptr;
    }
    state->process = process.hProcess;
    state->id = process.dwProcessId;
    state->out.Run();
    if (state->err.pipe != nullptr)
        state->err.Run();
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    return std::unique_ptr<ChildProgram>(new ChildProgram(std::move(state)));
}

ChildProgram::ChildProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProgram::~ChildProgram() = default;

uint32_t ChildProgram::Id() const {
    return state_->id;
}

bool ChildProgram::Poll() {
    if (state_->exit)
        return true;
    if (WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0)
        return false;
    // It has ended: its pipes end as soon as their last bytes are read.
    if (!state_->out.Done() || !state_->err.Done())
        return false;
    state_->out.Join();
    state_->err.Join();
    DWORD code = 0;
    GetExitCodeProcess(state_->process, &code);
    state_->exit = ChildExit{static_cast<int>(code), 0};
    return true;
}

bool ChildProgram::Wait(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (Poll())
            return true;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return false;
        const DWORD slice = static_cast<DWORD>(std::min<long long>(left, 20));
        WaitForSingleObject(state_->process, slice);
        if (WaitForSingleObject(state_->process, 0) == WAIT_OBJECT_0)
            Sleep(1); // the readers take the pipes' last bytes
    }
}

std::optional<ChildExit> ChildProgram::Exit() const {
    return state_->exit;
}

std::string ChildProgram::Output() const {
    return state_->out.Text();
}

std::string ChildProgram::Errors() const {
    return state_->err.Text();
}

bool ChildProgram::Signal(ChildEnding ending) {
    (void)ending; // the console has one event for each of them
    return !state_->exit && WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT &&
           GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, state_->id) != 0;
}

void ChildProgram::Kill() {
    if (!state_->exit)
        TerminateProcess(state_->process, kKilledExitCode);
}

} // namespace reflash
