/*
 * Implements the client side of the test MariaDB. MariaDbSession wraps one Connector/C handle and
 * turns each failed call it checks into a MariaDbError carrying the error number. MariaDbServer
 * sends root statements through its kept root session and opens extra sessions when another
 * database, charset or user is asked for. sharedMariaDb lazily creates one process-wide server,
 * registers a gtest Environment that stops it, and starts it again whenever it is found not
 * running. ScratchDatabase creates a numbered database when constructed and drops it when
 * destroyed. Every session-based call needs a started server; connect and rootSession throw
 * otherwise.
 */
#include "support/MariaDbServer.h"
#include "support/MariaDbServerParts.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

// Sessions and the statements tests send; starting and stopping the server is the platform's
// (MariaDbServer_posix.cpp, MariaDbServer_windows.cpp).
namespace korvalo::test {

namespace fs = std::filesystem;

void initClientLibrary() {
    static std::once_flag once;
    // call_once makes the library set-up run a single time, even when several threads create
    // sessions at once.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Backslash-escapes quotes and backslashes and wraps the text in single quotes, so it's becomes
// 'it\'s' and a\b becomes 'a\\b'. It needs no connection, unlike quote().
std::string sqlString(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

std::string readTextFile(const fs::path& path) {
    // Binary mode keeps the bytes as stored, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw MariaDbError("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------------------------------------
// MariaDbSession

MariaDbSession::MariaDbSession(std::uint16_t port, const std::string& password,
                               const ConnectOptions& options) {
    initClientLibrary();
    mysql_ = mysql_init(nullptr);
    if (!mysql_)
        throw MariaDbError("mysql_init failed");
    // Ten seconds bounds how long a connect attempt to a server that is not answering may block.
    unsigned timeout = 10;
    mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
    // An explicit password in the options wins; otherwise the password passed in, which
    // MariaDbServer gives as the root password.
    const std::string& pw = options.password ? *options.password : password;
    if (!mysql_real_connect(mysql_, "127.0.0.1", options.user.c_str(), pw.c_str(),
                            options.database.empty() ? nullptr : options.database.c_str(), port,
                            nullptr, 0)) {
        // The message and error number are read from the handle, so the error is built before
        // mysql_close frees it. Resetting mysql_ keeps the destructor from closing it again.
        MariaDbError error("connect as " + options.user + " to 127.0.0.1:" + std::to_string(port) +
                               ": " + mysql_error(mysql_),
                           mysql_errno(mysql_));
        mysql_close(mysql_);
        mysql_ = nullptr;
        throw error;
    }
}

MariaDbSession::MariaDbSession(MariaDbSession&& other) noexcept
    : mysql_(std::exchange(other.mysql_, nullptr)) {}

MariaDbSession& MariaDbSession::operator=(MariaDbSession&& other) noexcept {
    if (this != &other) {
        if (mysql_)
            mysql_close(mysql_);
        mysql_ = std::exchange(other.mysql_, nullptr);
    }
    return *this;
}

MariaDbSession::~MariaDbSession() {
    if (mysql_)
        mysql_close(mysql_);
}

void MariaDbSession::check(int rc, std::string_view sql) {
    if (rc != 0) {
        // Only the first 300 characters of the statement go into the message, to keep errors from
        // long scripts readable.
        std::string shown(sql.substr(0, 300));
        throw MariaDbError(std::string(mysql_error(mysql_)) + " [" +
                               std::to_string(mysql_errno(mysql_)) + "] in: " + shown,
                           mysql_errno(mysql_));
    }
}

std::uint64_t MariaDbSession::execute(std::string_view sql) {
    check(mysql_real_query(mysql_, sql.data(), sql.size()), sql);
    std::uint64_t affected = 0;
    // For a statement with a result set, the count of rows read is returned instead of affected
    // rows.
    if (MYSQL_RES* result = mysql_store_result(mysql_)) {
        affected = mysql_num_rows(result);
        mysql_free_result(result);
    } else {
        // No result set while the statement has columns means storing the result failed; check
        // then sees a non-zero value and throws.
        check(mysql_field_count(mysql_) != 0, sql);
        affected = mysql_affected_rows(mysql_);
    }
    return affected;
}

void MariaDbSession::executeScript(std::string_view sql) {
    check(mysql_set_server_option(mysql_, MYSQL_OPTION_MULTI_STATEMENTS_ON), "multi statements on");
    // The guard turns multi-statement mode back off on every way out, including the throw below,
    // so later execute and query calls on this session send single statements.
    struct Off {
        st_mysql* m;
        ~Off() { mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_OFF); }
    } off{mysql_};

    int rc = mysql_real_query(mysql_, sql.data(), sql.size());
    int statement = 1;
    for (;;) {
        if (rc != 0) {
            throw MariaDbError("statement " + std::to_string(statement) + " of script: " +
                                   mysql_error(mysql_) + " [" +
                                   std::to_string(mysql_errno(mysql_)) + "]",
                               mysql_errno(mysql_));
        }
        if (MYSQL_RES* result = mysql_store_result(mysql_))
            mysql_free_result(result);
        // mysql_next_result gives -1 when no results remain, 0 when another statement's result is
        // ready, and a positive value when the next statement failed. That value is turned into 1
        // so that the next turn of the loop throws with the statement counter already advanced to
        // the failing statement.
        rc = mysql_next_result(mysql_);
        if (rc == -1)
            break;
        ++statement;
        if (rc > 0)
            rc = 1;
    }
}

Rows MariaDbSession::query(std::string_view sql) {
    check(mysql_real_query(mysql_, sql.data(), sql.size()), sql);
    MYSQL_RES* result = mysql_store_result(mysql_);
    // A statement with no result set, such as an UPDATE, yields an empty Rows. A store failure
    // throws through check as in execute.
    if (!result) {
        check(mysql_field_count(mysql_) != 0, sql);
        return {};
    }
    Rows rows;
    const unsigned columns = mysql_num_fields(result);
    // Lengths are taken per row so that values holding zero bytes are copied whole. A null pointer
    // is SQL NULL and becomes nullopt.
    while (MYSQL_ROW values = mysql_fetch_row(result)) {
        const unsigned long* lengths = mysql_fetch_lengths(result);
        Row row;
        row.reserve(columns);
        for (unsigned i = 0; i < columns; ++i) {
            if (values[i])
                row.emplace_back(std::string(values[i], lengths[i]));
            else
                row.emplace_back(std::nullopt);
        }
        rows.push_back(std::move(row));
    }
    mysql_free_result(result);
    return rows;
}

Cell MariaDbSession::scalar(std::string_view sql) {
    Rows rows = query(sql);
    // Zero rows, several rows or several columns all throw. A single NULL comes back as nullopt.
    if (rows.size() != 1 || rows[0].size() != 1)
        throw MariaDbError("expected one value from: " + std::string(sql));
    return rows[0][0];
}

std::string MariaDbSession::quote(std::string_view text) {
    // The escape function needs room for twice the input plus a terminator. The buffer is then cut
    // to the length it reports.
    std::string out(text.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(mysql_, out.data(), text.data(), text.size());
    out.resize(n);
    return "'" + out + "'";
}

std::uint64_t MariaDbSession::lastInsertId() { return mysql_insert_id(mysql_); }

// ---------------------------------------------------------------------------------------------
// MariaDbServer

MariaDbSession MariaDbServer::connect(const ConnectOptions& options) const {
    // root_ is set only at the end of a successful start and is reset by stop and restart, so this
    // also rejects a server that is stopped or in the middle of a restart.
    if (!root_)
        throw MariaDbError("MariaDB test server not started");
    return MariaDbSession(port_, options_.rootPassword, options);
}

MariaDbSession& MariaDbServer::rootSession() {
    if (!root_)
        throw MariaDbError("MariaDB test server not started");
    return *root_;
}

std::uint64_t MariaDbServer::execute(std::string_view sql) { return rootSession().execute(sql); }

void MariaDbServer::executeScript(std::string_view sql) { rootSession().executeScript(sql); }

void MariaDbServer::executeScript(std::string_view sql, const std::string& database) {
    ConnectOptions options;
    options.database = database;
    // A temporary session with the database as default runs the script and is closed when the
    // statement ends.
    connect(options).executeScript(sql);
}

Rows MariaDbServer::query(std::string_view sql, const std::string& charset,
                          const std::string& database) {
    // Only the default charset with no database can reuse the root session; any other combination
    // opens a session that lives just for this query.
    if (charset == "utf8mb4" && database.empty())
        return rootSession().query(sql);
    ConnectOptions options;
    options.charset = charset;
    options.database = database;
    return connect(options).query(sql);
}

std::string MariaDbServer::createDatabase(std::string_view prefix) {
    for (;;) {
        // The counter grows on every attempt, so with prefix "t" the first try is t_1, and if t_1
        // exists the loop tries t_2. Any error other than "database exists" is thrown on.
        std::string name = std::string(prefix) + "_" + std::to_string(++databaseCounter_);
        try {
            execute("CREATE DATABASE `" + name +
                    "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
            return name;
        } catch (const MariaDbError& e) {
            if (e.code() != ER_DB_CREATE_EXISTS)
                throw;
        }
    }
}

void MariaDbServer::dropDatabase(const std::string& name) {
    execute("DROP DATABASE IF EXISTS `" + name + "`");
}

void MariaDbServer::createUser(const std::string& user, const std::string& password,
                               const std::string& database) {
    MariaDbSession& root = rootSession();
    const std::string scope = database.empty() ? "*.*" : "`" + database + "`.*";
    // The same account, password and grant are made for both hosts. IF NOT EXISTS lets a repeated
    // call pass the CREATE without error.
    for (const char* host : {"%", "localhost"}) {
        const std::string account = sqlString(user) + "@'" + host + "'";
        root.execute("CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " +
                     root.quote(password));
        root.execute("GRANT ALL PRIVILEGES ON " + scope + " TO " + account);
    }
}

// ---------------------------------------------------------------------------------------------
// The shared server

namespace {

// Process-wide server created by sharedMariaDb; guarded by the mutex there.
MariaDbServer* g_shared = nullptr;

class SharedServerEnvironment : public ::testing::Environment {
public:
    // Runs after all tests of the binary; stop also removes the data folder.
    void TearDown() override {
        if (g_shared)
            g_shared->stop();
    }
};

} // namespace

MariaDbServer::~MariaDbServer() {
    // Errors are swallowed because a destructor must not throw during stack unwinding.
    try {
        stop();
    } catch (...) {
    }
}

// Each call starts the server again when it is not running, so a call made after the Environment
// stopped it brings up a fresh server. The root password comes from
// KORVALO_TEST_MARIADB_ROOT_PASSWORD when it is set and not empty.
MariaDbServer& sharedMariaDb() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!g_shared) {
        // Deliberately never deleted: the Environment (or the exit handler) stops it, and a
        // static destructor running after gtest's own teardown would race with that.
        g_shared = new MariaDbServer;
        ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);
    }
    if (!g_shared->running()) {
        MariaDbOptions options;
        if (const char* pw = std::getenv("KORVALO_TEST_MARIADB_ROOT_PASSWORD"); pw && *pw)
            options.rootPassword = pw;
        g_shared->start(options);
    }
    return *g_shared;
}

// ---------------------------------------------------------------------------------------------

ScratchDatabase::ScratchDatabase(MariaDbServer& server, std::string_view prefix)
    : server_(server), name_(server.createDatabase(prefix)) {}

ScratchDatabase::~ScratchDatabase() {
    try {
        // A server that is already stopped has lost its folder, so there is nothing to drop.
        // Errors are swallowed because this is a destructor.
        if (server_.running())
            server_.dropDatabase(name_);
    } catch (...) {
    }
}

MariaDbSession ScratchDatabase::connect(const std::string& charset) const {
    ConnectOptions options;
    options.database = name_;
    options.charset = charset;
    return server_.connect(options);
}

void ScratchDatabase::loadReferenceTargets() const {
    connect().executeScript(referenceTargetsSql());
}

fs::path referenceTargetsSqlPath() {
    // KORVALO_TEST_SUPPORT_SQL_DIR is a macro supplied by the build.
    return fs::path(KORVALO_TEST_SUPPORT_SQL_DIR) / "reference_targets.sql";
}

std::string referenceTargetsSql() { return readTextFile(referenceTargetsSqlPath()); }

} // namespace korvalo::test
