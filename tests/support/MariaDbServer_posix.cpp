// A private mariadbd of the test's own, started and stopped here: fork/exec, process groups,
// PR_SET_PDEATHSIG.

#include "support/MariaDbServer.h"
#include "support/MariaDbServerParts.h"

#include <mysql.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace korvalo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Emergency clean-up. A test binary that dies from a signal or calls exit() must not leave a
// server running or a data folder behind. The registry is a fixed array so that the signal
// handler touches nothing but plain memory and system calls.
namespace {

// Up to 16 servers per process can be registered. A data folder path must be shorter than 512
// bytes, terminator included.
constexpr int kSlots = 16;
constexpr std::size_t kPathMax = 512;

struct Slot {
    // pid 0 means no process for the handler to signal; start and stop keep it in step with pid_.
    std::atomic<pid_t> pid{0};
    std::atomic<pid_t> owner{0};  // a forked child (gtest death test) must not clean up
    std::atomic<bool> used{false};
    // The path is held in a fixed array so that the cleanup path can read it without allocating.
    char directory[kPathMax] = {};
};
Slot g_slots[kSlots];

void sleepMs(long ms) {
    // Splits milliseconds into seconds and nanoseconds, so 50 becomes {0, 50000000}. On EINTR
    // nanosleep stores the time remaining in ts, and sleeping resumes with that.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Recursive removal with async-signal-safe calls only (openat/getdents64/unlinkat).
void removeTreeAt(int parentFd, const char* name, int depth) {
    // Nesting is limited to 16 levels so that a deep tree cannot exhaust the stack.
    if (depth > 16)
        return;
    // O_NOFOLLOW keeps a symlink from being entered. Anything that does not open as a directory is
    // unlinked instead.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        unlinkat(parentFd, name, 0);
        return;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bool removedAny = false;
        for (long offset = 0; offset < n;) {
            // Mirrors the kernel's linux_dirent64 record. reclen gives the distance to the next
            // record in the buffer.
            struct Entry {
                ino64_t ino;
                off64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            auto* entry = reinterpret_cast<Entry*>(buffer + offset);
            offset += entry->reclen;
            const char* child = entry->name;
            if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0)
                continue;
            // Only entries the kernel reports as DT_DIR are descended into; every other type is
            // unlinked.
            if (entry->type == DT_DIR)
                removeTreeAt(fd, child, depth + 1);
            else
                unlinkat(fd, child, 0);
            removedAny = true;
        }
        // Removing entries shifts the directory's read position, so reading starts again from the
        // beginning after any removal. The loop ends when a pass reads nothing, or only "." and
        // "..".
        if (removedAny)
            lseek(fd, 0, SEEK_SET);  // entries shift as they go; start over until empty
    }
    close(fd);
    // The directory is removed from its parent only after it has been emptied and its descriptor
    // closed.
    unlinkat(parentFd, name, AT_REMOVEDIR);
}

void stopAndWait(pid_t pid) {
    kill(pid, SIGTERM);
    // 600 polls of 50 ms give the server 30 seconds to shut down cleanly. ECHILD means the process
    // is not a child to wait for, for example because it was already reaped.
    for (int i = 0; i < 600; ++i) {  // 30 s
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r == -1 && errno == ECHILD))
            return;
        sleepMs(50);
    }
    // After the grace period SIGKILL is sent and the wait blocks, retrying only on EINTR.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

void emergencyCleanup() {
    // The owner check stops a forked child, such as a gtest death test, from killing or deleting
    // its parent's servers.
    const pid_t self = getpid();
    for (auto& slot : g_slots) {
        pid_t pid = slot.pid.load();
        // The first pass signals every server, so they shut down in parallel. The second pass
        // waits for each one and removes its folder.
        if (pid > 0 && slot.owner.load() == self)
            kill(pid, SIGTERM);
    }
    for (auto& slot : g_slots) {
        if (!slot.used.load() || slot.owner.load() != self)
            continue;
        // exchange clears the pid, so a second run of the cleanup, for example at exit after a
        // signal, does not signal it again.
        pid_t pid = slot.pid.exchange(0);
        if (pid > 0)
            stopAndWait(pid);
        if (slot.directory[0] != '\0')
            removeTreeAt(AT_FDCWD, slot.directory, 0);
        slot.used.store(false);
    }
}

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGABRT};
// Parallel to kCleanupSignals; holds the disposition that was replaced for each signal.
struct sigaction g_previous[sizeof kCleanupSignals / sizeof kCleanupSignals[0]];

void onFatalSignal(int sig) {
    // The previous disposition is restored and the signal raised again, so the process still ends
    // the way that signal would have ended it.
    emergencyCleanup();
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
        if (kCleanupSignals[i] == sig)
            sigaction(sig, &g_previous[i], nullptr);
    }
    raise(sig);
}

void installCleanupHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Covers a normal exit() or a return from main that skipped the destructors.
        std::atexit(emergencyCleanup);
        for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
            struct sigaction current{};
            sigaction(kCleanupSignals[i], nullptr, &current);
            // Leave alone signals that someone already handles or ignores.
            if (current.sa_handler != SIG_DFL)
                continue;
            struct sigaction action{};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(kCleanupSignals[i], &action, &g_previous[i]);
        }
    });
}

int registerServer(const fs::path& directory) {
    const std::string text = directory.string();
    // The length is checked before claiming a slot so that memcpy, which copies the terminator
    // too, always fits in the array.
    if (text.size() >= kPathMax)
        throw MariaDbError("data folder path too long: " + text);
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        // compare_exchange claims a free slot atomically, so concurrent starts never share one.
        if (g_slots[i].used.compare_exchange_strong(expected, true)) {
            std::memcpy(g_slots[i].directory, text.c_str(), text.size() + 1);
            g_slots[i].owner.store(getpid());
            return i;
        }
    }
    throw MariaDbError("too many MariaDB test servers at once");
}

void unregisterServer(int slot) {
    if (slot < 0)
        return;
    // The pid and path are cleared before used is released, so a new registration never sees stale
    // values.
    g_slots[slot].pid.store(0);
    g_slots[slot].directory[0] = '\0';
    g_slots[slot].used.store(false);
}

// ---------------------------------------------------------------------------------------------


std::string findProgram(const char* envName, std::initializer_list<const char*> names) {
    // A non-empty environment variable overrides the search and is not checked.
    if (const char* fromEnv = std::getenv(envName); fromEnv && *fromEnv)
        return fromEnv;
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        for (std::string dir; std::getline(ss, dir, ':');)
            if (!dir.empty())
                dirs.push_back(dir);
    }
    // System folders are searched after PATH, because server binaries often sit in sbin, which
    // many users' PATH leaves out.
    for (const char* extra : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin",
                              "/usr/libexec", "/sbin"})
        dirs.emplace_back(extra);
    // Names are the outer loop, so the first name is preferred in any folder over the second name
    // in an earlier folder. The error names only the first.
    for (const char* name : names)
        for (const auto& dir : dirs) {
            fs::path candidate = fs::path(dir) / name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    throw MariaDbError(std::string("cannot find ") + *names.begin() + " (set " + envName + ")");
}

std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw MariaDbError(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // The socket is closed before mariadbd binds the port, and start retries when that bind fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int e = errno;
        close(fd);
        throw MariaDbError(std::string("cannot find a free port: ") + std::strerror(e));
    }
    close(fd);
    return ntohs(address.sin_port);
}

// Starts a program with stdout and stderr going to a log file. The child gets its own process
// group (a Ctrl-C at the terminal reaches only us; we then stop it in order) and dies with the
// thread that started it, so a killed test binary cannot leave a server behind.
pid_t spawn(const std::vector<std::string>& args, const fs::path& logFile) {
    // argv is built before fork, so the child only makes system calls up to execv.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string log = logFile.string();
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        throw MariaDbError(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The child leads its own process group, so a terminal Ctrl-C reaches only the test
        // binary.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect; the parent pid check catches that
        // case, in which the death signal would never arrive.
        if (getppid() != parent)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // exec keeps both the signal mask and ignored signals, so both are reset so that the
        // server can be stopped by SIGTERM.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : kCleanupSignals)
            signal(sig, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            dup2(devNull, STDIN_FILENO);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails; waitExit then reports 127.
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            return -1;
    }
    // Returns the exit code, or 128 plus the signal number for a signal death (SIGKILL gives 137).
    // It returns -1 if the wait itself fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string tail(const std::string& text, std::size_t lines) {
    std::size_t pos = text.size();
    // Walks back one newline per line. For "a\nb\nc" with 2 lines it finds the newlines at 3 and 1
    // and returns "\nb\nc". With fewer newlines than lines it returns the whole text.
    while (lines-- > 0 && pos > 0) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) {
            pos = 0;
            break;
        }
    }
    return text.substr(pos);
}



void installDataDirectory(const std::string& installDb, const std::vector<std::string>& serverArgs,
                          const fs::path& data, const fs::path& log) {
    // --no-defaults keeps system config files out. The server arguments are appended so the
    // install uses the same InnoDB sizes as the server that later opens the folder.
    std::vector<std::string> install = {installDb,
                                        "--no-defaults",
                                        "--auth-root-authentication-method=normal",
                                        "--datadir=" + data.string(),
                                        "--user=root",
                                        "--skip-test-db",
                                        "--skip-name-resolve"};
    install.insert(install.end(), serverArgs.begin(), serverArgs.end());
    if (int rc = waitExit(spawn(install, log)); rc != 0) {
        std::string text;
        try {
            // An unreadable log still yields the exit code in the error.
            text = readTextFile(log);
        } catch (...) {
        }
        throw MariaDbError("mariadb-install-db failed (" + std::to_string(rc) + "):\n" +
                           tail(text, 30));
    }
}

// Size and modification time change when a binary is replaced, so the template key changes with
// it. If stat fails, only the path is used.
std::string fileIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return path;
    return path + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

// mariadb-install-db spends about 1.5 s in mariadbd --bootstrap, almost all of a start-up. Its
// result depends only on the installed server and the InnoDB settings, so the first start
// leaves a pristine copy under the temporary directory that later starts (other test binaries
// too) copy in a few milliseconds. KORVALO_MARIADB_TEMPLATE=0 turns this off.
void makeDataDirectory(const std::string& installDb, const std::string& mariadbd,
                       const std::vector<std::string>& serverArgs, const fs::path& parent,
                       const fs::path& data, const fs::path& log) {
    const char* use = std::getenv("KORVALO_MARIADB_TEMPLATE");
    if (use && std::string_view(use) == "0") {
        installDataDirectory(installDb, serverArgs, data, log);
        return;
    }
    // The key covers both binaries, the user id and the server arguments. A different buffer pool
    // or log size therefore gets its own template, and one user never reuses another's files.
    std::string key = fileIdentity(mariadbd) + "|" + fileIdentity(installDb) + "|" +
                      std::to_string(getuid());
    for (const auto& arg : serverArgs)
        key += "|" + arg;
    char hex[17];
    // The 64-bit hash is printed as 16 hex digits, giving a fixed-length folder name.
    std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(key));
    const fs::path templateDir = parent / ("korvalo-mariadb-template-" + std::string(hex));

    std::error_code ec;
    // A template counts as present once its mysql system-table folder exists.
    if (!fs::is_directory(templateDir / "mysql", ec)) {
        // The staging folder sits in the same parent, so the rename below stays within one
        // filesystem and cannot be half done.
        std::string staging = (parent / "korvalo-mariadb-template-XXXXXX").string();
        // If no staging folder can be made, this start installs directly and leaves no template.
        if (!mkdtemp(staging.data())) {
            installDataDirectory(installDb, serverArgs, data, log);
            return;
        }
        try {
            installDataDirectory(installDb, serverArgs, fs::path(staging) / "data", log);
        } catch (...) {
            fs::remove_all(staging, ec);
            throw;
        }
        // Publish atomically; a concurrent start that got there first wins and ours goes.
        if (rename((fs::path(staging) / "data").c_str(), templateDir.c_str()) != 0)
            fs::remove_all(fs::path(staging) / "data", ec);
        fs::remove_all(staging, ec);
    }
    // A failed copy falls back to a full install into a freshly emptied data folder.
    fs::copy(templateDir, data, fs::copy_options::recursive, ec);
    if (ec) {
        fs::remove_all(data, ec);
        installDataDirectory(installDb, serverArgs, data, log);
    }
}
} // namespace

void MariaDbServer::start(const MariaDbOptions& options) {
    if (running())
        throw MariaDbError("MariaDB test server already running on port " + std::to_string(port_));
    // Clears whatever a failed or stopped earlier start left: the root session, the folder and the
    // registry slot.
    stop();
    initClientLibrary();
    installCleanupHandlers();
    options_ = options;

    const std::string mariadbd = findProgram("KORVALO_MARIADBD", {"mariadbd", "mysqld"});
    const std::string installDb =
        findProgram("KORVALO_MARIADB_INSTALL_DB", {"mariadb-install-db", "mysql_install_db"});

    // The Unix socket path must stay below 108 bytes, so keep the folder short.
    fs::path parent = options.parentDirectory;
    if (parent.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is shorter than 60 characters; otherwise /tmp.
        parent = (tmp && *tmp && std::strlen(tmp) < 60) ? tmp : "/tmp";
    }
    std::string pattern = (parent / "korvalo-mariadb-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw MariaDbError("mkdtemp in " + parent.string() + ": " + std::strerror(errno));
    directory_ = pattern;
    // Registered before anything is written into the folder, so the emergency cleanup can remove
    // it from this point on.
    registrySlot_ = registerServer(directory_);

    try {
        const fs::path data = directory_ / "data";
        const fs::path installLog = directory_ / "install.log";
        // Passed both to the install and to the server, so the data files match the server's
        // InnoDB settings.
        const std::vector<std::string> common = {
            "--innodb-buffer-pool-size=" + options.innodbBufferPoolSize,
            "--innodb-log-file-size=" + options.innodbLogFileSize,
        };
        makeDataDirectory(installDb, mariadbd, common, parent, data, installLog);

        for (int attempt = 0;; ++attempt) {
            // A fixed port is used as given. Otherwise each attempt asks for a new free port.
            port_ = options.port != 0 ? options.port : freePort();
            std::vector<std::string> args = {
                mariadbd,
                "--no-defaults",
                "--user=root",
                "--datadir=" + data.string(),
                "--socket=" + (directory_ / "mariadb.sock").string(),
                "--pid-file=" + (directory_ / "mariadb.pid").string(),
                "--log-error=" + (directory_ / "error.log").string(),
                "--tmpdir=" + directory_.string(),
                "--bind-address=127.0.0.1",
                "--port=" + std::to_string(port_),
                "--skip-name-resolve",
                "--skip-log-bin",
                "--loose-skip-feedback",
                // What Debian's packaged configuration sets; --no-defaults would leave latin1.
                "--character-set-server=utf8mb4",
                "--collation-server=utf8mb4_general_ci",
                "--innodb-buffer-pool-load-at-startup=OFF",
                "--innodb-buffer-pool-dump-at-shutdown=OFF",
            };
            args.insert(args.end(), common.begin(), common.end());
            if (!options.durable) {
                args.emplace_back("--innodb-flush-log-at-trx-commit=0");
                args.emplace_back("--innodb-doublewrite=0");
            }
            args.insert(args.end(), options.extraServerArgs.begin(), options.extraServerArgs.end());
            pid_ = spawn(args, directory_ / "server.out");
            // The pid goes into the slot right after spawn, so a signal from here on also stops
            // the new server.
            g_slots[registrySlot_].pid.store(pid_);
            arguments_ = args;

            // Poll until the server accepts a login (root has no password yet).
            const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
            bool exited = false;
            for (;;) {
                int status = 0;
                // A server that has exited ends polling at once instead of waiting for the
                // timeout.
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited = true;
                    break;
                }
                MYSQL* probe = mysql_init(nullptr);
                unsigned timeout = 1;
                // A one-second connect timeout keeps each probe short, so the deadline is checked
                // often.
                mysql_optionsv(probe, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
                bool ok = mysql_real_connect(probe, "127.0.0.1", "root", "", nullptr, port_,
                                             nullptr, 0) != nullptr;
                mysql_close(probe);
                if (ok)
                    break;
                if (std::chrono::steady_clock::now() > deadline)
                    throw MariaDbError("MariaDB test server did not answer within " +
                                       std::to_string(options.startTimeout.count()) + " s:\n" +
                                       tail(errorLog(), 30));
                std::this_thread::sleep_for(20ms);
            }
            if (!exited)
                break;
            pid_ = -1;
            g_slots[registrySlot_].pid.store(0);
            const std::string log = errorLog();
            const bool portTaken = log.find("Address already in use") != std::string::npos ||
                                   log.find("Bind on TCP/IP port") != std::string::npos;
            // Only a port-in-use failure with an automatically chosen port is retried, up to five
            // attempts in all. Other failures throw with the last 30 lines of the error log.
            if (!portTaken || options.port != 0 || attempt >= 4)
                throw MariaDbError("MariaDB test server exited during start-up:\n" + tail(log, 30));
            // The old log is removed so the next attempt's check reads only its own messages.
            fs::remove(directory_ / "error.log");
        }

        // Real authentication from here on: every root account gets the password.
        // The install also makes root@<hostname>, which --skip-name-resolve ignores and ALTER USER
        // refuses; it goes, so that no root account is left without the password.
        MariaDbSession bootstrap(port_, "", ConnectOptions{});
        // Runs as root with an empty password, which only works until the ALTER USER statements
        // below set a password for each remaining root account.
        bootstrap.executeScript(
            "DELETE FROM mysql.global_priv WHERE User = 'root'"
            " AND Host NOT IN ('localhost', '127.0.0.1', '::1');"
            "DELETE FROM mysql.proxies_priv WHERE User = 'root'"
            " AND Host NOT IN ('localhost', '127.0.0.1', '::1');"
            "FLUSH PRIVILEGES");
        for (const auto& row : bootstrap.query("SELECT Host FROM mysql.user WHERE User = 'root'")) {
            // sqlString quotes the host name; the password goes through the connection's escaping.
            bootstrap.execute("ALTER USER 'root'@" + sqlString(row[0].value_or("")) +
                              " IDENTIFIED BY " + bootstrap.quote(options.rootPassword));
        }
        root_ = std::make_unique<MariaDbSession>(port_, options.rootPassword, ConnectOptions{});
    } catch (...) {
        // Any failure stops the server and removes the folder before the error goes on, so a
        // failed start leaves nothing behind.
        stop();
        throw;
    }
}

bool MariaDbServer::running() const {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // 0 means the child is still alive. A reaped pid or any error counts as not running, and pid_
    // is mutable so this const check can clear it.
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    // Reaped (or gone): forget the pid so that stop() cannot signal a reused one.
    if (registrySlot_ >= 0)
        g_slots[registrySlot_].pid.store(0);
    pid_ = -1;
    return false;
}

void MariaDbServer::stop() {
    // The root session is closed first so that it is not left open while the server shuts down.
    root_.reset();
    if (pid_ > 0) {
        // The slot is cleared before waiting, so an emergency cleanup running meanwhile does not
        // signal the same process again.
        if (registrySlot_ >= 0)
            g_slots[registrySlot_].pid.store(0);
        stopAndWait(pid_);
        pid_ = -1;
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
        directory_.clear();
    }
    // Every step is guarded or clears its own state, so calling stop again, or on a server never
    // started, does nothing.
    unregisterServer(registrySlot_);
    registrySlot_ = -1;
    port_ = 0;
}

void MariaDbServer::restart() {
    if (!running())
        throw MariaDbError("MariaDB test server is not running");
    root_.reset();
    g_slots[registrySlot_].pid.store(0);
    stopAndWait(pid_);
    // The same argument list means the same data folder, port and log files. The registry slot and
    // folder stay in place.
    pid_ = spawn(arguments_, directory_ / "server.out");
    g_slots[registrySlot_].pid.store(pid_);
    const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    for (;;) {
        // running() catches a server that exits during its restart, so the loop does not wait out
        // the whole timeout.
        if (!running())
            throw MariaDbError("MariaDB test server exited during its restart:\n" + tail(errorLog(), 30));
        try {
            // The root password is already set, so a successful root login stands in for the probe
            // used in start.
            root_ = std::make_unique<MariaDbSession>(port_, options_.rootPassword, ConnectOptions{});
            return;
        } catch (const MariaDbError&) {
            if (std::chrono::steady_clock::now() > deadline)
                throw MariaDbError("MariaDB test server did not answer within " +
                                   std::to_string(options_.startTimeout.count()) + " s of its restart:\n" +
                                   tail(errorLog(), 30));
            std::this_thread::sleep_for(20ms);
        }
    }
}

std::string MariaDbServer::errorLog() const {
    try {
        // A missing or unreadable log gives an empty string rather than an error.
        return readTextFile(directory_ / "error.log");
    } catch (...) {
        return {};
    }
}

} // namespace korvalo::test
