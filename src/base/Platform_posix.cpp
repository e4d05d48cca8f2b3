// The platform seam on Linux: POSIX calls, /proc, the XDG folders and ICU.
#include "base/Platform.h"

#include "base/Exception.h"
#include "base/Language.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace korvalo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A set, non-empty variable wins. Otherwise, with HOME=/home/a and XDG_CONFIG_HOME unset, the
// settings folder is /home/a/.config/korvalo.
std::string xdgFolder(const char* variable, const char* fallback) {
    if (const auto xdg = Environment(variable)) return *xdg + "/korvalo";
    return HomeFolder() + "/" + fallback + "/korvalo";
}

// CatchStopRequests and NextStopRequest build the same set, so the signals blocked are exactly the
// ones waited for.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Milliseconds until the deadline, at least 0.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cap of 2^30 ms, about twelve days, keeps the cast to int from overflowing.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Takes the time left afresh on each pass, so a poll cut short by a signal retries without running
// past the deadline. It is true on any reported event, including an error or hang-up, so the
// caller's next call finds that out. It is false on timeout or on a poll failure.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int left = millisecondsUntil(deadline);
        if (left <= 0) return false;
        pollfd pfd{fd, events, 0};
        const int ready = ::poll(&pfd, 1, left);
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment and folders

std::optional<std::string> Environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // An empty value counts as unset.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

void SetEnvironment(std::string_view name, const std::string& value) {
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
}

bool DriversSeeEnvironmentChanges() { return true; }

std::string SettingsFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string StateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string HomeFolder() { return Environment("HOME").value_or(""); }

std::string ExpandPath(const std::string& path) {
    // Only a leading "~/" is expanded; "~" alone or "~name/..." stay as written. substr(1) keeps
    // the slash.
    if (path.rfind("~/", 0) != 0) return path;
    return HomeFolder() + path.substr(1);
}

std::string DefaultOdbcDriver() { return "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"; }

std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

// Mode 0600 applies only when the file is made here; an existing file keeps its own. Only the
// innermost folder is set to 0700, and only when it was missing. A short write counts as failure.
// O_APPEND puts each write at the current end of the file.
bool AppendPrivately(const std::string& path, std::string_view text) {
    std::error_code error;
    const std::filesystem::path file(path);
    if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), error)) {
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) return false;
        ::chmod(file.parent_path().c_str(), 0700);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

PrivateFolder::PrivateFolder(std::string_view prefix) {
    // Only a TMPDIR that any configuration file can name as it stands is taken.
    std::string base = "/tmp";
    // A TMPDIR with a space or any character outside this list falls back to /tmp.
    if (const auto tmp = Environment("TMPDIR");
        tmp && tmp->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
                   std::string::npos) {
        base = *tmp;
    }
    std::string pattern = base + "/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp makes the folder 0700.
    if (!::mkdtemp(pattern.data())) {
        throw Exception("Cannot make a private folder in " + base + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    // Errors are dropped so the destructor does not throw.
    std::filesystem::remove_all(path_, ignored);
}

void WritePrivateFile(const std::string& path, std::string_view text) {
    // O_EXCL makes the call fail when anything already has that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Exception("Cannot write " + path + ": " + std::strerror(errno));
    bool ok = true;
    // Loops over partial writes and retries EINTR; a write of 0 bytes counts as failure.
    while (ok && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) text.remove_prefix(static_cast<std::size_t>(n));
    }
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    if (!ok) throw Exception("Cannot write " + path + ": " + std::strerror(error));
}

bool OthersMayRead(const std::string& path) {
    struct stat info {};
    // Any group or other bit, write or execute included, counts. A file that cannot be stat'ed
    // gives false.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

std::string OwnerOnlyCommand(const std::string& path) { return "chmod 600 " + path; }

std::optional<int> SystemAnsiCodePage() { return std::nullopt; }

std::string StopRequestName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a stop request";
}

std::string VariableReference(std::string_view name) { return "$" + std::string(name); }

std::string DefaultSettingsFileText() { return JoinPath(SettingsFolder(), "korvalo.ini"); }

std::string ResaveAsUtf8Command(const std::string& path, int codePage) {
    // Each quote becomes '\'' (close, escaped quote, reopen), so a'b is written 'a'\''b'.
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The new text goes into the same file, so that its owner and mode stay; meanwhile the copy
    // is this user's alone, since the file may hold passwords.
    return "(umask 077 && iconv -f CP" + std::to_string(codePage) + " -t UTF-8 " + quoted + " > " + quoted +
           ".utf8) && cat " + quoted + ".utf8 > " + quoted + " && rm " + quoted + ".utf8";
}

std::string SystemCaFile() { return "/etc/ssl/certs/ca-certificates.crt"; }

// ---------------------------------------------------------------------------------------------
// Unicode data

bool Decompose(char32_t c, std::u32string& out) {
    // Gives the full NFKD decomposition through ICU. Characters with none return false and leave
    // out as it was. The UTF-16 result is walked in code points, so a surrogate pair becomes one
    // char32_t.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString decomposed;
    if (!nfkd->getDecomposition(static_cast<UChar32>(c), decomposed)) return false;
    out.clear();
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 part = decomposed.char32At(i);
        i += U16_LENGTH(part);
        out += static_cast<char32_t>(part);
    }
    return true;
}

// Only category Mn counts; spacing (Mc) and enclosing (Me) marks do not.
bool IsNonSpacingMark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool EqualFolded(std::u16string_view a, std::u16string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    // Compares by the given lengths, so the views need no terminating NUL; an ICU failure counts
    // as unequal.
    const int32_t order = u_strCaseCompare(reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                                           reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()),
                                           U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) && order == 0;
}

// ---------------------------------------------------------------------------------------------
// Stop requests

void CatchStopRequests() {
    // Taken by sigtimedwait, never by a handler, so that the waiting thread may do what a handler
    // may not.
    const sigset_t set = stopSignals();
    // The mask is per thread and is inherited by threads created later, so threads already running
    // keep taking these signals the default way. This call must come before other threads start.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a reader that has gone away then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

int NextStopRequest(std::optional<std::chrono::milliseconds> within) {
    const sigset_t set = stopSignals();
    if (!within) {
        int signal = 0;
        // Without a limit, waits until one of the two signals arrives, retrying on error.
        while (sigwait(&set, &signal) != 0 || signal == 0) {
        }
        return signal;
    }
    const long long milliseconds = within->count();
    // The limit as a timespec: 1500 ms gives {1, 500000000}.
    timespec left{static_cast<std::time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Returns the signal number. Otherwise it returns -1, with EAGAIN on timeout or EINTR when
        // another signal interrupted.
        const int signal = sigtimedwait(&set, nullptr, &left);
        if (signal > 0) return signal;
        // Interrupted by another signal: wait out what is left.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Time spent is measured on the monotonic clock: with a limit of 1000 ms, an interruption
        // after 300 ms waits again for 700 ms.
        const long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (errno == EAGAIN || spent >= milliseconds) return 0;
        const long long rest = milliseconds - spent;
        left = {static_cast<std::time_t>(rest / 1000), static_cast<long>(rest % 1000) * 1000000};
    }
}

void WaitForever() {
    // pause returns after each handled signal, hence the loop.
    for (;;) ::pause();
}

// ---------------------------------------------------------------------------------------------
// Console

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void UseUtf8Console() {}

void UseParentConsole() {}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

// Picks a path by file type. A socket gets non-blocking sends that raise no SIGPIPE. A regular
// file gets plain writes. Anything else, a pipe or terminal, is reopened through /proc/self/fd as
// its own non-blocking open file description. Any error, EAGAIN on a full pipe included, ends the
// attempt and the rest is dropped.
void WriteWithoutWaiting(int fd, std::string_view text) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) return;
    int target = fd;
    int own = -1;
    if (S_ISSOCK(info.st_mode)) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        // A description of its own: O_NONBLOCK on the shared one would reach whoever else writes
        // to it (the shell, on a terminal).
        own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0) return;
        target = own;
    }
    while (!text.empty()) {
        const ssize_t n = ::write(target, text.data(), text.size());
        if (n <= 0) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (own >= 0) ::close(own);
}

// ---------------------------------------------------------------------------------------------
// Sockets

std::optional<SocketCopy> CopySocket(NativeSocket socket, unsigned long long identity) {
    if (socket == kNoSocket) return std::nullopt;
    // The copy shares the socket's open file description, so it still names the socket after the
    // library closes its own descriptor.
    const int copy = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    struct stat info {};
    // A non-zero identity must match the copy's inode; a mismatch or a non-socket closes the copy
    // again.
    if (::fstat(copy, &info) == 0 && S_ISSOCK(info.st_mode) && (identity == 0 || info.st_ino == identity)) {
        return SocketCopy{static_cast<NativeSocket>(copy), static_cast<unsigned long long>(info.st_ino)};
    }
    ::close(copy);
    return std::nullopt;
}

// shutdown acts on the socket itself, so every descriptor of it sees the end, which close on one
// copy would not do.
void ShutDownSocket(const SocketCopy& copy) { ::shutdown(static_cast<int>(copy.socket), SHUT_RDWR); }

void CloseSocketCopy(const SocketCopy& copy) { ::close(static_cast<int>(copy.socket)); }

// Scans /proc/self/fd. The directory's own descriptor and names that are not numbers, such as "."
// and "..", are skipped. A descriptor counts when it is a stream socket with a peer; getsockopt
// fails on files, which drops them.
std::vector<HeldSocket> ConnectedSockets() {
    std::vector<HeldSocket> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        const int fd = static_cast<int>(number);
        if (*end != '\0' || end == entry->d_name || fd == own) continue;
        int type = 0;
        socklen_t size = sizeof type;
        sockaddr_storage peer {};
        socklen_t peerSize = sizeof peer;
        struct stat info {};
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 && ::fstat(fd, &info) == 0) {
            found.push_back({static_cast<NativeSocket>(fd), static_cast<unsigned long long>(info.st_ino)});
        }
    }
    ::closedir(dir);
    return found;
}

// Tries each resolved address in turn against one shared deadline, so a slow first address uses up
// time the others would get. why keeps the reason of the latest failure.
std::optional<TcpStream> TcpStream::Connect(const std::string& host, int port, Clock::time_point deadline,
                                            std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        why = ::gai_strerror(rc);
        return std::nullopt;
    }
    // The address list is freed on every return.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    why = "no address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Wrapping the descriptor at once closes it on each continue, through the destructor.
        TcpStream stream(static_cast<NativeSocket>(fd));
        // The socket is non-blocking, so a connect under way reports EINPROGRESS and is then
        // waited on for writability.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            why = std::strerror(errno);
            continue;
        }
        if (!waitFor(fd, POLLOUT, deadline)) {
            why = "timed out";
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            why = std::strerror(error);
            continue;
        }
        return stream;
    }
    return std::nullopt;
}

// The source is left holding kNoSocket, so only one object closes the descriptor.
TcpStream::TcpStream(TcpStream&& other) noexcept : socket_(other.socket_) { other.socket_ = kNoSocket; }

TcpStream::~TcpStream() {
    if (socket_ != kNoSocket) ::close(static_cast<int>(socket_));
}

// After poll reports the socket writable, a non-blocking send may still return EAGAIN; it then
// waits again. MSG_NOSIGNAL turns a closed peer into a failure instead of SIGPIPE.
bool TcpStream::SendAll(std::string_view bytes, Clock::time_point deadline) {
    const int fd = static_cast<int>(socket_);
    while (!bytes.empty()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A return of 0 covers a timeout, an error and the peer's orderly close alike.
std::size_t TcpStream::Receive(char* buffer, std::size_t size, Clock::time_point deadline) {
    const int fd = static_cast<int>(socket_);
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) return 0;
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n <= 0 ? 0 : static_cast<std::size_t>(n);
    }
}

}  // namespace korvalo::platform
