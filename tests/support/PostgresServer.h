#pragma once
// A PostgreSQL server of the test's own (Linux): a fresh cluster in a temporary folder, trust
// authentication for the user "reflash", listening on 127.0.0.1 and a free port only, its socket
// in that folder; never the system's cluster or port 5432. As root it runs as the unprivileged
// "postgres" user (the server refuses root). The destructor stops it whatever the test did.
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/TempFolder.h"

namespace reflash::test {

class PostgresServer {
public:
    // Creates the cluster and its database and starts the server; see Ready() and Failure().
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Whether the server's programs are installed at all (the one reason to skip).
    bool Installed() const { return !binaries_.empty(); }
    // Whether it runs and takes connections; Failure() says why not.
    bool Ready() const { return running_; }
    const std::string& Failure() const { return failure_; }

    // Stops it (fast: open connections are ended) and starts it again on the same folder and
    // port. False with Failure() set.
    bool Stop();
    bool Start();

    uint16_t Port() const { return port_; }
    // The server's process id while it runs (0 otherwise), to check that it is gone.
    int ProcessId() const;
    // The connection string for the PostgreSQL Unicode ODBC driver.
    std::string ConnectionString() const;

private:
    // Runs one of the server's programs (as the server's user when asPostgres), waiting for it.
    bool Run(const std::string& program, const std::vector<std::string>& arguments, bool asPostgres,
             const std::string& what);

    // A process of its own that ends the server when this one dies without its destructor
    // (a crash, a timeout's kill): it waits for the end of a pipe that only this process holds.
    void StartWatcher();
    void EndWatcher();

    TempFolder folder_;
    int watcherPipe_ = -1;
    int watcherId_ = 0;
    std::filesystem::path binaries_;
    uint16_t port_ = 0;
    bool running_ = false;
    std::string failure_;
};

// Whether no process with that id runs any more (gone, or a zombie waiting to be reaped).
bool ProcessGone(int processId);

// Whether something accepts a TCP connection on 127.0.0.1 at that port.
bool PortAnswers(uint16_t port);

} // namespace reflash::test
