#pragma once

// A private MariaDB server for tests and benchmarks: its own data folder under a temporary
// directory, its own port on 127.0.0.1, real password authentication. Nothing of the system's
// own MariaDB service (config files, socket, data) is read or touched. A pristine install is
// cached as $TMPDIR/korvalo-mariadb-template-<hash> and copied for each start (about 0.3 s
// instead of 2 s); KORVALO_MARIADB_TEMPLATE=0 installs afresh every time.
//
// Linux only (fork/exec, process groups, PR_SET_PDEATHSIG).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

namespace korvalo::test {

using Cell = std::optional<std::string>; // nullopt is SQL NULL
using Row = std::vector<Cell>;
using Rows = std::vector<Row>;

// Raised for failed server start-up, connects and statements; code() is the server's or the
// client library's error number (0 for failures outside the client library).
class MariaDbError : public std::runtime_error {
public:
    MariaDbError(const std::string& message, unsigned code = 0)
        : std::runtime_error(message), code_(code) {}
    unsigned code() const noexcept { return code_; }

private:
    unsigned code_;
};

struct MariaDbOptions {
    std::string rootPassword = "korvalo-test";
    std::uint16_t port = 0;               // 0: pick a free port
    // The write-speed figures of the product depend on a log flush per commit, so durability
    // stays on unless a test or benchmark explicitly opts out.
    bool durable = true;
    std::string innodbBufferPoolSize = "64M";
    std::string innodbLogFileSize = "16M";
    std::vector<std::string> extraServerArgs;  // appended to the mariadbd command line
    std::filesystem::path parentDirectory;     // empty: $TMPDIR or /tmp
    std::chrono::seconds startTimeout{60};
};

struct ConnectOptions {
    std::string user = "root";
    std::optional<std::string> password;  // nullopt: the server's root password
    std::string database;                 // empty: none
    std::string charset = "utf8mb4";      // the connection character set (SET NAMES)
};

// One client connection (Connector/C, TCP to 127.0.0.1). Move-only.
class MariaDbSession {
public:
    MariaDbSession(std::uint16_t port, const std::string& password, const ConnectOptions& options);
    MariaDbSession(MariaDbSession&&) noexcept;
    MariaDbSession& operator=(MariaDbSession&&) noexcept;
    ~MariaDbSession();

    // One statement; any result set is read and discarded. Returns the affected rows.
    std::uint64_t execute(std::string_view sql);
    // Several statements separated by ';' (no DELIMITER support); stops at the first error,
    // whose message names the statement's position in the script.
    void executeScript(std::string_view sql);
    // One statement returning rows; every value as the text the server sent.
    Rows query(std::string_view sql);
    // The single value of a one-row, one-column result.
    Cell scalar(std::string_view sql);
    // Text quoted for the connection's character set, with the surrounding quotes.
    std::string quote(std::string_view text);

    std::uint64_t lastInsertId();
    st_mysql* handle() const { return mysql_; }

private:
    void check(int rc, std::string_view sql);
    st_mysql* mysql_ = nullptr;
};

class MariaDbServer {
public:
    MariaDbServer() = default;
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;
    ~MariaDbServer();  // stops the server and removes its folder

    // Creates the data folder, starts mariadbd, waits until it answers and sets the root
    // password (root@127.0.0.1, root@localhost, root@::1). Throws MariaDbError with the tail of
    // the server's error log when it does not come up.
    void start(const MariaDbOptions& options = {});
    // SIGTERM, wait for exit (SIGKILL after a grace period), remove the folder. Idempotent.
    void stop();
    bool running() const;
    // Stops the server (SIGTERM, as a service stop does) and starts it again on the same data
    // folder and port: a new instance of the same server, whose connection ids start again from 1.
    void restart();

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }
    const std::string& rootPassword() const { return options_.rootPassword; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& directory() const { return directory_; }
    std::string errorLog() const;

    MariaDbSession connect(const ConnectOptions& options = {}) const;

    // Root statements through one kept root session (no default database).
    std::uint64_t execute(std::string_view sql);
    void executeScript(std::string_view sql);
    void executeScript(std::string_view sql, const std::string& database);
    Rows query(std::string_view sql, const std::string& charset = "utf8mb4",
               const std::string& database = {});

    // A database that does not exist yet: "<prefix>_<n>", utf8mb4.
    std::string createDatabase(std::string_view prefix = "t");
    void dropDatabase(const std::string& name);
    // A user at '%' and 'localhost' with all privileges on one database (or *.* when empty).
    void createUser(const std::string& user, const std::string& password,
                    const std::string& database = {});

private:
    MariaDbSession& rootSession();

    MariaDbOptions options_;
    std::filesystem::path directory_;
    mutable pid_t pid_ = -1;  // -1 once the process has been reaped
    std::uint16_t port_ = 0;
    int registrySlot_ = -1;
    unsigned databaseCounter_ = 0;
    std::unique_ptr<MariaDbSession> root_;
    std::vector<std::string> arguments_;  // the command line of the running server
};

// One server per test binary, started on first use and stopped by a ::testing::Environment
// registered at that moment (and at exit or on SIGINT/SIGTERM/SIGHUP/SIGABRT otherwise).
MariaDbServer& sharedMariaDb();

// A fresh database on a server, dropped again when the object goes out of scope.
class ScratchDatabase {
public:
    explicit ScratchDatabase(MariaDbServer& server = sharedMariaDb(), std::string_view prefix = "t");
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    ~ScratchDatabase();

    const std::string& name() const { return name_; }
    MariaDbServer& server() const { return server_; }
    // A root session with this database as default.
    MariaDbSession connect(const std::string& charset = "utf8mb4") const;
    // Loads tests/support/sql/reference_targets.sql (urunler, cari_kart) into this database.
    void loadReferenceTargets() const;

private:
    MariaDbServer& server_;
    std::string name_;
};

// The web application's reference DDL for urunler and cari_kart (CREATE TABLE statements only).
std::filesystem::path referenceTargetsSqlPath();
std::string referenceTargetsSql();

std::string readTextFile(const std::filesystem::path& path);

} // namespace korvalo::test
