#pragma once

// What differs between Linux and Windows, in one place: Platform_posix.cpp and
// Platform_windows.cpp implement it, and the build takes one of them. Everything above uses these
// calls and never asks which system it runs on. Paths and texts are UTF-8 throughout; on Windows
// they reach the system through its wide-character calls, so a folder named Gülşen works.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo::platform {

// ---------------------------------------------------------------------------------------------
// Environment and folders

// A variable of the process's environment, in UTF-8; nullopt when unset or empty.
std::optional<std::string> Environment(std::string_view name);
// For the rest of the process and the libraries in it.
void SetEnvironment(std::string_view name, const std::string& value);
// Whether a driver that a driver manager loads reads the environment as SetEnvironment leaves it.
// Linux: one environment for the whole process. Windows: no, since each C runtime keeps a copy of
// its own, taken at start-up (and under Wine the host's driver reads the host's environment).
bool DriversSeeEnvironmentChanges();

// Linux: $XDG_CONFIG_HOME/korvalo (~/.config/korvalo). Windows: %APPDATA%\Korvalo.
std::string SettingsFolder();
// Linux: $XDG_STATE_HOME/korvalo (~/.local/state/korvalo). Windows: %LOCALAPPDATA%\Korvalo.
std::string StateFolder();
// $HOME; Windows: %USERPROFILE%. What "~" in a settings file stands for.
std::string HomeFolder();
// A path as a person writes it in the settings file: ~/ stands for the home folder; on Windows
// also ~\ and %VARIABLE% (%LOCALAPPDATA%, %ProgramData%), as Windows' own settings write them.
std::string ExpandPath(const std::string& path);
// The ODBC driver a login uses when the settings name none: Debian's FreeTDS library; on Windows
// "SQL Server", the driver every Windows has.
std::string DefaultOdbcDriver();
// folder and name joined by the system's separator.
std::string JoinPath(const std::string& folder, std::string_view name);

// A UTF-8 path for the standard library's file calls, and back (the same on every system).
std::filesystem::path PathOf(std::string_view utf8);
std::string Utf8Of(const std::filesystem::path& path);

// fopen with a UTF-8 path.
std::FILE* OpenFile(const std::string& path, const char* mode);
// The file's size; nullopt when it cannot be read.
std::optional<std::uintmax_t> FileSize(const std::string& path);
// Appends text with one write, creating the file and its folders so that only this user can read
// them. False when that fails.
bool AppendPrivately(const std::string& path, std::string_view text);

// A fresh folder only this user can enter, under the temporary folder; removed with the object.
class PrivateFolder {
public:
    // Throws Exception naming the place when it cannot be made.
    explicit PrivateFolder(std::string_view prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
// Writes a file that must not exist yet, readable by this user alone. Throws Exception.
void WritePrivateFile(const std::string& path, std::string_view text);

// What a settings file's permissions let others do, for the warning when it holds a password.
// Linux: its mode gives its group or others any access. Windows: its access list lets someone read
// it who is not this user, the file's owner, SYSTEM or the Administrators group (a missing list
// lets everyone).
bool OthersMayRead(const std::string& path);
// The command that makes the file this user's alone.
std::string OwnerOnlyCommand(const std::string& path);
// The system's ANSI code page, in which Windows editors save "ANSI" text (GetACP); nullopt on
// Linux, which has none.
std::optional<int> SystemAnsiCodePage();
// A command that rewrites the file, saved in the given 8-bit page, as UTF-8 in place, keeping who
// may read it.
std::string ResaveAsUtf8Command(const std::string& path, int codePage);

// One PEM file with the certificate authorities the system trusts: Debian's bundle; on Windows the
// certificates of the Trusted Root Certification Authorities store, written out once per process.
std::string SystemCaFile();

// ---------------------------------------------------------------------------------------------
// Unicode data (ICU on Linux, Windows' own tables there)

// The full compatibility decomposition (NFKD) of one character; false when it has none.
bool Decompose(char32_t c, std::u32string& out);
// A combining mark that takes no space of its own (general category Mn), among the parts of
// decompositions (CombiningMarks.h).
bool IsNonSpacingMark(char32_t c);
// Equal under Unicode's default case folding (ß = ss, Σ = ς = σ; İ is not i).
bool EqualFolded(std::u16string_view a, std::u16string_view b);

// ---------------------------------------------------------------------------------------------
// Stop requests: SIGINT and SIGTERM; on Windows Ctrl-C (as SIGINT), Ctrl-Break and the console's
// closing, the user's logging off or the system's shutting down (as SIGTERM).

// Makes them wait for NextStopRequest instead of ending the process, in every thread started
// after this call. Also keeps a reader that goes away from ending the process (SIGPIPE).
void CatchStopRequests();
// The next request, as SIGINT or SIGTERM, within the time given (nullopt: no limit); 0 when none
// came. A console closing on Windows, which ends the process five seconds later whatever it does,
// arrives as two requests a second apart, so that the links are cut and the record written in time.
int NextStopRequest(std::optional<std::chrono::milliseconds> within);
// Never returns; for a thread that must leave the rest to another.
[[noreturn]] void WaitForever();

// ---------------------------------------------------------------------------------------------
// Console

// The program's arguments in UTF-8 (Windows hands main() its own code page).
std::vector<std::string> Arguments(int argc, char** argv);
// Output in UTF-8 reads as such on the console.
void UseUtf8Console();
// The words of this system's console, for help and messages: a stop request by its key
// (SIGINT: Ctrl-C, SIGTERM: Ctrl-Break on Windows) or signal name; an environment variable as a
// command line writes it ($NAME, %NAME%); the default settings file as a person finds it
// (%APPDATA%\Korvalo\korvalo.ini on Windows, with the path it stands for).
std::string StopRequestName(int signal);
std::string VariableReference(std::string_view name);
std::string DefaultSettingsFileText();
// A windowed program's answers to --help and --version go to the console it was started from.
// Windows starts a GUI program without one, so it borrows its parent's when its output goes
// nowhere else; Linux: nothing to do.
void UseParentConsole();
bool IsTerminal(std::FILE* stream);
// Writes what the stream takes at once and gives up on the rest, without stdio: a full pipe that
// nobody reads, or a stream whose lock a blocked thread holds, must not keep the process from
// exiting.
void WriteWithoutWaiting(int fd, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Sockets

// A socket as the system names it (a descriptor; a SOCKET on Windows).
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};

// A socket that this process holds, as another descriptor of its own: the library that opened it
// may close its descriptor at any time, and the number may then name another file, but the copy
// is still that socket.
struct SocketCopy {
    NativeSocket socket = kNoSocket;
    unsigned long long identity = 0;  // the file behind it (Linux: its inode); 0 where unknown
};
// A copy of socket, when it is a stream socket and (identity not 0) still the file identity
// names; nullopt otherwise.
std::optional<SocketCopy> CopySocket(NativeSocket socket, unsigned long long identity = 0);
// Ends the connection behind a copy for every descriptor of it: a blocked read returns at once.
void ShutDownSocket(const SocketCopy& copy);
void CloseSocketCopy(const SocketCopy& copy);

// The connected stream sockets this process holds now, for a library that does not tell its
// socket: the one it opened is found by comparing these before and after. Windows offers no such
// list; there it is empty.
struct HeldSocket {
    NativeSocket socket;
    unsigned long long identity;
    bool operator==(const HeldSocket&) const = default;
};
std::vector<HeldSocket> ConnectedSockets();

// A TCP connection with a deadline on every wait, for a short exchange of our own.
class TcpStream {
public:
    // Connects to host:port before the deadline; nullopt, with why, when it cannot.
    static std::optional<TcpStream> Connect(const std::string& host, int port,
                                            std::chrono::steady_clock::time_point deadline, std::string& why);
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&&) = delete;
    ~TcpStream();

    // False when the link fails or the deadline passes first.
    bool SendAll(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // Some bytes, at most size; 0 when the link fails, ends or the deadline passes first.
    std::size_t Receive(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline);

private:
    explicit TcpStream(NativeSocket socket) : socket_(socket) {}
    NativeSocket socket_;
};

}  // namespace korvalo::platform
