#include "base/Settings.h"

#include "base/AnsiString.h"
#include "base/Exception.h"
#include "base/Language.h"
#include "base/Platform.h"
#include "base/StrToInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <system_error>

namespace korvalo {

namespace {

std::string trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) return true;
    }
    return false;
}

}  // namespace

std::string Settings::DefaultPath() {
    if (const auto explicitPath = platform::Environment("KORVALO_SETTINGS")) return *explicitPath;
    return platform::JoinPath(platform::SettingsFolder(), "korvalo.ini");
}

bool Settings::NamedByEnvironment() { return platform::Environment("KORVALO_SETTINGS").has_value(); }

void Settings::RequireFile(const std::string& path) {
    std::error_code error;
    if (std::filesystem::exists(platform::PathOf(path), error)) return;
    const bool missing = !error || error == std::errc::no_such_file_or_directory;
    const std::string why = missing ? std::string(std::strerror(ENOENT)) : error.message();
    throw Exception(Say("Ayarlar dosyası " + path + " okunamıyor: " + (missing ? std::string("böyle bir dosya yok") : why),
                        "Cannot read the settings file " + path + ": " + why));
}

std::string Settings::DefaultRunsLog() { return platform::JoinPath(platform::StateFolder(), "runs.jsonl"); }

std::string PermissionWarning(const Settings& settings) {
    if (!settings.fileHoldsPassword || settings.path.empty() || !platform::OthersMayRead(settings.path)) return {};
    const std::string fix = platform::OwnerOnlyCommand(settings.path);
    return Say("Ayarlar dosyası " + settings.path +
                   " parola içeriyor ve başka kullanıcılar da okuyabiliyor. Yalnızca sizin okuyabilmeniz için: " + fix,
               "The settings file " + settings.path +
                   " holds a password and other users can read it. To make it readable by you alone: " + fix);
}

int ParsePort(const std::string& text) {
    const std::int32_t port = StrToInt(text);
    if (port < 0 || port > 65535) {
        throw EConvertError(Say("'" + text + "' geçerli bir port numarası değil: 0 ile 65535 arasında olmalı",
                                "'" + text + "' is not a valid port number: it must be from 0 to 65535"));
    }
    return port;
}

std::optional<long long> ParseDuration(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;
    const long long n = std::stoll(text.substr(0, digits));
    std::string unit = text.substr(digits);
    while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    if (unit.empty() || unit == "s") return n;
    if (unit == "m") return n * 60;
    if (unit == "h") return n * 3600;
    if (unit == "d") return n * 86400;
    return std::nullopt;
}

Settings Settings::Load(const std::string& path) {
    Settings settings;
    settings.runsLog = DefaultRunsLog();
    std::error_code missing;
    const bool exists = std::filesystem::exists(platform::PathOf(path), missing) || missing;

    if (exists) {
        std::ifstream in(platform::PathOf(path));
        if (!in) {
            throw Exception(Say("Ayarlar dosyası " + path + " okunamıyor: " + std::strerror(errno),
                                "Cannot read the settings file " + path + ": " + std::strerror(errno)));
        }
        settings.path = path;
        std::string section;
        std::string line;
        int lineNo = 0;
        // The window speaks Turkish, the command line English.
        auto failSaying = [&](const std::string& turkish, const std::string& english) {
            throw Exception(Say("Ayarlar dosyası " + path + ", satır " + std::to_string(lineNo) + ": " + turkish,
                                "Settings file " + path + ", line " + std::to_string(lineNo) + ": " + english));
        };
        auto number = [&](const std::string& key, const std::string& value) {
            try {
                return StrToInt(value);
            } catch (const EConvertError&) {
                failSaying(key + " bir sayı değil", key + " is not a number");
            }
            return 0;
        };
        auto choice = [&](const std::string& key, const std::string& value,
                          std::initializer_list<const char*> allowed) {
            if (!oneOf(value, allowed)) {
                std::string list;
                for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
                failSaying(key + " şunlardan biri olmalı: " + list, key + " must be one of " + list);
            }
            return value;
        };
        while (std::getline(in, line)) {
            ++lineNo;
            // Windows editors start a UTF-8 file with a byte-order mark.
            if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
            const std::string text = trimmed(line);
            if (text.empty() || text[0] == ';' || text[0] == '#') continue;
            if (text.front() == '[') {
                if (text.back() != ']') failSaying("bölüm başlığı kapanmamış", "unclosed section header");
                section = trimmed(text.substr(1, text.size() - 2));
                continue;
            }
            const auto eq = text.find('=');
            if (eq == std::string::npos) failSaying("anahtar = değer bekleniyordu", "expected key = value");
            const std::string key = section + "." + trimmed(text.substr(0, eq));
            const std::string value = trimmed(text.substr(eq + 1));
            if (key == "connections.lan_address") {
                settings.lanAddress = value;
            } else if (key == "connections.stall_timeout") {
                settings.stallTimeoutSeconds = number(key, value);
                if (settings.stallTimeoutSeconds < 1) {
                    failSaying("stall_timeout en az 1 saniye olmalı", "stall_timeout must be at least 1 second");
                }
            } else if (key == "sqlserver.server") {
                settings.sqlServer = value;
            } else if (key == "sqlserver.database") {
                settings.sqlDatabase = value;
            } else if (key == "sqlserver.password") {
                settings.sqlServerPassword = value;
                settings.fileHoldsPassword = settings.fileHoldsPassword || !value.empty();
            } else if (key == "sqlserver.odbc_driver") {
                settings.odbcDriver = value;
            } else if (key == "sqlserver.encryption") {
                settings.sqlEncryption = choice(key, value, {"request", "require", "verify"});
            } else if (key == "sqlserver.tls_ca") {
                settings.sqlTlsCa = platform::ExpandPath(value);
            } else if (key == "mysql.server") {
                settings.mysqlServer = value;
            } else if (key == "mysql.database") {
                settings.mysqlDatabase = value;
            } else if (key == "mysql.user") {
                settings.mysqlUser = value;
            } else if (key == "mysql.port") {
                try {
                    settings.mysqlPort = ParsePort(value);
                } catch (const EConvertError&) {
                    failSaying("port 0 ile 65535 arasında bir sayı olmalı", "port must be a number from 0 to 65535");
                }
            } else if (key == "mysql.password") {
                settings.mysqlPassword = value;
                settings.fileHoldsPassword = settings.fileHoldsPassword || !value.empty();
            } else if (key == "mysql.charset") {
                settings.mysqlCharset = value;
            } else if (key == "mysql.tls") {
                settings.mysqlTls = choice(key, value, {"off", "preferred", "required", "verify-ca", "verify-identity"});
            } else if (key == "mysql.tls_ca") {
                settings.mysqlTlsCa = platform::ExpandPath(value);
            } else if (key == "mysql.lock_wait_timeout") {
                settings.lockWaitTimeoutSeconds = number(key, value);
                if (settings.lockWaitTimeoutSeconds < 1) {
                    failSaying("lock_wait_timeout en az 1 saniye olmalı", "lock_wait_timeout must be at least 1 second");
                }
            } else if (key == "text.ansi_code_page") {
                const int page = number(key, value);
                if (!IsSupportedCodePage(page)) {
                    failSaying(value + " kod sayfası desteklenmiyor", "code page " + value + " is not supported");
                }
                settings.ansiCodePage = page;
            } else if (key == "transfer.mode") {
                settings.transferMode = choice(key, value, {"rows", "atomic", "merge"});
                settings.transferModeGiven = true;
            } else if (key == "transfer.merge_removed") {
                settings.mergeRemoved = choice(key, value, {"delete", "keep"});
            } else if (key == "transfer.max_removed_percent") {
                settings.maxRemovedPercent = number(key, value);
                if (settings.maxRemovedPercent < 0 || settings.maxRemovedPercent > 100) {
                    failSaying("max_removed_percent 0 ile 100 arasında bir sayı olmalı",
                               "max_removed_percent must be a number from 0 to 100");
                }
            } else if (key == "transfer.merge_preview") {
                settings.mergePreview = choice(key, value, {"yes", "no"}) == "yes";
            } else if (key == "transfer.full_compare_every") {
                const std::optional<long long> every = ParseDuration(value);
                if (!every) {
                    failSaying("full_compare_every bir süre olmalı (ör. 24h, 90m, 3600)",
                               "full_compare_every must be a duration (such as 24h, 90m, 3600)");
                }
                settings.fullCompareEverySeconds = *every;
            } else if (key == "log.runs") {
                if (value.empty()) failSaying("runs bir dosya yolu istiyor", "runs needs a file path");
                settings.runsLog = platform::ExpandPath(value);
            } else {
                failSaying("bilinmeyen anahtar " + key, "unknown key " + key);
            }
        }
        if (in.bad()) failSaying("okuma hatası", "read error");
    }

    if (const auto p = platform::Environment("KORVALO_SQLSERVER_PASSWORD")) settings.sqlServerPassword = *p;
    if (const auto p = platform::Environment("KORVALO_MYSQL_PASSWORD")) settings.mysqlPassword = *p;
    return settings;
}

}  // namespace korvalo
