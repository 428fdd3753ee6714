// A child program on Linux: fork and execve, its output on pipes read with poll.
#include "platform/ChildProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace reflash {

struct ChildProgram::State {
    pid_t pid = -1;
    int out = -1; // the pipes' reading ends, -1 once they reached their end
    int err = -1;
    std::string output;
    std::string errors;
    std::optional<ChildExit> exit;
};

namespace {

// The last descriptor the child may have inherited, for the close before the exec.
int HighestDescriptor() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65535;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1;
}

// The child's errno on `report`, then its end.
[[noreturn]] void FailChild(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(report, &error, sizeof error);
    _exit(127);
}

// In the child, between fork and exec: async-signal-safe calls only. Reports errno on `report`
// (close-on-exec, so that a successful exec closes it unwritten) and ends when a step fails.
[[noreturn]] void BecomeChild(const char* path, char* const* argv, int out, int err, int report,
                              pid_t parent, int highest, bool endingsHeld) {
    // A group of its own: a terminal's Ctrl+C reaches the parent, which passes it on.
    setpgid(0, 0);
    // Ended with the parent; a parent that ended before the request took effect ends it too.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        FailChild(report);
    if (getppid() != parent)
        _exit(127);
    // What the parent ignored or blocked (a closed pipe, endings held back) is the child's own
    // choice again.
    for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        ::signal(signal, SIG_DFL);
    sigset_t held;
    sigemptyset(&held);
    if (endingsHeld)
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, signal);
    sigprocmask(SIG_SETMASK, &held, nullptr);

    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        (err >= 0 && dup2(err, STDERR_FILENO) < 0))
        FailChild(report);
    // Nothing else of the parent's: a plate's lock file held open here would keep the plate
    // locked after the parent closed it.
    for (int fd = STDERR_FILENO + 1; fd <= highest; ++fd)
        if (fd != report)
            close(fd);
    execve(path, argv, environ);
    FailChild(report);
}

void CloseIf(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Appends what the pipe holds now; closes it at its end.
void Drain(int& fd, std::string& into) {
    std::array<char, 4096> buffer;
    while (fd >= 0) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            into.append(buffer.data(), static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            CloseIf(fd);
        } else if (errno == EAGAIN) {
            return;
        }
    }
}

ChildExit ExitOf(int status) {
    if (WIFSIGNALED(status))
        return {128 + WTERMSIG(status), WTERMSIG(status)};
    return {WEXITSTATUS(status), 0};
}

int SignalOf(ChildEnding ending) {
    switch (ending) {
    case ChildEnding::Terminate: return SIGTERM;
    case ChildEnding::HangUp: return SIGHUP;
    case ChildEnding::Interrupt:
    default: return SIGINT;
    }
}

} // namespace

std::unique_ptr<ChildProgram> ChildProgram::Start(const std::filesystem::path& program,
                                                  const ChildProgramOptions& options,
                                                  std::string& failure) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int highest = HighestDescriptor();

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* pair : {out, err, report})
            for (int i = 0; i < 2; ++i)
                CloseIf(pair[i]);
    };
    if (pipe2(out, O_CLOEXEC) != 0 || (options.collectErrors && pipe2(err, O_CLOEXEC) != 0) ||
        pipe2(report, O_CLOEXEC) != 0) {
        failure = "cannot make a pipe: " + std::string(std::strerror(errno));
        closeAll();
        return nullptr;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        failure = "cannot start " + program.string() + ": " + std::strerror(errno);
        closeAll();
        return nullptr;
    }
    if (pid == 0)
        BecomeChild(words.front().c_str(), argv.data(), out[1], err[1], report[1], parent, highest,
                    options.endingsHeld);
    // Both sides set the group, so that it is set whichever runs first.
    setpgid(pid, pid);
    CloseIf(out[1]);
    CloseIf(err[1]);
    CloseIf(report[1]);

    // The exec closed the report pipe unwritten, or the child wrote why it failed.
    int error = 0;
    ssize_t n;
    do
        n = read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    CloseIf(report[0]);
    if (n > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        closeAll();
        failure = "cannot start " + program.string() + ": " + std::strerror(error);
        return nullptr;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    if (err[0] >= 0)
        fcntl(err[0], F_SETFL, O_NONBLOCK);
    auto state = std::make_unique<State>();
    state->pid = pid;
    state->out = out[0];
    state->err = err[0];
    return std::unique_ptr<ChildProgram>(new ChildProgram(std::move(state)));
}

ChildProgram::ChildProgram(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProgram::~ChildProgram() {
    if (!state_->exit) {
        Kill();
        int status = 0;
        while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseIf(state_->out);
    CloseIf(state_->err);
}

uint32_t ChildProgram::Id() const {
    return static_cast<uint32_t>(state_->pid);
}

bool ChildProgram::Poll() {
    // Its end first, then the pipes: what it wrote before it ended is in them then.
    if (!state_->exit) {
        int status = 0;
        pid_t ended;
        do
            ended = waitpid(state_->pid, &status, WNOHANG);
        while (ended < 0 && errno == EINTR);
        if (ended == state_->pid)
            state_->exit = ExitOf(status);
        else if (ended < 0)
            state_->exit = ChildExit{-1, 0}; // not ours to wait for any more
    }
    Drain(state_->out, state_->output);
    Drain(state_->err, state_->errors);
    // Once it has ended its output is whole, even when something it started still holds the
    // pipe open.
    return state_->exit.has_value();
}

bool ChildProgram::Wait(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (Poll())
            return true;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Woken by output or its end; the process's own end is looked at every few ms.
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        for (const int fd : {state_->out, state_->err})
            if (fd >= 0)
                fds[count++] = pollfd{fd, POLLIN, 0};
        const int slice = static_cast<int>(std::min<long long>(left, count > 0 ? 20 : 5));
        if (count > 0)
            poll(fds.data(), count, slice);
        else
            usleep(static_cast<useconds_t>(slice) * 1000);
    }
}

std::optional<ChildExit> ChildProgram::Exit() const {
    return state_->exit;
}

std::string ChildProgram::Output() const {
    return state_->output;
}

std::string ChildProgram::Errors() const {
    return state_->errors;
}

bool ChildProgram::Signal(ChildEnding ending) {
    return !state_->exit && kill(state_->pid, SignalOf(ending)) == 0;
}

void ChildProgram::Kill() {
    if (!state_->exit)
        kill(state_->pid, SIGKILL);
}

} // namespace reflash
