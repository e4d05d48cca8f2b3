#include "db/sqlserver/FreeTdsConfig.h"

#include "base/Language.h"
#include "db/EUniError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace korvalo {

namespace {

// What freetds.conf carries as it stands: no blanks (runs of them shrink to one), no ";" or "#"
// (they start a comment), no "[", "]" or "=" (they end a section name or a key).
bool plainFor(std::string_view text, std::string_view extra) {
    if (text.empty() || text.size() > 200) return false;
    for (const char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string privateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && plainFor(tmp, "/._-") ? std::string(tmp) : std::string("/tmp");
    std::string pattern = base + "/korvalo-freetds-XXXXXX";
    // mkdtemp makes the folder 0700.
    if (!::mkdtemp(pattern.data())) {
        throw EUniError("Cannot make a private folder for the FreeTDS configuration in " + base + ": " +
                        std::strerror(errno));
    }
    return pattern;
}

// Writes a file that only this user can read; it must not exist yet.
void writePrivate(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EUniError("Cannot write " + path + ": " + std::strerror(errno));
    bool ok = true;
    while (ok && !text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) text.remove_prefix(static_cast<std::size_t>(n));
    }
    const int error = errno;
    ::close(fd);
    if (!ok) throw EUniError("Cannot write " + path + ": " + std::strerror(error));
}

std::string readCaFile(const std::string& caFile) {
    std::ifstream in(caFile, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // A folder opens like a file and fails only at the first read.
    if (!in || in.bad() || std::filesystem::is_directory(caFile)) {
        if (std::filesystem::is_directory(caFile)) errno = EISDIR;
        const std::string why = std::strerror(errno);
        throw EUniError(Say("SQL Server'ın sertifikasını denetleyecek sertifika dosyası okunamıyor ([sqlserver] tls_ca): " +
                                caFile + " (" + why + ")",
                            "The certificate file to check the SQL Server's certificate with cannot be read "
                            "([sqlserver] tls_ca): " + caFile + " (" + why + ")"));
    }
    return text.str();
}

std::mutex& loginMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

VerifyingFreeTdsConfig::VerifyingFreeTdsConfig(const std::string& host, const std::string& instance,
                                               const std::string& caFile) {
    if (!plainFor(host, ".-_:") || (!instance.empty() && !plainFor(instance, "_$"))) {
        const std::string name = host + (instance.empty() ? "" : "\\" + instance);
        throw EUniError(Say("'" + name + "' SQL Server adı sertifikayla denetlenemiyor: FreeTDS bu denetim için "
                                "yalnızca harf, rakam, '.', '-', '_' ve ':' içeren bir ad alabiliyor",
                            "The SQL Server name '" + name + "' cannot be checked against its certificate: for "
                                "that check FreeTDS takes only names of letters, digits, '.', '-', '_' and ':'"));
    }
    const std::string authorities = readCaFile(caFile);
    dir_ = privateFolder();
    try {
        const std::string ca = dir_ + "/ca.pem";
        writePrivate(ca, authorities);
        // A Servername carries no address: the section's host gives it, and is also the name the
        // certificate must bear.
        std::string text = "[global]\n[" + host + "]\n";
        text += "\thost = " + host + "\n";
        if (!instance.empty()) text += "\tinstance = " + instance + "\n";
        text += "\tencryption = require\n";
        text += "\tca file = " + ca + "\n";
        text += "\tcheck certificate hostname = yes\n";
        file_ = dir_ + "/freetds.conf";
        writePrivate(file_, text);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
}

VerifyingFreeTdsConfig::~VerifyingFreeTdsConfig() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

FreeTdsConfigScope::FreeTdsConfigScope(const std::string& path) : lock_(loginMutex()) {
    if (path.empty()) return;
    if (const char* value = std::getenv("FREETDSCONF")) previous_ = value;
    ::setenv("FREETDSCONF", path.c_str(), 1);
    changed_ = true;
}

FreeTdsConfigScope::~FreeTdsConfigScope() {
    if (!changed_) return;
    // Emptied rather than removed: FreeTDS takes an empty name as no file, and a variable that
    // stays is overwritten in place by the next login, instead of the environment's array being
    // grown again while other threads may be reading it.
    ::setenv("FREETDSCONF", previous_ ? previous_->c_str() : "", 1);
}

}  // namespace korvalo
