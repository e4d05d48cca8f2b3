#pragma once

#include "base/Platform.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalo {

// What a site configures: one INI file that the programs read at start-up and never write. Every
// key, with its default, is documented in README.md and packaging/korvalo.ini.
//
//   [connections] lan_address, stall_timeout
//   [sqlserver]   server, database, password, odbc_driver, encryption, tls_ca
//   [mysql]       server, database, user, port, password, charset, tls, tls_ca, lock_wait_timeout
//   [text]        ansi_code_page
//   [transfer]    mode, merge_removed, max_removed_percent, merge_preview, full_compare_every
//   [log]         runs
//   [notify]      smtp_server, smtp_port, smtp_security, smtp_user, smtp_password, mail_from,
//                 mail_to, webhook_url, telegram_bot_token, telegram_chat_id, telegram_api,
//                 ping_url, remind_every, tls_ca
//
// KORVALO_SQLSERVER_PASSWORD, KORVALO_MYSQL_PASSWORD, KORVALO_SMTP_PASSWORD and
// KORVALO_TELEGRAM_BOT_TOKEN, when set, take the place of the file's secrets, so that a scheduler
// can keep them out of the file.

// Where korvalo-transfer tells someone that its runs fail, and again when they work. Nothing set:
// no notices and no pings.
struct NotifySettings {
    std::string smtpServer;
    int smtpPort = 0;                       // 0: 587 for starttls, 465 for tls, 25 for none
    std::string smtpSecurity = "starttls";  // starttls | tls | none (none: only to this machine)
    std::string smtpUser;
    std::string smtpPassword;               // never shown, logged or sent
    std::string mailFrom;
    std::vector<std::string> mailTo;
    std::string webhookUrl;                 // https only
    std::string telegramBotToken;           // a secret, like a password
    std::string telegramChatId;
    std::string telegramApi = "https://api.telegram.org";
    std::string pingUrl;                    // https only: <url>/start, <url>, <url>/fail
    std::int64_t remindEverySeconds = 24 * 3600;
    std::string tlsCa;                      // empty: the system's trusted certificates

    bool Mail() const { return !smtpServer.empty(); }
    bool Webhook() const { return !webhookUrl.empty(); }
    bool Telegram() const { return !telegramBotToken.empty(); }
    bool Ping() const { return !pingUrl.empty(); }
    // Some place takes notices (the ping is not one: it goes with every run).
    bool Notices() const { return Mail() || Webhook() || Telegram(); }
};

struct Settings {
    std::string lanAddress = "127.0.0.1";
    // The longest either link may carry nothing while an answer is awaited; then it counts as lost.
    int stallTimeoutSeconds = 60;

    std::string sqlServer;                  // empty: lan_address
    std::string sqlDatabase = "dorvika2008";
    std::string sqlServerPassword;          // never shown or logged
    std::string odbcDriver = platform::DefaultOdbcDriver();
    std::string sqlEncryption = "request";  // request | require | verify
    std::string sqlTlsCa;                   // empty: the system's trusted certificates

    std::string mysqlServer = "127.0.0.1";
    std::string mysqlDatabase = "velkandb";
    std::string mysqlUser = "root";
    int mysqlPort = 3307;
    std::string mysqlPassword;              // no built-in password
    std::string mysqlCharset;               // empty: the ANSI page's MySQL name
    std::string mysqlTls = "preferred";     // off | preferred | required | verify-ca | verify-identity
    std::string mysqlTlsCa;                 // empty: the system's trusted certificates
    int lockWaitTimeoutSeconds = 30;

    int ansiCodePage = 1254;
    std::string transferMode = "rows";      // rows | atomic | merge
    // The file names a mode. korvalo-transfer follows it; without it, korvalo-transfer merges,
    // while the window keeps transferMode's default.
    bool transferModeGiven = false;
    std::string mergeRemoved = "delete";    // delete | keep: codes gone from the source, in a merge
    int maxRemovedPercent = 10;             // 0-100: the share of a table a merge may remove
    bool mergePreview = true;               // the window shows a merge's plan before writing it
    // How often a merge compares the whole table rather than only the segments that changed.
    long long fullCompareEverySeconds = 24 * 3600;
    std::string runsLog;                    // the run history; set to its default by Load
    NotifySettings notify;

    // The file these settings came from; empty for the built-in defaults.
    std::string path;
    // The file was not UTF-8 and was read in this 8-bit page (0: it was UTF-8 or UTF-16): the
    // system's ANSI code page, or on Linux, which has none, the file's own [text] ansi_code_page
    // (else 1254).
    int fileCodePage = 0;
    bool fileCodePageIsSystems = false;
    // The file names a password (group- or world-readable files are warned about).
    bool fileHoldsPassword = false;

    // The SQL Server address the window's box and the connection start with.
    const std::string& SqlServerAddress() const { return sqlServer.empty() ? lanAddress : sqlServer; }

    // $KORVALO_SETTINGS when set, else ~/.config/korvalo/korvalo.ini (XDG_CONFIG_HOME honoured);
    // on Windows %APPDATA%\Korvalo\korvalo.ini.
    static std::string DefaultPath();
    // ~/.local/state/korvalo/runs.jsonl (XDG_STATE_HOME honoured); on Windows
    // %LOCALAPPDATA%\Korvalo\runs.jsonl.
    static std::string DefaultRunsLog();

    // KORVALO_SETTINGS is set: the file was named on purpose.
    static bool NamedByEnvironment();
    // A file named on purpose must exist: a typo must not send a run to the built-in defaults'
    // server. Throws Exception naming the file when it cannot be found.
    static void RequireFile(const std::string& path);

    // A missing file gives the defaults. An unreadable or malformed one throws Exception with a
    // message naming the file and the line; secrets never appear in it. The file is UTF-8, with or
    // without a byte-order mark, or UTF-16 with one; any other is read in an 8-bit page
    // (fileCodePage), which EncodingWarning tells.
    static Settings Load(const std::string& path);
};

// When the settings file holds a password and others may read it (platform::OthersMayRead says what
// is checked): a warning that names the file and the command that fixes it. Empty otherwise.
std::string PermissionWarning(const Settings& settings);

// When the file was not UTF-8: a warning that names the code page it was read in and how to save
// it as UTF-8. Empty otherwise.
std::string EncodingWarning(const Settings& settings);
// "Windows-1254": a code page as the warning names it.
std::string SettingsEncodingName(int codePage);

// A TCP port as typed by a person: 0 to 65535, 0 meaning the client's default. EConvertError
// otherwise, with a message that says so.
int ParsePort(const std::string& text);


}  // namespace korvalo
