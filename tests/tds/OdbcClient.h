// A thin ODBC client for the server's tests: the real unixODBC driver manager and the real FreeTDS
// driver, wrapped only enough to keep the test tables of cases short.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo::tds::test {

inline constexpr const char* kFreeTdsDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// Writes a private odbcinst.ini naming the FreeTDS driver by path and points ODBCSYSINI at it,
// so that the tests do not depend on the machine's ODBC set-up. Call before the first connection.
void useFreeTdsDriver();

std::string connectionString(std::uint16_t port, std::string_view database, std::string_view user,
                             std::string_view password, int timeoutSeconds = 5, std::string_view tdsVersion = "7.4",
                             std::string_view encryption = "request");

struct Diagnostic {
    std::string state;
    long native = 0;
    std::string text;
};

struct ColumnDescription {
    std::string name;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT decimals = 0;
    SQLSMALLINT nullable = 0;
    SQLLEN autoUnique = 0;
    std::string typeName;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // False on failure; diagnostics() tells why.
    bool connect(const std::string& connectionString);
    bool setCatalog(const std::string& database);
    std::string catalog();
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    SQLHDBC handle() const { return dbc_; }

private:
    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    std::vector<Diagnostic> diagnostics_;
};

class Statement {
public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True unless the driver reports an error.
    bool execute(const std::string& sql);
    bool prepareAndExecute(const std::string& sql, int parameter);
    int columnCount();
    ColumnDescription describe(int column);
    // SQL_SUCCESS/SQL_NO_DATA/SQL_ERROR of SQLFetch.
    SQLRETURN fetch();
    void close();
    // Whole value in SQL_C_CHAR (bytes as the driver converted them) or SQL_C_BINARY; nullopt for NULL.
    std::optional<std::string> bytes(int column, SQLSMALLINT cType = SQL_C_CHAR);
    std::optional<std::u16string> wide(int column);
    const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
    SQLHSTMT handle() const { return stmt_; }

private:
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::vector<Diagnostic> diagnostics_;
};

std::vector<Diagnostic> readDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);
std::string describe(const std::vector<Diagnostic>& diagnostics);

}  // namespace korvalo::tds::test
