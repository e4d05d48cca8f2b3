#pragma once

#include "base/Platform.h"
#include "dataset/RowSink.h"
#include "db/EUniError.h"
#include "dataset/Value.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

struct LoginParams {
    std::string server;
    std::string database;
    std::string username;
    std::string password;  // never logged, printed or put into a message
    std::int32_t port = 0; // 0: the client's default
};

// How much a MySQL login demands of the link's TLS, weakest first.
enum class MySqlTls {
    Off,             // never TLS
    Preferred,       // TLS when the server offers it; its certificate is not checked
    Required,        // TLS or no login; the certificate is not checked
    VerifyCa,        // Required, and the certificate chains to mysqlTlsCa and is within its dates
    VerifyIdentity,  // VerifyCa, and the certificate names the server as it was addressed
};

// The settings file's word for each MySqlTls mode, as README.md documents them.
struct MySqlTlsWord {
    std::string_view word;
    MySqlTls mode;
};
inline constexpr MySqlTlsWord kMySqlTlsWords[] = {
    {"off",             MySqlTls::Off},
    {"preferred",       MySqlTls::Preferred},
    {"required",        MySqlTls::Required},
    {"verify-ca",       MySqlTls::VerifyCa},
    {"verify-identity", MySqlTls::VerifyIdentity},
};
inline std::string_view MySqlTlsName(MySqlTls mode) {
    for (const MySqlTlsWord& w : kMySqlTlsWords) {
        if (w.mode == mode) return w.word;
    }
    return "?";
}

// How much the SQL Server login demands of the link's encryption, weakest first.
enum class SqlEncryption {
    Request,  // encrypted when the server offers it, plain otherwise
    Require,  // encrypted or no login; the certificate is not checked
    Verify,   // Require, and the certificate chains to sqlTlsCa, is within its dates and names the host
};

// The settings file's word for each SqlEncryption mode, as README.md documents them.
struct SqlEncryptionWord {
    std::string_view word;
    SqlEncryption mode;
};
inline constexpr SqlEncryptionWord kSqlEncryptionWords[] = {
    {"request", SqlEncryption::Request},
    {"require", SqlEncryption::Require},
    {"verify",  SqlEncryption::Verify},
};

// Site-wide choices that a client needs besides the login.
struct ClientOptions {
    std::string odbcDriver = platform::DefaultOdbcDriver();
    // What a MySQL session declares; empty: the MySQL name of the ANSI code page.
    std::string mysqlCharset;
    int loginTimeoutSeconds = 15;
    // How long a statement waits for another session's lock before it fails.
    int lockWaitTimeoutSeconds = 30;
    // The longest a link may carry no data while an answer is awaited; then it counts as lost. A
    // statement that may wait for a lock gets lockWaitTimeoutSeconds on top.
    int stallTimeoutSeconds = 60;
    MySqlTls mysqlTls = MySqlTls::Preferred;
    // The certificates (PEM) a server's certificate must chain to under VerifyCa and
    // VerifyIdentity; empty: the system's trusted certificates.
    std::string mysqlTlsCa;
    SqlEncryption sqlEncryption = SqlEncryption::Request;
    // The certificates (PEM) the SQL Server's certificate must chain to under Verify; empty: the
    // system's trusted certificates.
    std::string sqlTlsCa;
};

// The options of a short link opened after a link was given up, to end the session the lost link
// left on the server and to look at what it did: the same login and TLS, every wait within the
// stall bound, and within one second after a stop, which promises a quick end.
inline ClientOptions AfterLossOptions(const ClientOptions& options, bool stopping) {
    ClientOptions bounded = options;
    const int bound = stopping ? 1 : std::max(options.stallTimeoutSeconds, 1);
    bounded.stallTimeoutSeconds = bound;
    bounded.loginTimeoutSeconds = std::clamp(options.loginTimeoutSeconds, 1, bound);
    // What it does never waits behind another session's lock for long.
    bounded.lockWaitTimeoutSeconds = 1;
    return bounded;
}

// The CA file a TLS setting names; empty: the system's trusted certificates (Debian's bundle, or
// Windows' Trusted Root Certification Authorities).
inline std::string CaFileOr(const std::string& setting) { return setting.empty() ? platform::SystemCaFile() : setting; }

struct InsertResult {
    std::uint64_t affectedRows = 0;
    std::uint64_t lastInsertId = 0;  // 0: none
};

// What identifies a row of a table, as the server's catalogue says.
struct TableKeys {
    std::string autoIncrement;            // empty: none
    std::vector<std::string> primaryKey;  // in key order
    std::vector<std::string> indexed;     // every column that belongs to some index, in table order
};

// One database client: login, statements and results. The connection above it keeps the setting
// semantics, events and implicit opening; a client only talks to its server. Every failure is an
// EUniError carrying the client's or server's text.
class Client {
public:
    virtual ~Client() = default;

    // Opens the link; on failure the client is left closed. A link that the options' TLS or
    // encryption setting refuses fails like any other login, with a message that says which check
    // failed (MySQL: error code 2026, CR_SSL_CONNECTION_ERROR; SQL Server: FreeTDS's 20002).
    virtual void Login(const LoginParams& params) = 0;
    // Closes the link and frees every handle; never throws.
    virtual void Logout() noexcept = 0;
    // For a link given up while the server may still be working on it (a stalled or cut link):
    // closes it as Logout does, then has the server end the session behind it, with its
    // transaction, row locks and named locks, from a fresh link (AfterLossOptions), and returns
    // once that session is gone, so that nothing of it is still under way. Only a session that
    // provably is the link's own is ended: a server that restarted, or another one answering at
    // the address, may have given its id to another client; such a session is left to the server's
    // wait_timeout. Never throws. Returns an empty text when nothing of the session can go on, else
    // why that could not be made sure of.
    // A client whose sessions hold nothing (the source is only read) just closes the link.
    virtual std::string Abandon() noexcept {
        Logout();
        return {};
    }
    virtual void ChangeDatabase(const std::string& database) = 0;

    // A statement that returns no rows.
    virtual void Execute(std::string_view sql) = 0;
    // A query whose every row is handed to the sink before it returns. Values in params are bound
    // to the "?" markers of the text, never spliced into it.
    virtual void Select(std::string_view sql, std::span<const Value> params, RowSink& sink) = 0;
    // A statement that returns no rows, with values bound to its "?" markers; returns the number of
    // rows it changed. Clients that cannot bind values throw EUniError.
    virtual std::uint64_t ExecuteBound(std::string_view /*sql*/, std::span<const Value> /*params*/) {
        throw EUniError("This client cannot run a statement with bound values");
    }
    // INSERT INTO table (columns) VALUES (values) with bound values.
    virtual InsertResult Insert(std::string_view table, std::span<const std::string> columns,
                                std::span<const Value> values) = 0;
    // Many rows in one statement: every row gives a value for each column where present is 1, and
    // leaves the column to its default where it is 0. All rows or none are written.
    virtual void InsertBatch(std::string_view table, std::span<const std::string> columns,
                             std::span<const std::vector<Value>> rows,
                             std::span<const std::vector<std::uint8_t>> present) = 0;
    // The largest statement the server takes, in bytes.
    virtual std::size_t MaxStatementBytes() = 0;
    // The bytes a value takes on its way to the server, in the session's character set.
    virtual std::size_t SentBytes(const Value& value) const {
        if (const auto* a = std::get_if<AnsiString>(&value)) return a->size();
        if (const auto* w = std::get_if<WideString>(&value)) return w->size() * 3;
        return 8;
    }
    // The privileges the logged-in user holds on a table of the current database, whether granted
    // on the table, the database or globally: "SELECT", "INSERT", "DROP", ...
    virtual std::vector<std::string> Privileges(std::string_view table) = 0;
    virtual TableKeys Keys(std::string_view table) = 0;
    // How the link is protected, for a summary (for example "TLS 1.3, verified"); empty when the
    // client cannot tell.
    virtual std::string LinkDescription() const { return {}; }
    // Ends the link at once from any thread, so that a call blocked on it, on whichever thread,
    // returns with Fault::LinkLost; for a program that is being stopped. Never throws.
    virtual void Interrupt() noexcept {}
    // An identifier quoted for this server's SQL.
    virtual std::string QuoteName(std::string_view name) const = 0;
};

// "SQL Server" or "MySQL"; EUniError for any other provider name.
std::unique_ptr<Client> CreateClient(std::string_view providerName, const ClientOptions& options);

}  // namespace korvalo
