#include "db/sqlserver/FreeTdsConfig.h"

#include "base/Language.h"
#include "base/Platform.h"
#include "db/EUniError.h"

#include <cerrno>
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

std::string readCaFile(const std::string& caFile) {
    std::ifstream in(platform::PathOf(caFile), std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // A folder opens like a file and fails only at the first read.
    std::error_code ignored;
    const bool folder = std::filesystem::is_directory(platform::PathOf(caFile), ignored);
    if (!in || in.bad() || folder) {
        if (folder) errno = EISDIR;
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
    try {
        folder_ = std::make_unique<platform::PrivateFolder>("korvalo-freetds");
        const std::string ca = platform::JoinPath(folder_->path(), "ca.pem");
        platform::WritePrivateFile(ca, authorities);
        // A Servername carries no address: the section's host gives it, and is also the name the
        // certificate must bear.
        std::string text = "[global]\n[" + host + "]\n";
        text += "\thost = " + host + "\n";
        if (!instance.empty()) text += "\tinstance = " + instance + "\n";
        text += "\tencryption = require\n";
        text += "\tca file = " + ca + "\n";
        text += "\tcheck certificate hostname = yes\n";
        file_ = platform::JoinPath(folder_->path(), "freetds.conf");
        platform::WritePrivateFile(file_, text);
    } catch (const Exception& e) {
        throw EUniError(e.Message());
    }
}

VerifyingFreeTdsConfig::~VerifyingFreeTdsConfig() = default;

FreeTdsConfigScope::FreeTdsConfigScope(const std::string& path) : lock_(loginMutex()) {
    if (path.empty()) return;
    previous_ = platform::Environment("FREETDSCONF");
    platform::SetEnvironment("FREETDSCONF", path);
    changed_ = true;
}

FreeTdsConfigScope::~FreeTdsConfigScope() {
    if (!changed_) return;
    // Emptied rather than removed: FreeTDS takes an empty name as no file, and a variable that
    // stays is overwritten in place by the next login, instead of the environment's array being
    // grown again while other threads may be reading it.
    platform::SetEnvironment("FREETDSCONF", previous_.value_or(""));
}

}  // namespace korvalo
