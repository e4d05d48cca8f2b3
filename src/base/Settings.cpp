/*
 * Reads the site's INI settings file into a Settings value and builds the warnings shown about
 * that file. Load reads the raw bytes and works out their encoding: UTF-16 with a byte-order mark,
 * UTF-8 with or without one, or else an 8-bit page that savedInPage picks. It converts the text to
 * UTF-8, then walks the lines, keeping the current section and sending each section.key to its
 * field, with [notify] keys handed to readNotifyKey. Every complaint throws through a lambda that
 * adds the file and line. After the file is read, environment variables replace secrets and
 * checkNotify tests the notify keys that depend on one another; EncodingWarning and
 * PermissionWarning later read the fileCodePage and fileHoldsPassword flags Load leaves behind.
 */
#include "base/Settings.h"

#include "base/AnsiString.h"
#include "base/Duration.h"
#include "base/Exception.h"
#include "base/Language.h"
#include "base/Platform.h"
#include "base/StrToInt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <initializer_list>
#include <system_error>

namespace korvalo {

namespace {

std::string trimmed(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    // A line of only spaces, tabs and carriage returns becomes empty, which callers treat as a
    // blank line or an empty value.
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    // end is at or after begin here, so the length is at least one character.
    return s.substr(begin, end - begin + 1);
}

bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) return true;
    }
    return false;
}

// Strictly: no overlong form, no surrogate, nothing above U+10FFFF. Text in an 8-bit page passes
// only where a letter such as Ç or Ü is followed by a sign from 0x80-0xBF (€, «, °), which
// settings hardly hold.
bool isUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // extra is the count of continuation bytes the lead byte announces; 0xC0, 0xC1 and 0xF5
        // and above get -1, because they can only start overlong or out-of-range sequences.
        const int extra = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : (b & 0xF0) == 0xE0 ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
        // Fails when fewer than extra bytes follow, for example a lead byte of 0xE2 with only one
        // byte after it.
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            // Worked example: E2 82 AC gives extra 2, c starts at 2, then (2<<6)|0x02 = 0x82, then
            // (0x82<<6)|0x2C = 0x20AC, which is at least 0x800 and outside the surrogates, so it
            // passes.
            c = (c << 6) | (cont & 0x3F);
        }
        // Two-byte forms need no range test, since 0xC2 as the lowest lead byte already rules out
        // their overlong forms; three- and four-byte forms are checked on the decoded value.
        if ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF))) {
            return false;
        }
        i += 1 + extra;
    }
    return true;
}

// The page that a file which is not UTF-8 was saved in: Notepad's "ANSI" is the system's ANSI code
// page. Linux has none; there the page the file itself names for the point-of-sale text (its key
// and number are plain ASCII in every page) is the best guess, else that key's default.
int savedInPage(std::string_view bytes, bool& fromSystem) {
    fromSystem = false;
    // The system page wins only when it is a real 8-bit page: a system set to UTF-8 cannot be what
    // the file was saved in, because the file failed the UTF-8 test.
    if (const auto system = platform::SystemAnsiCodePage();
        system && *system != kUtf8CodePage && IsSupportedCodePage(*system)) {
        fromSystem = true;
        return *system;
    }
    bool inText = false;
    std::size_t start = 0;
    // Using <= lets the last line be read even without a trailing newline; start then passes the
    // size and the loop ends.
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string line = trimmed(std::string(bytes.substr(start, end - start)));
        start = end + 1;
        if (line.empty()) continue;
        if (line.front() == '[') {
            // Any other section header turns inText off, so only the key inside [text] counts.
            inText = line == "[text]";
        } else if (const auto eq = line.find('='); inText && eq != std::string::npos &&
                                                    trimmed(line.substr(0, eq)) == "ansi_code_page") {
            try {
                const int page = StrToInt(trimmed(line.substr(eq + 1)));
                // The first supported, non-UTF-8 value found is used; a value that is not a number
                // or not supported is skipped, and the scan goes on.
                if (page != kUtf8CodePage && IsSupportedCodePage(page)) return page;
            } catch (const EConvertError&) {
            }
        }
    }
    // With neither a system page nor a usable key in the file, the built-in default of Settings is
    // used.
    return Settings().ansiCodePage;
}

// UTF-16 with a byte-order mark ("Unicode" in Notepad), as UTF-8; a lone surrogate becomes U+FFFD.
std::string fromUtf16(std::string_view bytes, bool bigEndian) {
    WideString wide;
    wide.reserve(bytes.size() / 2);
    // i + 1 < size stops before a trailing odd byte; Load rejects odd sizes before calling this.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        // Worked example: little-endian bytes 41 00 give (0x00<<8)|0x41 = U+0041; big-endian reads
        // the same pair as 0x4100.
        wide += static_cast<char16_t>(bigEndian ? (first << 8 | second) : (second << 8 | first));
    }
    return ToUtf8(wide);
}

using Complaint = std::function<void(const std::string& turkish, const std::string& english)>;

bool startsWithHttps(const std::string& url) {
    std::string scheme = url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return scheme == "https://" && url.size() > 8;
}

// An address that names this machine: only there may mail go in the clear.
bool isThisMachine(const std::string& host) {
    // rfind with position 0 is a prefix test, so any 127.x.y.z address counts as this machine.
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

void readNotifyKey(NotifySettings& n, const std::string& name, const std::string& value, bool& holdsSecret,
                   const Complaint& fail) {
    // The lambda passes the URL through unchanged; with Load's complaint, which throws, a
    // non-https value stops the load instead of being stored.
    auto https = [&](const std::string& url) {
        if (!url.empty() && !startsWithHttps(url)) {
            fail(name + " bir https:// adresi olmalı: bildirimler yalnızca doğrulanmış TLS ile gider",
                 name + " must be an https:// address: notices go only over verified TLS");
        }
        return url;
    };
    if (name == "smtp_server") {
        n.smtpServer = value;
    } else if (name == "smtp_port") {
        try {
            n.smtpPort = ParsePort(value);
        } catch (const EConvertError&) {
            fail("smtp_port 0 ile 65535 arasında bir sayı olmalı", "smtp_port must be a number from 0 to 65535");
        }
    } else if (name == "smtp_security") {
        if (value != "starttls" && value != "tls" && value != "none") {
            fail("smtp_security şunlardan biri olmalı: starttls, tls, none", "smtp_security must be one of starttls, tls, none");
        }
        n.smtpSecurity = value;
    } else if (name == "smtp_user") {
        n.smtpUser = value;
    } else if (name == "smtp_password") {
        n.smtpPassword = value;
        // Sets the flag but never clears it, so a later empty password does not hide an earlier
        // one; PermissionWarning reads the result through fileHoldsPassword.
        holdsSecret = holdsSecret || !value.empty();
    } else if (name == "mail_from") {
        n.mailFrom = value;
    } else if (name == "mail_to") {
        // A repeated mail_to replaces the list instead of adding to it.
        n.mailTo.clear();
        std::size_t begin = 0;
        while (begin <= value.size()) {
            // min turns npos into the end of the value, so the last address is taken as well;
            // begin then goes past the size and the loop ends.
            const std::size_t comma = std::min(value.find(',', begin), value.size());
            // Blank pieces are dropped: "a@x, ,b@y," gives two addresses.
            if (std::string address = trimmed(value.substr(begin, comma - begin)); !address.empty()) {
                n.mailTo.push_back(std::move(address));
            }
            begin = comma + 1;
        }
    } else if (name == "webhook_url") {
        n.webhookUrl = https(value);
    } else if (name == "telegram_bot_token") {
        n.telegramBotToken = value;
        holdsSecret = holdsSecret || !value.empty();
    } else if (name == "telegram_chat_id") {
        n.telegramChatId = value;
    } else if (name == "telegram_api") {
        // An empty value restores the built-in API address instead of turning the sink off.
        n.telegramApi = https(value.empty() ? NotifySettings().telegramApi : value);
        while (n.telegramApi.size() > 8 && n.telegramApi.back() == '/') n.telegramApi.pop_back();
    } else if (name == "ping_url") {
        n.pingUrl = https(value);
        while (n.pingUrl.size() > 8 && n.pingUrl.back() == '/') n.pingUrl.pop_back();
    } else if (name == "remind_every") {
        const auto seconds = ParseDuration(value);
        // Zero or a value ParseDuration rejects is refused, so reminders always have a gap of at
        // least one second.
        if (!seconds || *seconds < 1) {
            fail("remind_every bir süre olmalı, örneğin 24h, 30m ya da 90s",
                 "remind_every must be a span of time such as 24h, 30m or 90s");
        }
        n.remindEverySeconds = *seconds;
    } else if (name == "tls_ca") {
        // As with the other tls_ca keys, the path is expanded when read, so later users get the
        // final path.
        n.tlsCa = platform::ExpandPath(value);
    } else {
        fail("bilinmeyen anahtar notify." + name, "unknown key notify." + name);
    }
}

// Keys that only make sense together, checked once the file and the environment are read.
void checkNotify(const NotifySettings& n, const Complaint& fail) {
    // Mail() means smtp_server is set: a server with no sender or no recipients could send
    // nothing.
    if (n.Mail() && (n.mailFrom.empty() || n.mailTo.empty())) {
        fail("[notify] smtp_server için mail_from ve mail_to da gerekli",
             "[notify] smtp_server needs mail_from and mail_to as well");
    }
    if (!n.Mail() && (!n.mailTo.empty() || !n.smtpUser.empty())) {
        fail("[notify] mail_to ve smtp_user için smtp_server gerekli", "[notify] mail_to and smtp_user need smtp_server");
    }
    // A password would cross the network unencrypted, so plain SMTP is allowed only to the
    // loopback names isThisMachine accepts.
    if (n.Mail() && n.smtpSecurity == "none" && !isThisMachine(n.smtpServer)) {
        fail("[notify] smtp_security = none parolayı ve bildirimleri açık metin olarak gönderir; yalnızca bu "
             "makinedeki bir sunucuya (localhost, 127.0.0.1, ::1) izin verilir. starttls ya da tls kullanın",
             "[notify] smtp_security = none sends the password and the notices in the clear, so it is allowed only "
             "to a server on this machine (localhost, 127.0.0.1, ::1), not to " + n.smtpServer +
                 ". Use starttls or tls");
    }
    // Works as an exclusive or: the check fails when only one of token and chat id is set, after
    // any token from the environment has been applied.
    if (n.Telegram() != !n.telegramChatId.empty()) {
        fail("[notify] telegram_bot_token ve telegram_chat_id birlikte verilmeli",
             "[notify] telegram_bot_token and telegram_chat_id go together");
    }
}

}  // namespace

// Worked example: 1254 gives "Windows-1254".
std::string SettingsEncodingName(int codePage) { return "Windows-" + std::to_string(codePage); }

std::string EncodingWarning(const Settings& settings) {
    // fileCodePage 0 means the file was UTF-8 or UTF-16, and an empty path means no file was read,
    // so neither case gets a warning.
    if (settings.fileCodePage == 0 || settings.path.empty()) return {};
    const std::string page = SettingsEncodingName(settings.fileCodePage);
    const std::string fix = platform::ResaveAsUtf8Command(settings.path, settings.fileCodePage);
    // The reason given depends on where savedInPage found the page, so the user learns why that
    // page was chosen.
    const std::string why = settings.fileCodePageIsSystems
                                ? Say("sistemin ANSI kod sayfası", "the system's ANSI code page")
                                : Say("bu sistemin ANSI kod sayfası olmadığından dosyanın [text] ansi_code_page değeri",
                                      "the file's [text] ansi_code_page, as this system has no ANSI code page");
    return Say("Ayarlar dosyası " + settings.path + " UTF-8 değil; " + page + " (" + why +
                   ") olarak okundu. Türkçe harflerin doğru okunduğundan emin olmak için dosyayı UTF-8 olarak "
                   "kaydedin (Not Defteri: Farklı Kaydet, Kodlama: UTF-8) ya da şu komutla dönüştürün: " + fix,
               "The settings file " + settings.path + " is not UTF-8: it was read as " + page + " (" + why +
                   "). Save it as UTF-8 so that its letters are read as written (Notepad: Save As, Encoding: "
                   "UTF-8), or convert it with: " + fix);
}

std::string Settings::DefaultPath() {
    // The environment variable, when set, overrides the per-user folder entirely, even if it is
    // empty.
    if (const auto explicitPath = platform::Environment("KORVALO_SETTINGS")) return *explicitPath;
    return platform::JoinPath(platform::SettingsFolder(), "korvalo.ini");
}

bool Settings::NamedByEnvironment() { return platform::Environment("KORVALO_SETTINGS").has_value(); }

void Settings::RequireFile(const std::string& path) {
    std::error_code error;
    // The error_code form does not throw, so a permission or I/O problem while checking comes back
    // in error.
    if (std::filesystem::exists(platform::PathOf(path), error)) return;
    // A plain false without an error, or ENOENT, both count as missing; any other error keeps its
    // own message.
    const bool missing = !error || error == std::errc::no_such_file_or_directory;
    const std::string why = missing ? std::string(std::strerror(ENOENT)) : error.message();
    throw Exception(Say("Ayarlar dosyası " + path + " okunamıyor: " + (missing ? std::string("böyle bir dosya yok") : why),
                        "Cannot read the settings file " + path + ": " + why));
}

std::string Settings::DefaultRunsLog() { return platform::JoinPath(platform::StateFolder(), "runs.jsonl"); }

std::string PermissionWarning(const Settings& settings) {
    // A warning needs a password in the file, a real file, and a platform check that others can
    // read it; any one missing gives an empty string.
    if (!settings.fileHoldsPassword || settings.path.empty() || !platform::OthersMayRead(settings.path)) return {};
    const std::string fix = platform::OwnerOnlyCommand(settings.path);
    return Say("Ayarlar dosyası " + settings.path +
                   " parola içeriyor ve başka kullanıcılar da okuyabiliyor. Yalnızca sizin okuyabilmeniz için: " + fix,
               "The settings file " + settings.path +
                   " holds a password and other users can read it. To make it readable by you alone: " + fix);
}

int ParsePort(const std::string& text) {
    // A text that is not a number lets StrToInt's EConvertError pass to the caller; only the range
    // is checked here.
    const std::int32_t port = StrToInt(text);
    if (port < 0 || port > 65535) {
        throw EConvertError(Say("'" + text + "' geçerli bir port numarası değil: 0 ile 65535 arasında olmalı",
                                "'" + text + "' is not a valid port number: it must be from 0 to 65535"));
    }
    return port;
}

Settings Settings::Load(const std::string& path) {
    Settings settings;
    // Set before the file is read, so a log.runs key can replace it.
    settings.runsLog = DefaultRunsLog();
    std::error_code missing;
    // An error while checking existence counts as existing, so the open below fails with the
    // reason instead of silently falling back to the defaults.
    const bool exists = std::filesystem::exists(platform::PathOf(path), missing) || missing;

    if (exists) {
        std::ifstream in(platform::PathOf(path), std::ios::binary);
        if (!in) {
            throw Exception(Say("Ayarlar dosyası " + path + " okunamıyor: " + std::strerror(errno),
                                "Cannot read the settings file " + path + ": " + std::strerror(errno)));
        }
        // Read in binary so the bytes reach the encoding tests unchanged, with byte-order marks
        // and carriage returns kept.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            throw Exception(Say("Ayarlar dosyası " + path + " okunamıyor: okuma hatası",
                                "Cannot read the settings file " + path + ": read error"));
        }
        // path is set only once a file has been read, which is how the warnings tell a file from
        // the built-in defaults.
        settings.path = path;
        // Every way a Windows editor saves text: UTF-8 with or without a byte-order mark, UTF-16
        // with one ("Unicode"), and the system's 8-bit page ("ANSI"), which is told about since
        // its letters depend on the computer that reads the file.
        std::string content;
        if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
            // Each UTF-16 unit is two bytes, so an odd size means the last character was cut off.
            if (bytes.size() % 2 != 0) {
                throw Exception(Say("Ayarlar dosyası " + path + " okunamıyor: UTF-16 metni yarım bir karakterle bitiyor",
                                    "Cannot read the settings file " + path +
                                        ": its UTF-16 text ends halfway through a character"));
            }
            // substr(2) drops the byte-order mark; a first byte of 0xFE selects big-endian.
            content = fromUtf16(std::string_view(bytes).substr(2), bytes[0] == '\xFE');
        } else {
            // The UTF-8 mark is removed before the test, so a marked file is judged by its text
            // alone.
            if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
            if (isUtf8(bytes)) {
                content = std::move(bytes);
            } else {
                // Also sets fileCodePageIsSystems through the reference, which EncodingWarning
                // uses to explain the choice.
                settings.fileCodePage = savedInPage(bytes, settings.fileCodePageIsSystems);
                content = ToUtf8(AnsiToWide(bytes, settings.fileCodePage));
            }
        }
        std::istringstream lines(content);
        std::string section;
        std::string line;
        // Counts from 1 for messages; lines skipped as blank or comments are still counted.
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
                // Builds the allowed list for the message: {"yes", "no"} gives "yes, no".
                for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
                failSaying(key + " şunlardan biri olmalı: " + list, key + " must be one of " + list);
            }
            return value;
        };
        while (std::getline(lines, line)) {
            ++lineNo;
            const std::string text = trimmed(line);
            // Lines starting with ';' or '#' are comments, but only when that is the first
            // character after trimming.
            if (text.empty() || text[0] == ';' || text[0] == '#') continue;
            if (text.front() == '[') {
                if (text.back() != ']') failSaying("bölüm başlığı kapanmamış", "unclosed section header");
                // Keys before any header get an empty section, so "x = 1" becomes ".x" and ends as
                // an unknown key.
                section = trimmed(text.substr(1, text.size() - 2));
                continue;
            }
            const auto eq = text.find('=');
            if (eq == std::string::npos) failSaying("anahtar = değer bekleniyordu", "expected key = value");
            // Keys are matched as section.key; a repeated key simply overwrites the earlier value.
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
                // Marks that the file named a mode, so korvalo-transfer can tell "rows" given on
                // purpose from the default.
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
            } else if (section == "notify") {
                readNotifyKey(settings.notify, key.substr(section.size() + 1), value, settings.fileHoldsPassword, failSaying);
            } else if (key == "transfer.full_compare_every") {
                const std::optional<std::int64_t> every = ParseDuration(value);
                if (!every) {
                    failSaying("full_compare_every bir süre olmalı (ör. 24h, 90m, 3600)",
                               "full_compare_every must be a duration (such as 24h, 90m, 3600)");
                }
                // Any span ParseDuration accepts is stored; unlike remind_every, no lower bound is
                // checked.
                settings.fullCompareEverySeconds = *every;
            } else if (key == "log.runs") {
                if (value.empty()) failSaying("runs bir dosya yolu istiyor", "runs needs a file path");
                settings.runsLog = platform::ExpandPath(value);
            } else {
                failSaying("bilinmeyen anahtar " + key, "unknown key " + key);
            }
        }
    }

    // Applied after the file, so a set variable always replaces the file's password, even with an
    // empty one.
    if (const auto p = platform::Environment("KORVALO_SQLSERVER_PASSWORD")) settings.sqlServerPassword = *p;
    if (const auto p = platform::Environment("KORVALO_MYSQL_PASSWORD")) settings.mysqlPassword = *p;
    // A secret in the environment serves the file's sink; without one it is not used.
    NotifySettings& n = settings.notify;
    // The SMTP password from the environment is used only when the file names an SMTP server; the
    // token needs a chat id in the same way, as the comment above says.
    if (const auto p = platform::Environment("KORVALO_SMTP_PASSWORD"); p && n.Mail()) n.smtpPassword = *p;
    if (const auto p = platform::Environment("KORVALO_TELEGRAM_BOT_TOKEN"); p && !n.telegramChatId.empty()) {
        n.telegramBotToken = *p;
    }
    // These checks span the whole file, so their messages name the file but no line.
    checkNotify(settings.notify, [&](const std::string& turkish, const std::string& english) {
        throw Exception(Say("Ayarlar dosyası " + path + ": " + turkish, "Settings file " + path + ": " + english));
    });
    return settings;
}

}  // namespace korvalo
