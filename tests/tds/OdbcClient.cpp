/*
 * Sets up an ODBC environment that loads the FreeTDS driver from a per-process folder, and wraps
 * connection and statement handles for the server's tests. useFreeTdsDriver runs once per process:
 * it first removes folders left by processes that have ended, then writes the two configuration
 * files and sets the environment variables. Connection's constructor calls it before allocating
 * any handle, so the driver manager reads the private set-up. Statements are allocated from a
 * Connection's handle. connect, setCatalog, execute, prepareAndExecute, and failing fetch or read
 * calls replace the stored diagnostic records, which describe() turns into text for test messages.
 */
#include "tds/OdbcClient.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace korvalo::tds::test {

namespace {

// Folder names are this prefix followed by the creating process's decimal pid;
// removeFoldersOfEndedProcesses depends on that shape to find the owner.
constexpr std::string_view kFolderPrefix = "korvalo-tds-odbc-";

// Removes the folder when the process that made it ends, so that a test run leaves nothing behind
// in the temporary directory. A forked child that exits normally must not take its parent's folder
// with it, hence the pid check.
class OwnedFolder {
public:
    explicit OwnedFolder(std::filesystem::path path) : path_(std::move(path)), owner_(::getpid()) {}
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    ~OwnedFolder() {
        // A forked child gets a copy of this static object and runs its destructor on a normal
        // exit; only the creating process matches owner_.
        if (::getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    std::filesystem::path path_;
    pid_t owner_;
};

// A process killed by a time-out or a crash runs no destructor: the next one removes the folders
// of processes that no longer exist.
void removeFoldersOfEndedProcesses(const std::filesystem::path& temp) {
    // Tidying is a courtesy: nothing that goes wrong here may fail a test.
    try {
        std::error_code error;
        // If the temporary directory cannot be opened, the error code is set, the iterator is the
        // end, and the loop does nothing; an error while advancing throws and is caught below.
        for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kFolderPrefix, 0) != 0) continue;
            const std::string digits = name.substr(kFolderPrefix.size());
            // Names such as "korvalo-tds-odbc-" with nothing after the prefix, or with a suffix
            // like "12a", are not this code's folders and are left alone.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            const long pid = std::strtol(digits.c_str(), nullptr, 10);
            // kill with signal 0 only probes. Success means the process exists, and EPERM means it
            // exists under another user. Only ESRCH proves it is gone. The current process's own
            // folder is never removed here because its pid answers.
            if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    } catch (const std::filesystem::filesystem_error&) {
    }
}

}  // namespace

void useFreeTdsDriver() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto temp = std::filesystem::temp_directory_path();
        removeFoldersOfEndedProcesses(temp);
        // If a folder with this pid was left by an earlier process, create_directories accepts it
        // and the files below are rewritten.
        const auto dir = temp / (std::string(kFolderPrefix) + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // A function-local static is destroyed at normal process exit, which removes the folder
        // once the tests are done.
        static const OwnedFolder owner(dir);
        std::ofstream(dir / "odbcinst.ini") << "[FreeTDS]\nDriver = " << kFreeTdsDriver << "\n";
        // An empty freetds.conf keeps the machine's defaults out of the connection.
        std::ofstream(dir / "freetds.conf") << "[global]\n";
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("FREETDSCONF", (dir / "freetds.conf").c_str(), 1);
    });
}

std::string connectionString(std::uint16_t port, std::string_view database, std::string_view user,
                             std::string_view password, int timeoutSeconds, std::string_view tdsVersion,
                             std::string_view encryption) {
    // Server is always the loopback address, so only the port picks the test server. The other
    // arguments are pasted in as given.
    return "DRIVER=FreeTDS;Server=127.0.0.1;Port=" + std::to_string(port) + ";Database=" + std::string(database) +
           ";UID=" + std::string(user) + ";PWD=" + std::string(password) + ";TDS_Version=" + std::string(tdsVersion) +
           ";ClientCharset=CP1254;Encryption=" + std::string(encryption) + ";Timeout=" + std::to_string(timeoutSeconds) +
           ";";
}

std::vector<Diagnostic> readDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::vector<Diagnostic> out;
    // Diagnostic records are numbered from 1. SQLGetDiagRec stops succeeding past the last one,
    // typically with SQL_NO_DATA, which ends the loop.
    for (SQLSMALLINT i = 1;; ++i) {
        // A SQLSTATE is five characters, plus room for the terminating NUL.
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR text[1024] = {};
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(handleType, handle, i, state, &native, text, sizeof text, &length))) break;
        out.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(text)});
    }
    return out;
}

std::string describe(const std::vector<Diagnostic>& diagnostics) {
    std::string s;
    for (const auto& d : diagnostics) s += d.state + " " + std::to_string(d.native) + " " + d.text + "\n";
    return s;
}

// The driver manager must know the ODBC version before a connection handle can be allocated from
// the environment, hence this order.
Connection::Connection() {
    useFreeTdsDriver();
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
    SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
}

Connection::~Connection() {
    if (connected_) SQLDisconnect(dbc_);
    // The connection handle is a child of the environment, so it is freed first.
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

bool Connection::connect(const std::string& connectionString) {
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    const SQLRETURN rc = SQLDriverConnect(dbc_, nullptr,
                                          reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectionString.c_str())),
                                          SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
    // Diagnostics are read on success too, so that informational messages from
    // SQL_SUCCESS_WITH_INFO stay visible.
    diagnostics_ = readDiagnostics(SQL_HANDLE_DBC, dbc_);
    // connected_ decides whether the destructor calls SQLDisconnect.
    connected_ = SQL_SUCCEEDED(rc);
    return connected_;
}

bool Connection::setCatalog(const std::string& database) {
    const SQLRETURN rc = SQLSetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG,
                                           reinterpret_cast<SQLPOINTER>(const_cast<char*>(database.c_str())), SQL_NTS);
    diagnostics_ = readDiagnostics(SQL_HANDLE_DBC, dbc_);
    return SQL_SUCCEEDED(rc);
}

std::string Connection::catalog() {
    char name[256] = {};
    SQLINTEGER length = 0;
    SQLGetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG, name, sizeof name, &length);
    return name;
}

// The statement handle is a child of the connection's handle, so a Statement must be destroyed
// before its Connection.
Statement::Statement(Connection& connection) { SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &stmt_); }

Statement::~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

bool Statement::execute(const std::string& sql) {
    const SQLRETURN rc = SQLExecDirect(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    diagnostics_ = readDiagnostics(SQL_HANDLE_STMT, stmt_);
    return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;  // a statement without a result (USE) gives SQL_NO_DATA
}

bool Statement::prepareAndExecute(const std::string& sql, int parameter) {
    static SQLINTEGER value;
    value = parameter;
    SQLRETURN rc = SQLPrepare(stmt_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(rc))
        rc = SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, nullptr);
    if (SQL_SUCCEEDED(rc)) rc = SQLExecute(stmt_);
    diagnostics_ = readDiagnostics(SQL_HANDLE_STMT, stmt_);
    return SQL_SUCCEEDED(rc);
}

int Statement::columnCount() {
    SQLSMALLINT n = 0;
    SQLNumResultCols(stmt_, &n);
    return n;
}

ColumnDescription Statement::describe(int column) {
    ColumnDescription d;
    SQLCHAR name[256] = {};
    SQLSMALLINT nameLength = 0;
    SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(column), name, sizeof name, &nameLength, &d.type, &d.size,
                   &d.decimals, &d.nullable);
    d.name = reinterpret_cast<char*>(name);
    SQLColAttribute(stmt_, static_cast<SQLUSMALLINT>(column), SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr,
                    &d.autoUnique);
    SQLCHAR typeName[128] = {};
    SQLSMALLINT typeNameLength = 0;
    SQLColAttribute(stmt_, static_cast<SQLUSMALLINT>(column), SQL_DESC_TYPE_NAME, typeName, sizeof typeName,
                    &typeNameLength, nullptr);
    d.typeName = reinterpret_cast<char*>(typeName);
    return d;
}

SQLRETURN Statement::fetch() {
    const SQLRETURN rc = SQLFetch(stmt_);
    // On success or SQL_NO_DATA, the diagnostics of the previous call are kept.
    if (rc == SQL_ERROR) diagnostics_ = readDiagnostics(SQL_HANDLE_STMT, stmt_);
    return rc;
}

// SQL_CLOSE discards any pending result but keeps the handle, so the same Statement can run
// another query.
void Statement::close() { SQLFreeStmt(stmt_, SQL_CLOSE); }

std::optional<std::string> Statement::bytes(int column, SQLSMALLINT cType) {
    std::string out;
    char buffer[4096];
    // For SQL_C_CHAR, the driver spends one byte of each piece on a terminating NUL; binary data
    // has none.
    const SQLLEN terminator = cType == SQL_C_CHAR ? 1 : 0;
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), cType, buffer, sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
            diagnostics_ = readDiagnostics(SQL_HANDLE_STMT, stmt_);
            throw std::runtime_error("SQLGetData failed: " + test::describe(diagnostics_));
        }
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        const SQLLEN room = static_cast<SQLLEN>(sizeof buffer) - terminator;
        // The indicator holds the bytes still remaining, which can exceed one piece. For example,
        // a 5000-byte text value first reports 5000 and only 4095 bytes are taken, with
        // SQL_SUCCESS_WITH_INFO. The second call reports 905, takes 905 and returns SQL_SUCCESS,
        // for 5000 in all.
        const SQLLEN got = (indicator == SQL_NO_TOTAL || indicator > room) ? room : indicator;
        out.append(buffer, static_cast<std::size_t>(got));
        // SQL_SUCCESS_WITH_INFO means the piece was truncated and more data follows, so the loop
        // calls again.
        if (rc == SQL_SUCCESS) break;
    }
    return out;
}

std::optional<std::u16string> Statement::wide(int column) {
    std::u16string out;
    char16_t buffer[2048];
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_WCHAR, buffer, sizeof buffer, &indicator);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
            diagnostics_ = readDiagnostics(SQL_HANDLE_STMT, stmt_);
            throw std::runtime_error("SQLGetData failed: " + test::describe(diagnostics_));
        }
        if (indicator == SQL_NULL_DATA) return std::nullopt;
        // Room is counted in bytes, minus one UTF-16 terminator. For example, 3000 characters
        // (6000 bytes) arrive as 4094 bytes (2047 characters), then 1906 bytes (953 characters).
        const SQLLEN room = static_cast<SQLLEN>(sizeof buffer) - 2;
        const SQLLEN got = (indicator == SQL_NO_TOTAL || indicator > room) ? room : indicator;
        // The driver's lengths are in bytes, so they are halved to count char16_t units.
        out.append(buffer, static_cast<std::size_t>(got) / 2);
        if (rc == SQL_SUCCESS) break;
    }
    return out;
}

}  // namespace korvalo::tds::test
