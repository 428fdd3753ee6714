#include "support/PostgresServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/ChildProcess.h"

namespace reflash::test {

namespace {

constexpr const char* kDatabase = "records";
constexpr const char* kUser = "reflash";
constexpr const char* kServerUser = "postgres";

// Debian keeps each version's programs in /usr/lib/postgresql/N/bin: the newest installed.
std::filesystem::path FindBinaries() {
    std::error_code error;
    std::filesystem::path best;
    int bestVersion = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const auto bin = entry.path() / "bin";
        const std::string name = entry.path().filename().string();
        if (!std::filesystem::exists(bin / "pg_ctl") || !std::filesystem::exists(bin / "initdb"))
            continue;
        const int version = std::atoi(name.c_str());
        if (version > bestVersion) {
            bestVersion = version;
            best = bin;
        }
    }
    return best;
}

// A port that nothing listens on now: the system's choice for a socket bound to port 0.
uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

bool AsRoot() {
    return geteuid() == 0;
}

} // namespace

bool ProcessGone(int processId) {
    std::ifstream stat("/proc/" + std::to_string(processId) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ...": the state follows the last parenthesis.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool PortAnswers(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool answered = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(s);
    return answered;
}

PostgresServer::PostgresServer() : binaries_(FindBinaries()) {
    if (binaries_.empty()) {
        failure_ = "the PostgreSQL server is not installed (no /usr/lib/postgresql/N/bin/pg_ctl)";
        return;
    }
    if (AsRoot()) {
        // The server's user must own its folder: the data, the socket and the log.
        const passwd* user = getpwnam(kServerUser);
        if (user == nullptr) {
            failure_ = std::string("running as root, and there is no user \"") + kServerUser +
                       "\" to run the server as";
            return;
        }
        if (chown(folder_.Folder().c_str(), user->pw_uid, user->pw_gid) != 0) {
            failure_ = "cannot give the server's folder to its user";
            return;
        }
    }
    port_ = FreePort();
    if (port_ == 0) {
        failure_ = "no free port on 127.0.0.1";
        return;
    }
    const std::string data = (folder_ / "data").string();
    if (!Run("initdb", {"-D", data, "-A", "trust", "-U", kUser, "-E", "UTF8", "--no-locale"}, true,
             "initdb"))
        return;
    StartWatcher();
    if (!Start())
        return;
    if (!Run("createdb",
             {"-h", folder_.Folder(), "-p", std::to_string(port_), "-U", kUser, kDatabase}, true,
             "createdb"))
        Stop();
}

PostgresServer::~PostgresServer() {
    if (binaries_.empty())
        return;
    const int id = ProcessId();
    if (running_ || id != 0)
        Stop();
    // A server that would not stop is ended outright.
    if (id != 0 && !ProcessGone(id))
        kill(id, SIGKILL);
    EndWatcher();
}

void PostgresServer::StartWatcher() {
    int ends[2];
    // Close-on-exec: the server and the programs started later must not hold the pipe open.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return;
    // Built before the fork: the watcher only makes async-signal-safe calls.
    const std::string pidFile = (folder_ / "data" / "postmaster.pid").string();
    const pid_t watcher = fork();
    if (watcher == 0) {
        close(ends[1]);
        char byte = 0;
        while (read(ends[0], &byte, 1) != 0 && errno == EINTR) {
        }
        // The pipe's end: this process is gone or the fixture ended. A server still running is
        // ended at once (SIGQUIT: immediate shutdown, its children with it).
        const int fd = open(pidFile.c_str(), O_RDONLY);
        if (fd >= 0) {
            char text[16] = {};
            const ssize_t n = read(fd, text, sizeof(text) - 1);
            int id = 0;
            for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
                id = id * 10 + (text[i] - '0');
            if (id > 0)
                kill(id, SIGQUIT);
        }
        _exit(0);
    }
    close(ends[0]);
    if (watcher < 0) {
        close(ends[1]);
        return;
    }
    watcherPipe_ = ends[1];
    watcherId_ = watcher;
}

void PostgresServer::EndWatcher() {
    if (watcherPipe_ < 0)
        return;
    close(watcherPipe_);
    watcherPipe_ = -1;
    int status = 0;
    waitpid(watcherId_, &status, 0);
}

bool PostgresServer::Run(const std::string& program, const std::vector<std::string>& arguments,
                         bool asPostgres, const std::string& what) {
    const std::string path = (binaries_ / program).string();
    ChildOptions options;
    if (asPostgres && AsRoot()) {
        options.arguments = {"-u", kServerUser, "--", path};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    } else {
        options.arguments = arguments;
    }
    const auto output = folder_ / (program + ".out");
    options.output = output;
    options.errors = output;
    ChildProcess child(asPostgres && AsRoot() ? std::filesystem::path("runuser")
                                              : std::filesystem::path(path),
                       options);
    if (!child.Started()) {
        failure_ = what + ": " + child.Failure();
        return false;
    }
    const auto code = child.WaitForExit(In(std::chrono::seconds(60)));
    if (code != 0) {
        failure_ = what +
                   (code ? " failed with exit code " + std::to_string(*code)
                         : std::string(" did not end within a minute")) +
                   ": " + ReadBytes(output);
        return false;
    }
    return true;
}

bool PostgresServer::Start() {
    if (binaries_.empty())
        return false;
    const std::string options =
        "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + folder_.Folder();
    running_ = Run("pg_ctl",
                   {"-D", (folder_ / "data").string(), "-o", options, "-l",
                    (folder_ / "server.log").string(), "-w", "-t", "60", "start"},
                   true, "pg_ctl start");
    return running_;
}

bool PostgresServer::Stop() {
    if (binaries_.empty())
        return false;
    const bool stopped =
        Run("pg_ctl", {"-D", (folder_ / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"},
            true, "pg_ctl stop");
    if (stopped)
        running_ = false;
    return stopped;
}

int PostgresServer::ProcessId() const {
    // The first line of postmaster.pid, which the server removes as it ends.
    std::ifstream pidFile(folder_ / "data" / "postmaster.pid");
    int id = 0;
    if (pidFile >> id)
        return id;
    return 0;
}

std::string PostgresServer::ConnectionString() const {
    return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port_) +
           ";Database=" + kDatabase + ";Uid=" + kUser + ";";
}

} // namespace reflash::test
