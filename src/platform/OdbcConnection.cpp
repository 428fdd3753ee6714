#include "platform/Odbc.h"

#if defined(_WIN32)
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>

namespace reflash {

namespace {

// SQLWCHAR is UTF-16 on Windows and on unixODBC's default build: both sides of the wire.
using WideText = std::basic_string<SQLWCHAR>;
static_assert(sizeof(SQLWCHAR) == 2, "the driver manager's wide characters must be UTF-16");

constexpr char32_t kReplacement = 0xFFFD;

// One code point from UTF-8 at text[i], advancing i; a malformed sequence gives U+FFFD.
char32_t NextCodePoint(const std::string& text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    int extra = 0;
    char32_t point = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        point = lead & 0x07;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return kReplacement;
        }
        point = (point << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return kReplacement;
    }
    return point;
}

WideText Widen(const std::string& text) {
    WideText wide;
    wide.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char32_t point = NextCodePoint(text, i);
        if (point >= 0x10000) {
            const char32_t rest = point - 0x10000;
            wide.push_back(static_cast<SQLWCHAR>(0xD800 + (rest >> 10)));
            wide.push_back(static_cast<SQLWCHAR>(0xDC00 + (rest & 0x3FF)));
        } else {
            wide.push_back(static_cast<SQLWCHAR>(point));
        }
    }
    return wide;
}

void AppendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

std::string Narrow(const SQLWCHAR* wide, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const char32_t unit = wide[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

bool Succeeded(SQLRETURN result) {
    return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsPasswordKey(std::string key) {
    key = Trimmed(key);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return key == "PWD" || key == "PASSWORD";
}

// One attribute of a connection string: where its value starts and ends in the text, and the
// value itself (braces taken off, "}}" read as "}").
struct Attribute {
    std::string key;
    size_t valueBegin = 0;
    size_t valueEnd = 0;
    std::string value;
};

// A braced value from just after its '{': appends it to value, returns where it ends.
size_t ReadBraced(const std::string& text, size_t j, std::string& value) {
    while (j < text.size()) {
        if (text[j] != '}') {
            value.push_back(text[j++]);
        } else if (j + 1 < text.size() && text[j + 1] == '}') {
            value.push_back('}');
            j += 2;
        } else {
            return j + 1;
        }
    }
    return j;
}

std::vector<Attribute> Attributes(const std::string& text) {
    std::vector<Attribute> attributes;
    size_t i = 0;
    while (i < text.size()) {
        const auto equals = text.find('=', i);
        const auto semicolon = text.find(';', i);
        if (equals == std::string::npos || (semicolon != std::string::npos && semicolon < equals)) {
            i = semicolon == std::string::npos ? text.size() : semicolon + 1;
            continue;
        }
        Attribute attribute;
        attribute.key = text.substr(i, equals - i);
        size_t j = equals + 1;
        while (j < text.size() && text[j] == ' ') {
            ++j;
        }
        attribute.valueBegin = j;
        if (j < text.size() && text[j] == '{') {
            j = ReadBraced(text, j + 1, attribute.value);
            // Anything up to the next ';' still belongs to the attribute.
            j = std::min(text.find(';', j), text.size());
        } else {
            j = std::min(text.find(';', j), text.size());
            attribute.value = text.substr(attribute.valueBegin, j - attribute.valueBegin);
        }
        attribute.valueEnd = j;
        attributes.push_back(attribute);
        i = j + 1;
    }
    return attributes;
}

std::string Masked(std::string text, const std::vector<std::string>& passwords) {
    for (const auto& password : passwords) {
        if (password.empty()) {
            continue;
        }
        for (auto at = text.find(password); at != std::string::npos;
             at = text.find(password, at + 3)) {
            text.replace(at, password.size(), "***");
        }
    }
    return text;
}

} // namespace

std::string MaskConnectionString(const std::string& connectionString) {
    std::string masked = connectionString;
    const auto attributes = Attributes(connectionString);
    // From the end, so that the earlier offsets still hold.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
        if (IsPasswordKey(it->key)) {
            masked.replace(it->valueBegin, it->valueEnd - it->valueBegin, "***");
        }
    }
    return masked;
}

std::vector<std::string> ConnectionPasswords(const std::string& connectionString) {
    std::vector<std::string> passwords;
    for (const auto& attribute : Attributes(connectionString)) {
        if (!IsPasswordKey(attribute.key)) {
            continue;
        }
        const std::string raw = connectionString.substr(attribute.valueBegin,
                                                        attribute.valueEnd - attribute.valueBegin);
        for (const auto& form : {raw, attribute.value, Trimmed(attribute.value)}) {
            if (!form.empty() &&
                std::find(passwords.begin(), passwords.end(), form) == passwords.end()) {
                passwords.push_back(form);
            }
        }
    }
    // The longest first, so that a shorter form does not split a longer one.
    std::sort(passwords.begin(), passwords.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return passwords;
}

struct OdbcConnection::Handles {
    SQLHENV environment = SQL_NULL_HENV;
    SQLHDBC connection = SQL_NULL_HDBC;
    bool connected = false;
};

OdbcConnection::OdbcConnection() : handles_(std::make_unique<Handles>()) {}

OdbcConnection::~OdbcConnection() {
    Disconnect();
}

bool OdbcConnection::Fail(const char* call, short handleType, void* handle) {
    std::string text = std::string(call) + " failed";
    if (handle != nullptr) {
        for (SQLSMALLINT record = 1;; ++record) {
            SQLWCHAR state[6] = {};
            SQLINTEGER nativeError = 0;
            SQLWCHAR message[1024] = {};
            SQLSMALLINT length = 0;
            const SQLRETURN result =
                SQLGetDiagRecW(handleType, handle, record, state, &nativeError, message,
                               static_cast<SQLSMALLINT>(std::size(message)), &length);
            if (!Succeeded(result)) {
                break;
            }
            const auto shown = std::min<size_t>(
                static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), std::size(message) - 1);
            text += (record == 1 ? ": " : "; ") + Narrow(state, 5) + " " + Narrow(message, shown);
        }
    }
    error_ = Masked(text, passwords_);
    return false;
}

bool OdbcConnection::Connect(const std::string& connectionString, int loginTimeoutSeconds) {
    Disconnect();
    passwords_ = ConnectionPasswords(connectionString);
    auto& h = *handles_;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.environment))) {
        h.environment = SQL_NULL_HENV;
        return Fail("SQLAllocHandle(environment)", SQL_HANDLE_ENV, nullptr);
    }
    if (!Succeeded(SQLSetEnvAttr(h.environment, SQL_ATTR_ODBC_VERSION,
                                 reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        Fail("SQLSetEnvAttr(ODBC 3)", SQL_HANDLE_ENV, h.environment);
        Disconnect();
        return false;
    }
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, h.environment, &h.connection))) {
        h.connection = SQL_NULL_HDBC;
        Fail("SQLAllocHandle(connection)", SQL_HANDLE_ENV, h.environment);
        Disconnect();
        return false;
    }
    SQLSetConnectAttrW(h.connection, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    WideText wide = Widen(connectionString);
    SQLWCHAR completed[1024] = {};
    SQLSMALLINT completedLength = 0;
    const SQLRETURN result = SQLDriverConnectW(
        h.connection, nullptr, wide.data(), static_cast<SQLSMALLINT>(wide.size()), completed,
        static_cast<SQLSMALLINT>(std::size(completed)), &completedLength, SQL_DRIVER_NOPROMPT);
    // The completed string holds the password too: wiped, never kept.
    std::fill(std::begin(completed), std::end(completed), SQLWCHAR{0});
    std::fill(wide.begin(), wide.end(), SQLWCHAR{0});
    if (!Succeeded(result)) {
        Fail("SQLDriverConnectW", SQL_HANDLE_DBC, h.connection);
        Disconnect();
        return false;
    }
    h.connected = true;
    error_.clear();
    return true;
}

bool OdbcConnection::Connected() const {
    return handles_->connected;
}

void OdbcConnection::Disconnect() {
    auto& h = *handles_;
    if (h.connected) {
        SQLDisconnect(h.connection);
        h.connected = false;
    }
    if (h.connection != SQL_NULL_HDBC) {
        SQLFreeHandle(SQL_HANDLE_DBC, h.connection);
        h.connection = SQL_NULL_HDBC;
    }
    if (h.environment != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, h.environment);
        h.environment = SQL_NULL_HENV;
    }
}

std::string OdbcConnection::DbmsName() {
    auto& h = *handles_;
    if (!h.connected)
        return {};
    SQLWCHAR name[128] = {};
    SQLSMALLINT bytes = 0;
    if (!Succeeded(SQLGetInfoW(h.connection, SQL_DBMS_NAME, name, sizeof(name), &bytes)))
        return {};
    const size_t units =
        std::min(static_cast<size_t>(std::max<SQLSMALLINT>(bytes, 0)) / sizeof(SQLWCHAR),
                 std::size(name) - 1);
    return Narrow(name, units);
}

namespace {

// The statement handle, freed on every path.
class Statement {
public:
    explicit Statement(SQLHDBC connection) {
        if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_))) {
            handle_ = SQL_NULL_HSTMT;
        }
    }
    ~Statement() {
        if (handle_ != SQL_NULL_HSTMT) {
            SQLFreeHandle(SQL_HANDLE_STMT, handle_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT Get() const { return handle_; }

private:
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// A parameter's buffer, which must stay in place until the statement has run.
struct Bound {
    WideText text;
    SQLBIGINT integer = 0;
    SQLLEN indicator = 0;
};

// One column of the current row as text, read in pieces; false on a driver error.
bool ReadColumn(SQLHSTMT statement, SQLUSMALLINT column, std::optional<std::string>& value) {
    WideText wide;
    SQLWCHAR piece[256];
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN result =
            SQLGetData(statement, column, SQL_C_WCHAR, piece, sizeof(piece), &indicator);
        if (result == SQL_NO_DATA) {
            break;
        }
        if (!Succeeded(result)) {
            return false;
        }
        if (indicator == SQL_NULL_DATA) {
            value.reset();
            return true;
        }
        constexpr size_t capacity = std::size(piece) - 1; // less the terminator
        const size_t units =
            indicator == SQL_NO_TOTAL || indicator < 0
                ? capacity
                : std::min(capacity, static_cast<size_t>(indicator) / sizeof(SQLWCHAR));
        wide.append(piece, units);
        if (result == SQL_SUCCESS) {
            break;
        }
    }
    value = Narrow(wide.data(), wide.size());
    return true;
}

} // namespace

bool OdbcConnection::Run(const std::string& sql, const std::vector<OdbcValue>& parameters,
                         std::vector<OdbcRow>* rows) {
    auto& h = *handles_;
    if (!h.connected) {
        error_ = "not connected";
        return false;
    }
    Statement statement(h.connection);
    if (statement.Get() == SQL_NULL_HSTMT) {
        return Fail("SQLAllocHandle(statement)", SQL_HANDLE_DBC, h.connection);
    }
    if (queryTimeoutSeconds_ > 0) {
        // Not every driver keeps a timeout: its refusal leaves the statement without one.
        SQLSetStmtAttrW(statement.Get(), SQL_ATTR_QUERY_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(queryTimeoutSeconds_)),
                        SQL_IS_UINTEGER);
    }
    WideText wideSql = Widen(sql);
    if (!Succeeded(SQLPrepareW(statement.Get(), wideSql.data(),
                               static_cast<SQLINTEGER>(wideSql.size())))) {
        return Fail("SQLPrepareW", SQL_HANDLE_STMT, statement.Get());
    }
    std::vector<Bound> bound(parameters.size());
    for (size_t i = 0; i < parameters.size(); ++i) {
        auto& b = bound[i];
        const auto number = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN result = SQL_ERROR;
        if (const auto* text = std::get_if<std::string>(&parameters[i])) {
            b.text = Widen(*text);
            b.text.push_back(0);
            b.indicator = static_cast<SQLLEN>((b.text.size() - 1) * sizeof(SQLWCHAR));
            result = SQLBindParameter(
                statement.Get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                std::max<SQLULEN>(b.text.size() - 1, 1), 0, b.text.data(),
                b.indicator + static_cast<SQLLEN>(sizeof(SQLWCHAR)), &b.indicator);
        } else if (const auto* integer = std::get_if<std::int64_t>(&parameters[i])) {
            b.integer = *integer;
            result = SQLBindParameter(statement.Get(), number, SQL_PARAM_INPUT, SQL_C_SBIGINT,
                                      SQL_BIGINT, 0, 0, &b.integer, 0, &b.indicator);
        } else {
            b.indicator = SQL_NULL_DATA;
            result = SQLBindParameter(statement.Get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      SQL_WVARCHAR, 1, 0, nullptr, 0, &b.indicator);
        }
        if (!Succeeded(result)) {
            return Fail("SQLBindParameter", SQL_HANDLE_STMT, statement.Get());
        }
    }
    const SQLRETURN executed = SQLExecute(statement.Get());
    // A statement that touches no row answers SQL_NO_DATA: still a success.
    if (!Succeeded(executed) && executed != SQL_NO_DATA) {
        return Fail("SQLExecute", SQL_HANDLE_STMT, statement.Get());
    }
    if (rows == nullptr) {
        return true;
    }
    SQLSMALLINT columns = 0;
    if (!Succeeded(SQLNumResultCols(statement.Get(), &columns))) {
        return Fail("SQLNumResultCols", SQL_HANDLE_STMT, statement.Get());
    }
    for (;;) {
        const SQLRETURN fetched = SQLFetch(statement.Get());
        if (fetched == SQL_NO_DATA) {
            break;
        }
        if (!Succeeded(fetched)) {
            return Fail("SQLFetch", SQL_HANDLE_STMT, statement.Get());
        }
        OdbcRow row(static_cast<size_t>(columns));
        for (SQLSMALLINT c = 0; c < columns; ++c) {
            if (!ReadColumn(statement.Get(), static_cast<SQLUSMALLINT>(c + 1),
                            row[static_cast<size_t>(c)])) {
                return Fail("SQLGetData", SQL_HANDLE_STMT, statement.Get());
            }
        }
        rows->push_back(std::move(row));
    }
    return true;
}

bool OdbcConnection::Execute(const std::string& sql, const std::vector<OdbcValue>& parameters) {
    return Run(sql, parameters, nullptr);
}

bool OdbcConnection::Query(const std::string& sql, const std::vector<OdbcValue>& parameters,
                           std::vector<OdbcRow>& rows) {
    return Run(sql, parameters, &rows);
}

bool OdbcConnection::SetAutocommit(bool on) {
    auto& h = *handles_;
    if (!h.connected) {
        error_ = "not connected";
        return false;
    }
    const auto value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    if (!Succeeded(SQLSetConnectAttrW(h.connection, SQL_ATTR_AUTOCOMMIT,
                                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(value)),
                                      SQL_IS_UINTEGER))) {
        return Fail("SQLSetConnectAttrW(autocommit)", SQL_HANDLE_DBC, h.connection);
    }
    return true;
}

bool OdbcConnection::EndTransaction(short completion, const char* call) {
    auto& h = *handles_;
    if (!h.connected) {
        error_ = "not connected";
        return false;
    }
    if (!Succeeded(SQLEndTran(SQL_HANDLE_DBC, h.connection, completion))) {
        return Fail(call, SQL_HANDLE_DBC, h.connection);
    }
    return true;
}

bool OdbcConnection::Commit() {
    return EndTransaction(SQL_COMMIT, "commit");
}

bool OdbcConnection::Rollback() {
    return EndTransaction(SQL_ROLLBACK, "rollback");
}

} // namespace reflash
