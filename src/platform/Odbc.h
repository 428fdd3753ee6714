#pragma once
// The shared site database, reached through the system's ODBC driver manager (odbc32 on
// Windows, unixODBC on Linux), through the wide calls only: wine's odbc32 has no working ANSI
// connect. Texts are UTF-8 on this side; values travel as bound parameters, never pasted into
// the statement. Nothing here prints: errors come back as text with any password masked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace reflash {

// A statement's parameter: null, an integer or UTF-8 text.
using OdbcValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
// A fetched row, one entry per column as text; nullopt for SQL NULL.
using OdbcRow = std::vector<std::optional<std::string>>;

// The connection string with the value of every PWD= (or Password=) replaced by "***", for any
// message that names it.
std::string MaskConnectionString(const std::string& connectionString);

// The passwords that a connection string holds, as the masking looks for them in a text.
std::vector<std::string> ConnectionPasswords(const std::string& connectionString);

class OdbcConnection {
public:
    OdbcConnection();
    ~OdbcConnection();
    OdbcConnection(const OdbcConnection&) = delete;
    OdbcConnection& operator=(const OdbcConnection&) = delete;

    // Connects without any prompt, giving up after the login timeout. False with Error() set.
    bool Connect(const std::string& connectionString, int loginTimeoutSeconds);
    bool Connected() const;
    void Disconnect();

    // The engine's name as the driver reports it ("PostgreSQL", "Microsoft SQL Server"); empty
    // when it cannot say.
    std::string DbmsName();
    // Every later statement gives up after this many seconds (0: never), where the driver can.
    void SetQueryTimeout(int seconds) { queryTimeoutSeconds_ = seconds; }

    // Prepares and runs one statement with its parameters bound in order (markers "?").
    bool Execute(const std::string& sql, const std::vector<OdbcValue>& parameters = {});
    // The same, and appends the rows of its result to rows.
    bool Query(const std::string& sql, const std::vector<OdbcValue>& parameters,
               std::vector<OdbcRow>& rows);

    // Transactions: with autocommit off, nothing is kept until Commit().
    bool SetAutocommit(bool on);
    bool Commit();
    bool Rollback();

    // The last failure: the call that failed and the driver's diagnostic records (UTF-8), with
    // the connection string's passwords masked.
    const std::string& Error() const { return error_; }

private:
    struct Handles;
    bool Fail(const char* call, short handleType, void* handle);
    bool EndTransaction(short completion, const char* call);
    bool Run(const std::string& sql, const std::vector<OdbcValue>& parameters,
             std::vector<OdbcRow>* rows);

    std::unique_ptr<Handles> handles_;
    std::vector<std::string> passwords_;
    std::string error_;
    int queryTimeoutSeconds_ = 0;
};

} // namespace reflash
