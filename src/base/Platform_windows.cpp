// The platform seam on Windows: wide-character calls for every path and text the system sees,
// the known folders, access lists, the certificate store, console control events and Winsock.
#include "base/Platform.h"

#include "base/CombiningMarks.h"
#include "base/Exception.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
#include <winnls.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace korvalo::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string systemMessage(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = text ? narrow(text) : "error " + std::to_string(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) message.pop_back();
    return message;
}

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// This process's user, as a SID text ("S-1-5-21-...").
std::wstring currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

// Security attributes that let this user alone in (full access, nothing inherited from above):
// what mode 0600 and 0700 are on Linux. SYSTEM and the Administrators, who may take any file
// anyway, are let in as well, so that a run history written by a task's service account (LOCAL
// SERVICE) can be read by the administrator who looks after it; OthersMayRead counts them as
// nobody else either.
class OwnerOnly {
public:
    OwnerOnly() {
        const std::wstring sid = currentUserSid();
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!sid.empty() && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                                (L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            descriptor_.reset(descriptor);
            attributes_.lpSecurityDescriptor = descriptor;
        }
    }
    SECURITY_ATTRIBUTES* get() { return attributes_.lpSecurityDescriptor ? &attributes_ : nullptr; }

private:
    std::unique_ptr<void, LocalFreer> descriptor_;
    SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Creates the missing folders of path, each for this user alone.
bool makeFolders(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.empty() || std::filesystem::exists(folder, error)) return true;
    if (!makeFolders(folder.parent_path())) return false;
    OwnerOnly security;
    return CreateDirectoryW(folder.c_str(), security.get()) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::string knownFolder(const char* variable) {
    return Environment(variable).value_or(HomeFolder());
}

void startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

bool waitFor(SOCKET socket, bool writing, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    timeval timeout{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    // A refused connect shows as an exception, not as writable.
    const int n = select(0, writing ? nullptr : &ready, writing ? &ready : nullptr, &failed, &timeout);
    return n > 0 && FD_ISSET(socket, &ready);
}

// Requests arrive on a thread the system starts for the console handler; NextStopRequest takes
// them from here.
std::mutex gStopMutex;
std::condition_variable gStopArrived;
std::deque<int> gStops;

void pushStop(int code) {
    {
        std::lock_guard<std::mutex> hold(gStopMutex);
        gStops.push_back(code);
    }
    gStopArrived.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: pushStop(SIGINT); return TRUE;
        case CTRL_BREAK_EVENT: pushStop(SIGTERM); return TRUE;
        default:
            // The console closes, the user logs off or the system shuts down: the process ends when
            // this returns, and five seconds on in any case. A second request a second later cuts
            // the links at once; the watcher then ends the process itself.
            pushStop(SIGTERM);
            Sleep(1000);
            pushStop(SIGTERM);
            Sleep(INFINITE);
            return TRUE;
    }
}

// Characters whose default case folding is not their lower case, among the letters the code pages
// hold and their neighbours: the rest fold as Windows' invariant lower case has them.
constexpr std::pair<char16_t, std::u16string_view> kSpecialFolds[] = {
    {u'\u00DF', u"ss"},                 // ß
    {u'\u1E9E', u"ss"},                 // ẞ
    {u'\u0130', u"i\u0307"},            // İ
    {u'\u00B5', u"\u03BC"},             // µ
    {u'\u017F', u"s"},                  // ſ
    {u'\u0149', u"\u02BCn"},            // ŉ
    {u'\u01F0', u"j\u030C"},            // ǰ
    {u'\u0345', u"\u03B9"},             // combining ypogegrammeni
    {u'\u0390', u"\u03B9\u0308\u0301"}, // ΐ
    {u'\u03B0', u"\u03C5\u0308\u0301"}, // ΰ
    {u'\u03C2', u"\u03C3"},             // ς
    {u'\u03D0', u"\u03B2"},             // ϐ
    {u'\u03D1', u"\u03B8"},             // ϑ
    {u'\u03D5', u"\u03C6"},             // ϕ
    {u'\u03D6', u"\u03C0"},             // ϖ
    {u'\u03F0', u"\u03BA"},             // ϰ
    {u'\u03F1', u"\u03C1"},             // ϱ
    {u'\u03F5', u"\u03B5"},             // ϵ
    {u'\u0587', u"\u0565\u0582"},       // և
    {u'\u1E9B', u"\u1E61"},             // ẛ
};

std::wstring folded(std::u16string_view text) {
    std::wstring expanded;
    for (const char16_t c : text) {
        const auto special = std::find_if(std::begin(kSpecialFolds), std::end(kSpecialFolds),
                                          [c](const auto& entry) { return entry.first == c; });
        if (special != std::end(kSpecialFolds)) expanded.append(special->second.begin(), special->second.end());
        else expanded += static_cast<wchar_t>(c);
    }
    if (expanded.empty()) return expanded;
    const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, expanded.data(), static_cast<int>(expanded.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(size, 0)), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, expanded.data(), static_cast<int>(expanded.size()), out.data(), size,
                  nullptr, nullptr, 0);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment and folders

std::optional<std::string> Environment(std::string_view name) {
    const std::wstring key = wide(name);
    const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size <= 1) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    value.resize(length);
    if (value.empty()) return std::nullopt;
    return narrow(value);
}

void SetEnvironment(std::string_view name, const std::string& value) {
    const std::wstring key = wide(name);
    const std::wstring text = wide(value);
    SetEnvironmentVariableW(key.c_str(), text.c_str());
    // The C runtime keeps a copy of its own, which the libraries built on it read.
    _wputenv_s(key.c_str(), text.c_str());
}

bool DriversSeeEnvironmentChanges() { return false; }

std::string SettingsFolder() { return JoinPath(knownFolder("APPDATA"), "Korvalo"); }

std::string StateFolder() { return JoinPath(knownFolder("LOCALAPPDATA"), "Korvalo"); }

std::string HomeFolder() { return Environment("USERPROFILE").value_or(""); }

std::string ExpandPath(const std::string& path) {
    std::string home = path;
    if (path.rfind("~/", 0) == 0 || path.rfind("~\\", 0) == 0) home = HomeFolder() + path.substr(1);
    const std::wstring text = wide(home);
    const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (size == 0) return home;
    std::wstring expanded(size, L'\0');
    const DWORD length = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), size);
    if (length == 0 || length > size) return home;
    expanded.resize(length - 1);
    return narrow(expanded);
}

std::string DefaultOdbcDriver() { return "SQL Server"; }

std::FILE* OpenFile(const std::string& path, const char* mode) { return _wfopen(wide(path).c_str(), wide(mode).c_str()); }

bool AppendPrivately(const std::string& path, std::string_view text) {
    const std::filesystem::path file = PathOf(path);
    if (file.has_parent_path() && !makeFolders(file.parent_path())) return false;
    OwnerOnly security;
    // Appending writes land at the end as one piece, so lines of runs ending together never mix.
    const HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, security.get(),
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    CloseHandle(handle);
    return ok;
}

PrivateFolder::PrivateFolder(std::string_view prefix) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    const std::string base = length ? narrow(std::wstring_view(temp, length)) : std::string();
    std::random_device random;
    OwnerOnly security;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "-%08x", static_cast<unsigned>(random()));
        const std::string candidate = base + std::string(prefix) + name;
        if (CreateDirectoryW(wide(candidate).c_str(), security.get())) {
            path_ = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw Exception("Cannot make a private folder in " + base + ": " + systemMessage(GetLastError()));
        }
    }
    throw Exception("Cannot make a private folder in " + base);
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(PathOf(path_), ignored);
}

void WritePrivateFile(const std::string& path, std::string_view text) {
    OwnerOnly security;
    const HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw Exception("Cannot write " + path + ": " + systemMessage(GetLastError()));
    DWORD written = 0;
    const bool ok = WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) throw Exception("Cannot write " + path + ": " + systemMessage(error));
}

bool OthersMayRead(const std::string& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, LocalFreer> held(descriptor);
    if (!dacl) return true;  // no list at all: everyone may do anything
    PSID me = nullptr;
    const std::wstring mine = currentUserSid();
    if (!mine.empty()) ConvertStringSidToSidW(mine.c_str(), &me);
    const std::unique_ptr<void, LocalFreer> heldMe(me);
    constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is made inside, not for this file
        const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        if ((ace->Mask & kReading) == 0) continue;
        const PSID who = const_cast<DWORD*>(&ace->SidStart);
        const bool trusted = (owner && EqualSid(who, owner)) || (me && EqualSid(who, me)) ||
                             IsWellKnownSid(who, WinLocalSystemSid) || IsWellKnownSid(who, WinBuiltinAdministratorsSid) ||
                             IsWellKnownSid(who, WinCreatorOwnerSid);
        if (!trusted) return true;
    }
    return false;
}

std::string OwnerOnlyCommand(const std::string& path) {
    wchar_t name[257];
    DWORD size = 257;
    const std::string user = GetUserNameW(name, &size) ? narrow(std::wstring_view(name, size ? size - 1 : 0)) : "%USERNAME%";
    return "icacls \"" + path + "\" /inheritance:r /grant:r \"" + user + ":F\"";
}

std::optional<int> SystemAnsiCodePage() { return static_cast<int>(GetACP()); }

// The console's close, a log-off and a shutdown arrive as SIGTERM too, but only Ctrl-Break is a
// key a person presses.
std::string StopRequestName(int signal) {
    return signal == SIGINT ? "Ctrl-C" : signal == SIGTERM ? "Ctrl-Break" : "a stop request";
}

std::string VariableReference(std::string_view name) { return "%" + std::string(name) + "%"; }

std::string DefaultSettingsFileText() {
    return "%APPDATA%\\Korvalo\\korvalo.ini (" + JoinPath(SettingsFolder(), "korvalo.ini") + ")";
}

std::string ResaveAsUtf8Command(const std::string& path, int codePage) {
    std::string quoted = "'";
    for (const char c : path) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    // WriteAllText writes into the file itself, so that its access list stays.
    return "powershell -NoProfile -Command \"[IO.File]::WriteAllText(" + quoted + ", [IO.File]::ReadAllText(" +
           quoted + ", [Text.Encoding]::GetEncoding(" + std::to_string(codePage) + ")))\"";
}

std::string SystemCaFile() {
    // Written once, into a folder of this user's that goes when the process does.
    static const std::unique_ptr<PrivateFolder> folder = [] {
        try {
            return std::make_unique<PrivateFolder>("korvalo-ca");
        } catch (const Exception&) {
            return std::unique_ptr<PrivateFolder>();
        }
    }();
    static const std::string file = []() -> std::string {
        if (!folder) return {};
        const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
        if (!store) return {};
        std::string pem;
        for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
             cert = CertEnumCertificatesInStore(store, cert)) {
            DWORD size = 0;
            if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &size)) {
                continue;
            }
            std::string text(size, '\0');
            if (CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(), &size)) {
                text.resize(size);
                pem += text;
            }
        }
        CertCloseStore(store, 0);
        const std::string path = JoinPath(folder->path(), "trusted.pem");
        try {
            WritePrivateFile(path, pem);
        } catch (const Exception&) {
            return {};
        }
        return path;
    }();
    return file;
}

// ---------------------------------------------------------------------------------------------
// Unicode data

bool Decompose(char32_t c, std::u32string& out) {
    std::u16string in;
    if (c >= 0x10000) {
        in += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        in += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
        in += static_cast<char16_t>(c);
    }
    wchar_t buffer[32];
    const int length = NormalizeString(NormalizationKD, reinterpret_cast<const wchar_t*>(in.data()), static_cast<int>(in.size()),
                                       buffer, static_cast<int>(std::size(buffer)));
    if (length <= 0) return false;
    const std::wstring_view result(buffer, static_cast<std::size_t>(length));
    if (result == std::wstring_view(reinterpret_cast<const wchar_t*>(in.data()), in.size())) return false;
    out.clear();
    for (std::size_t i = 0; i < result.size(); ++i) {
        const char32_t unit = result[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < result.size()) {
            out += 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(result[++i]) - 0xDC00);
        } else {
            out += unit;
        }
    }
    return true;
}

bool IsNonSpacingMark(char32_t c) { return IsDecompositionMark(c); }

bool EqualFolded(std::u16string_view a, std::u16string_view b) { return folded(a) == folded(b); }

// ---------------------------------------------------------------------------------------------
// Stop requests

void CatchStopRequests() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int NextStopRequest(std::optional<std::chrono::milliseconds> within) {
    std::unique_lock<std::mutex> hold(gStopMutex);
    const auto arrived = [] { return !gStops.empty(); };
    if (within) {
        if (!gStopArrived.wait_for(hold, *within, arrived)) return 0;
    } else {
        gStopArrived.wait(hold, arrived);
    }
    const int code = gStops.front();
    gStops.pop_front();
    return code;
}

void WaitForever() {
    for (;;) Sleep(INFINITE);
}

// ---------------------------------------------------------------------------------------------
// Console

std::vector<std::string> Arguments(int, char**) {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
    LocalFree(arguments);
    return out;
}

void UseUtf8Console() {
    // The console's page outlives the program in the window it ran from: it is put back at exit.
    static const UINT previous = GetConsoleOutputCP();
    if (previous == 0 || previous == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
    std::atexit([] { SetConsoleOutputCP(previous); });
}

void UseParentConsole() {
    // Output already sent to a file or a pipe stays there.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}

bool IsTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

void WriteWithoutWaiting(int fd, std::string_view text) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return;
    // A pipe cannot be written without waiting: the write goes on a thread of its own, which the
    // exit that follows ends if nobody reads.
    auto write = [handle, bytes = std::string(text)] {
        DWORD written = 0;
        WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    };
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        write();
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([write, done] {
        write();
        done->store(true);
    }).detach();
    for (int i = 0; i < 20 && !done->load(); ++i) Sleep(10);
}

// ---------------------------------------------------------------------------------------------
// Sockets

std::optional<SocketCopy> CopySocket(NativeSocket socket, unsigned long long) {
    if (socket == kNoSocket) return std::nullopt;
    startWinsock();
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(static_cast<SOCKET>(socket), GetCurrentProcessId(), &info) != 0) return std::nullopt;
    const SOCKET copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
    if (copy == INVALID_SOCKET) return std::nullopt;
    int type = 0;
    int size = sizeof type;
    if (getsockopt(copy, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) != 0 || type != SOCK_STREAM) {
        closesocket(copy);
        return std::nullopt;
    }
    return SocketCopy{static_cast<NativeSocket>(copy), 0};
}

// A shutdown makes the next recv or send fail, but a select or blocking recv that is already
// waiting keeps waiting (Wine, and Windows for select, which the MySQL library waits in): a
// cancel of the socket's I/O ends that wait. A cancel reaches only a wait that has begun, so it is
// repeated, from a copy of its own, for as long as a library may be between its recv and its
// select; after the shutdown the recv fails before any new wait.
void ShutDownSocket(const SocketCopy& copy) {
    const auto s = static_cast<SOCKET>(copy.socket);
    shutdown(s, SD_BOTH);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    const std::optional<SocketCopy> lingering = CopySocket(copy.socket);
    if (!lingering) return;
    std::thread([socket = lingering->socket] {
        for (int i = 0; i < 20; ++i) {
            Sleep(50);
            CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
        }
        closesocket(static_cast<SOCKET>(socket));
    }).detach();
}

void CloseSocketCopy(const SocketCopy& copy) { closesocket(static_cast<SOCKET>(copy.socket)); }

std::vector<HeldSocket> ConnectedSockets() { return {}; }

std::optional<TcpStream> TcpStream::Connect(const std::string& host, int port, Clock::time_point deadline,
                                            std::string& why) {
    startWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        why = systemMessage(static_cast<DWORD>(rc));
        return std::nullopt;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
    why = "no address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const SOCKET socket = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (socket == INVALID_SOCKET) continue;
        TcpStream stream(static_cast<NativeSocket>(socket));
        u_long nonBlocking = 1;
        ioctlsocket(socket, FIONBIO, &nonBlocking);
        if (connect(socket, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
            why = systemMessage(static_cast<DWORD>(WSAGetLastError()));
            continue;
        }
        if (!waitFor(socket, true, deadline)) {
            int error = 0;
            int length = sizeof error;
            getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            why = error != 0 ? systemMessage(static_cast<DWORD>(error)) : std::string("timed out");
            continue;
        }
        return stream;
    }
    return std::nullopt;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : socket_(other.socket_) { other.socket_ = kNoSocket; }

TcpStream::~TcpStream() {
    if (socket_ != kNoSocket) closesocket(static_cast<SOCKET>(socket_));
}

bool TcpStream::SendAll(std::string_view bytes, Clock::time_point deadline) {
    const auto socket = static_cast<SOCKET>(socket_);
    while (!bytes.empty()) {
        if (!waitFor(socket, true, deadline)) return false;
        const int n = send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t TcpStream::Receive(char* buffer, std::size_t size, Clock::time_point deadline) {
    const auto socket = static_cast<SOCKET>(socket_);
    for (;;) {
        if (!waitFor(socket, false, deadline)) return 0;
        const int n = recv(socket, buffer, static_cast<int>(size), 0);
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return n <= 0 ? 0 : static_cast<std::size_t>(n);
    }
}

}  // namespace korvalo::platform
