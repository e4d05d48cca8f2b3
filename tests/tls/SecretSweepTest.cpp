// One sweep for passwords in everything Korvalo writes. Every failure path that can be reached is
// run with distinctive passwords: through the real korvalo-transfer executable (its standard output
// and error, its JSON, its run history and every other file it leaves under a private HOME and
// TMPDIR) and through the window's classes (every box, pane and label, the run history, and what
// the process prints meanwhile).
#include "app/Application.h"
#include "app/StartUp.h"
#include "base/AnsiString.h"
#include "base/Settings.h"
#include "tds/TdsTestServer.h"
#include "tls/PrivateOdbcConfig.h"
#include "tls/TlsServers.h"
#include "ui/ModalBoxCatcher.h"
#include "ui/Unit1.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// The test process's own environment, copied entry by entry into each korvalo-transfer child.
extern char** environ;

namespace korvalo {
namespace {

namespace fs = std::filesystem;
using test::MariaDbServer;
using test::TlsServers;

// Every password of the sweep ends in kMark, so that a piece of one is found as well as the whole.
constexpr const char* kMark = "7f3a91";
constexpr const char* kSqlPassword = "Pw-Sweep-Sql-7f3a91";
constexpr const char* kMySqlPassword = "Pw-Sweep-My-7f3a91";
constexpr const char* kWrongPassword = "Pw-Sweep-Bad-7f3a91";
constexpr const char* kSmtpPassword = "Pw-Sweep-Smtp-7f3a91";
constexpr const char* kBotToken = "42:Tok-Sweep-7f3a91";
constexpr const char* kMySqlUser = "sweep";
constexpr const char* kSourceDatabase = "dorvika2008";  // without tables: a run that logged in fails

// Reads a file's bytes unchanged. A path that cannot be opened yields an empty string, which
// leakIn treats as holding no password.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where in a text a password or a piece of one shows; empty when it shows nowhere.
std::string leakIn(const std::string& text) {
    // The whole passwords are searched first, then kMark, then the ODBC connection-string key
    // PWD=. The first hit in that order is reported, so a full password is named before its shared
    // tail.
    for (const char* secret : {kSqlPassword, kMySqlPassword, kWrongPassword, kSmtpPassword, kBotToken, kMark, "PWD="}) {
        if (const auto at = text.find(secret); at != std::string::npos) {
            // The excerpt starts up to 60 characters before the hit and is up to 160 long. For
            // example, a hit at 100 shows 40 to 199; a hit at 20 starts at 0. substr stops at the
            // end of the text.
            const auto from = at < 60 ? 0 : at - 60;
            return "'" + std::string(secret) + "' in: ..." + text.substr(from, 160) + "...";
        }
    }
    return {};
}

// The servers of the sweep: the TDS test server with the point-of-sale login (a database without
// tables), and on every MariaDB of the TLS tests an account with the sweep's password and a
// database "sweep" with the shop's tables.
class SecretSweep : public ::testing::Test {
protected:
    // Runs once for the suite. The private ODBC configuration comes first, so every later FreeTDS
    // login in the process reads it. The TDS server gets the point-of-sale database with no tables
    // and the login sa with kSqlPassword.
    static void SetUpTestSuite() {
        SetAnsiCodePage(1254);
        odbc_ = new test::PrivateOdbcConfig;
        tds::Fixture fixture;
        fixture.addDatabase(kSourceDatabase);
        source_ = new tds::TdsTestServer(std::move(fixture), "sa", kSqlPassword);
        source_->start();
        TlsServers& servers = TlsServers::Get();
        // The same account and database go on all four MariaDB servers, so each TLS case can log
        // in with the sweep's user and fail only where it means to.
        for (MariaDbServer* server : {&servers.plain(), &servers.trusted(), &servers.otherName(), &servers.expired()}) {
            // Both host forms of the account are dropped before createUser, so a rerun against the
            // same servers starts from one known account.
            server->execute(std::string("DROP USER IF EXISTS '") + kMySqlUser + "'@'%', '" + kMySqlUser + "'@'localhost'");
            server->createUser(kMySqlUser, kMySqlPassword);
            server->execute("CREATE DATABASE IF NOT EXISTS sweep");
        }
        // The shop's tables, so that a run that logged in fails at its source.
        for (MariaDbServer* server : {&servers.plain(), &servers.trusted()}) {
            // Only the two servers a run can fully reach get the shop's tables. They are dropped
            // first so the reference script always builds them from nothing.
            server->executeScript("DROP TABLE IF EXISTS urunler, cari_kart", "sweep");
            server->executeScript(test::referenceTargetsSql(), "sweep");
        }
    }
    // Deletes in the reverse order of creation: the TDS server first, then the ODBC configuration
    // it was reached through.
    static void TearDownTestSuite() {
        delete source_;
        delete odbc_;
    }

    // One scratch root per test, named by process id. runTransfer and the window test put all
    // their files under it.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("korvalo-sweep-" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Settings that reach both servers with the right passwords; a case changes what it tests.
    static Settings settings(MariaDbServer& mysql) {
        Settings s;
        s.lanAddress = "127.0.0.1";
        s.sqlServer = "127.0.0.1," + std::to_string(source_->port());
        s.sqlDatabase = kSourceDatabase;
        s.sqlServerPassword = kSqlPassword;
        s.odbcDriver = test::kTdsDriverPath;
        s.mysqlServer = "127.0.0.1";
        s.mysqlPort = mysql.port();
        s.mysqlUser = kMySqlUser;
        s.mysqlDatabase = "sweep";
        s.mysqlPassword = kMySqlPassword;
        return s;
    }

    // Builds the settings file's text. A password line is written only when the password is
    // non-empty, so a case that clears a password leaves it to the environment. tls_ca likewise
    // appears only when set.
    static std::string ini(const Settings& s) {
        std::string text = "[sqlserver]\nserver = " + s.sqlServer + "\ndatabase = " + s.sqlDatabase +
                           "\nodbc_driver = " + s.odbcDriver + "\nencryption = " + s.sqlEncryption + "\n";
        // The [mysql] section comes last and ends with its password line, so text a case appends
        // after ini() falls into [mysql], after the password.
        if (!s.sqlServerPassword.empty()) text += "password = " + s.sqlServerPassword + "\n";
        text += "[mysql]\nserver = " + s.mysqlServer + "\nport = " + std::to_string(s.mysqlPort) + "\nuser = " +
                s.mysqlUser + "\ndatabase = " + s.mysqlDatabase + "\ntls = " + s.mysqlTls + "\n";
        if (!s.mysqlTlsCa.empty()) text += "tls_ca = " + s.mysqlTlsCa + "\n";
        if (!s.mysqlPassword.empty()) text += "password = " + s.mysqlPassword + "\n";
        return text;
    }

    // foreignCa is a CA that did not sign the servers' certificates. rightCa is the one that did,
    // so a failure with it comes from the name or the date instead.
    static std::string foreignCa() { return TlsServers::Get().certificates().foreignCa().string(); }
    static std::string rightCa() { return TlsServers::Get().certificates().ca().string(); }

    static tds::TdsTestServer* source_;
    static test::PrivateOdbcConfig* odbc_;
    fs::path root_;
};

tds::TdsTestServer* SecretSweep::source_ = nullptr;
test::PrivateOdbcConfig* SecretSweep::odbc_ = nullptr;

// ---------------------------------------------------------------------------------------------
// korvalo-transfer

struct CliCase {
    const char* name;
    // Written outside HOME and TMPDIR, so the sweep of leftover files never sees the settings
    // file, whose passwords are meant to be there.
    std::string settingsFile;               // the file's text, kept outside HOME
    mode_t settingsMode;
    std::vector<std::string> arguments;     // after the command
    std::vector<std::string> environment;   // NAME=value, on top of the sweep's own
    // The child's exit status the case expects. In this table, 4 is a failed login or link, 2 is
    // bad settings or arguments, and 1 is a run that failed after both logins.
    int exitCode;
    const char* says;                       // a part of standard error that shows the path was taken
};

struct CliRun {
    // Stays -1 when the child could not be started.
    int exitCode = -1;
    std::string out, err;
    std::map<fs::path, std::string> files;  // everything left under HOME and TMPDIR
};

// Writes the case's settings file with its mode, starts korvalo-transfer with a private HOME and
// TMPDIR and with standard output and error sent to files, waits for it, and then gathers every
// file it left. All three folders are deleted before returning, so each case starts empty.
CliRun runTransfer(const fs::path& root, const CliCase& c) {
    const fs::path home = root / "home";
    const fs::path tmp = root / "tmp";
    const fs::path outside = root / "outside";
    for (const fs::path& d : {home, tmp, outside}) fs::create_directories(d);
    const fs::path settingsPath = outside / "korvalo.ini";
    std::ofstream(settingsPath) << c.settingsFile;
    // replace sets exactly the case's mode, whatever the umask gave the new file. 0644 is what
    // makes the program warn.
    fs::permissions(settingsPath, static_cast<fs::perms>(c.settingsMode), fs::perm_options::replace);

    // The JSON summary goes under the private HOME so that it is swept with the other leftover
    // files.
    std::vector<std::string> args = {KORVALO_TRANSFER_EXE, "products-2008", "--settings", settingsPath.string(),
                                     "--json", (home / "summary.json").string()};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> env;
    // The child inherits the environment except KORVALO_, XDG_, HOME and TMPDIR entries. Its
    // passwords then come only from the case, and XDG_ variables cannot send its state files away
    // from the private HOME.
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("KORVALO_", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
            entry.rfind("TMPDIR=", 0) == 0) {
            continue;
        }
        env.emplace_back(entry);
    }
    // The run history and anything else the program keeps lands under the private HOME.
    env.push_back("HOME=" + home.string());
    env.push_back("TMPDIR=" + tmp.string());
    // The case's own NAME=value entries go last. Nothing from the parent with the KORVALO_ prefix
    // remains to clash with them.
    env.insert(env.end(), c.environment.begin(), c.environment.end());
    std::vector<char*> argv, envp;
    // The char pointers point into args and env, which are not changed again until the child has
    // started.
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const fs::path outPath = outside / "stdout";
    const fs::path errPath = outside / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so the child reads end of file at once instead of the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and does not search PATH. It returns 0 on success and an
    // error number otherwise.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    CliRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its status. A child killed by a signal gives 1000 plus the signal
    // number, for example 1009 for signal 9, which matches no expected code.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    // Every regular file under HOME and TMPDIR, at any depth, is kept by its full path. The
    // outside folder, holding the settings file, stdout and stderr, is not.
    for (const fs::path& folder : {home, tmp}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) run.files[entry.path()] = readFile(entry.path());
        }
    }
    fs::remove_all(home);
    fs::remove_all(tmp);
    fs::remove_all(outside);
    return run;
}

TEST_F(SecretSweep, KorvaloTransferWritesNoPasswordOnAnyFailurePath) {
    TlsServers& servers = TlsServers::Get();
    // Copies the settings, applies one change and returns the copy, so each case varies the shared
    // base without touching it.
    auto with = [](Settings s, auto&& change) {
        change(s);
        return s;
    };
    const Settings plain = settings(servers.plain());
    const Settings trusted = settings(servers.trusted());
    // Notices to places where nothing listens: a mail login, a bot token, and a webhook's and a
    // watcher's keys in their addresses. Each failure to send is said and kept, without them.
    const std::string noticeSinks = std::string("[notify]\nsmtp_server = 127.0.0.1\nsmtp_port = 1\nsmtp_user = sweep\n") +
                                    "mail_from = korvalo@shop.example\nmail_to = ops@shop.example\n" +
                                    "telegram_chat_id = 1\ntelegram_api = https://127.0.0.1:1\n" +
                                    "webhook_url = https://127.0.0.1:1/hooks/" + kMark + "\n" +
                                    "ping_url = https://127.0.0.1:1/ping/" + kMark + "\n";
    // The notice secrets are kept apart from the sinks, so some cases can write them in the file
    // and others pass them through the environment.
    const std::string noticeSecrets = std::string("smtp_password = ") + kSmtpPassword + "\ntelegram_bot_token = " + kBotToken + "\n";
    // A base without either login password, for the case that supplies both through the
    // environment while the file, still holding notice secrets, is readable by others.
    const auto withoutPasswords = with(plain, [](Settings& s) {
        s.sqlServerPassword.clear();
        s.mysqlPassword.clear();
    });

    // Lines appended after ini() land in the [mysql] section, after its password line, which is
    // why the expected errors name mysql.colour, port and tls.
    const CliCase cases[] = {
        {"wrong MySQL password", ini(with(plain, [](Settings& s) { s.mysqlPassword = kWrongPassword; })), 0600, {}, {},
         4, "Access denied for user 'sweep'"},
        {"wrong SQL Server password", ini(with(plain, [](Settings& s) { s.sqlServerPassword = kWrongPassword; })), 0600,
         {}, {}, 4, "Login failed for user 'sa'"},
        {"wrong MySQL password from the environment", ini(with(plain, [](Settings& s) { s.mysqlPassword.clear(); })),
         0600, {}, {std::string("KORVALO_MYSQL_PASSWORD=") + kWrongPassword}, 4, "Access denied for user 'sweep'"},
        {"wrong SQL Server password from the environment",
         ini(with(plain, [](Settings& s) { s.sqlServerPassword.clear(); })), 0600, {},
         {std::string("KORVALO_SQLSERVER_PASSWORD=") + kWrongPassword}, 4, "Login failed for user 'sa'"},
        {"TLS required against a plain server", ini(with(plain, [](Settings& s) { s.mysqlTls = "required"; })), 0600,
         {}, {}, 4, "does not offer TLS"},
        {"a certificate from a foreign CA",
         ini(with(trusted, [](Settings& s) { s.mysqlTls = "verify-ca"; s.mysqlTlsCa = foreignCa(); })), 0600, {}, {}, 4,
         "the chain check failed"},
        {"a certificate for another name",
         ini(with(settings(servers.otherName()),
                  [](Settings& s) { s.mysqlTls = "verify-identity"; s.mysqlTlsCa = rightCa(); })),
         0600, {}, {}, 4, "the name check failed"},
        {"an expired certificate",
         ini(with(settings(servers.expired()), [](Settings& s) { s.mysqlTls = "verify-ca"; s.mysqlTlsCa = rightCa(); })),
         0600, {}, {}, 4, "the date check failed"},
        {"SQL Server encryption required", ini(with(plain, [](Settings& s) { s.sqlEncryption = "require"; })), 0600, {},
         {}, 4, "could not be encrypted"},
        {"SQL Server verified against a server without encryption",
         ini(with(plain, [](Settings& s) { s.sqlEncryption = "verify"; })), 0600, {}, {}, 4,
         "offers no encryption, but [sqlserver] encryption = verify"},
        {"a bad key after a password line", ini(plain) + "colour = blue\n", 0600, {}, {}, 2, "unknown key mysql.colour"},
        {"a bad value after a password line", ini(plain) + "port = " + kWrongPassword + "\n", 0600, {}, {}, 2,
         "port must be a number"},
        {"a bad tls word after a password line", ini(plain) + "tls = " + kWrongPassword + "\n", 0600, {}, {}, 2,
         "tls must be one of"},
        {"a password on the command line", ini(plain), 0600, {std::string("--mysql-password=") + kWrongPassword}, {}, 2,
         "Passwords are never taken from the command line"},
        {"a settings file others can read", ini(with(plain, [](Settings& s) { s.mysqlPassword = kWrongPassword; })),
         0644, {}, {}, 4, "chmod 600"},
        {"both logins right, the run fails", ini(plain), 0600, {}, {}, 1, "StokKart"},
        {"notices that cannot be sent", ini(plain) + noticeSinks + noticeSecrets, 0600, {}, {}, 1,
         "the failure notice by telegram was not sent"},
        {"notices that cannot be sent, their secrets from the environment", ini(plain) + noticeSinks, 0600, {},
         {std::string("KORVALO_SMTP_PASSWORD=") + kSmtpPassword, std::string("KORVALO_TELEGRAM_BOT_TOKEN=") + kBotToken},
         1, "the failure notice by mail was not sent"},
        {"notices that cannot be sent, the other passwords from the environment, the file readable by others",
         ini(withoutPasswords) + noticeSinks + noticeSecrets, 0644, {},
         {std::string("KORVALO_SQLSERVER_PASSWORD=") + kSqlPassword, std::string("KORVALO_MYSQL_PASSWORD=") + kMySqlPassword},
         1, "chmod 600"},
        {"mail in the clear to another machine", ini(plain) + noticeSinks + noticeSecrets +
             "smtp_server = mail.shop.example\nsmtp_security = none\n", 0600, {}, {}, 2,
         "allowed only to a server on this machine"},
    };
    // For each case: the expected exit code, the expected phrase in standard error, and no
    // password or kMark in standard output, standard error or any leftover file.
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun run = runTransfer(root_, c);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(leakIn(run.out), "") << "standard output";
        EXPECT_EQ(leakIn(run.err), "") << "standard error";
        for (const auto& [path, text] : run.files) EXPECT_EQ(leakIn(text), "") << path;
        // The sweep searched the summary and the history wherever a run got as far as writing them.
        if (c.exitCode != 2) {
            EXPECT_EQ(run.files.count(root_ / "home" / "summary.json"), 1u);
            EXPECT_EQ(run.files.count(root_ / "home" / ".local/state/korvalo/runs.jsonl"), 1u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The window

// Standard output and error of this process, written to a file while the object lives.
class CapturedOutput {
public:
    // Buffered C stdio output is flushed before the switch, so nothing written earlier ends up in
    // the file. The saved descriptors allow the originals to be put back. Output and error share
    // one file.
    explicit CapturedOutput(const fs::path& file) : file_(file) {
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedOutput() { restore(); }
    // Puts the originals back first, which flushes and stops writing to the file, and then reads
    // it. Calling it again, or the destructor after it, does nothing, because restore checks
    // savedOut_.
    std::string text() {
        restore();
        return readFile(file_);
    }

private:
    void restore() {
        if (savedOut_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
        savedOut_ = savedErr_ = -1;
    }

    fs::path file_;
    int savedOut_ = -1, savedErr_ = -1;
};

// Everything a window shows besides its password box.
std::string shown(const TForm1& form, const std::vector<test::CaughtBox>& boxes) {
    std::string text = form.windowTitle().toStdString() + "\n" + form.Memo1->toPlainText().toStdString() + "\n" +
                       form.Memo2->toPlainText().toStdString() + "\n";
    for (const QLabel* label : form.findChildren<QLabel*>()) text += label->text().toStdString() + "\n";
    for (const test::CaughtBox& box : boxes) text += box.caption.toStdString() + ": " + box.text.toStdString() + "\n";
    return text;
}

struct WindowCase {
    const char* name;
    Settings settings;
    const char* typedMySqlPassword;  // what the operator types into the Mysql Şifre box; nullptr: as it starts
    const char* says;                // a part of the boxes' text that shows the path was taken
};

TEST_F(SecretSweep, TheWindowShowsNoPasswordOnAnyFailurePath) {
    TlsServers& servers = TlsServers::Get();
    auto with = [](Settings s, auto&& change) {
        change(s);
        return s;
    };
    // The window writes its run history inside the scratch root, so it can be searched and is
    // deleted with the test.
    const fs::path history = root_ / "runs.jsonl";
    Settings plain = settings(servers.plain());
    plain.runsLog = history.string();
    Settings trusted = settings(servers.trusted());
    trusted.runsLog = history.string();

    const WindowCase cases[] = {
        {"wrong MySQL password typed", plain, kWrongPassword, "Access denied for user 'sweep'"},
        {"wrong SQL Server password", with(plain, [](Settings& s) { s.sqlServerPassword = kWrongPassword; }), nullptr,
         "Login failed for user 'sa'"},
        {"TLS required against a plain server", with(plain, [](Settings& s) { s.mysqlTls = "required"; }), nullptr,
         "TLS desteklemiyor"},
        {"a certificate from a foreign CA",
         with(trusted, [](Settings& s) { s.mysqlTls = "verify-ca"; s.mysqlTlsCa = foreignCa(); }), nullptr,
         "zincir denetimi geçmedi"},
        {"SQL Server encryption required", with(plain, [](Settings& s) { s.sqlEncryption = "require"; }), nullptr,
         "şifrelenemedi"},
        {"SQL Server verified against a server without encryption",
         with(plain, [](Settings& s) { s.sqlEncryption = "verify"; }), nullptr, "şifreleme sunmuyor"},
        {"both logins right, the run fails", plain, nullptr, "StokKart"},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<test::CaughtBox> boxes;
        std::string window;
        // The capture is opened before the form is built and read only after the form's scope
        // closes. What the form prints while being destroyed is searched too.
        CapturedOutput output(root_ / "window.out");
        {
            TForm1 form(c.settings);
            // The edits are filled from the case's settings as an operator would see them. The
            // MySQL host is always typed as 127.0.0.1.
            form.SqlEdit->setText(QString::fromStdString(c.settings.sqlServer));
            form.ComboBox1->setEditText(QString::fromStdString(c.settings.sqlDatabase));
            form.MysqlEdit->setText(QStringLiteral("127.0.0.1"));
            form.mysqldataEdit->setText(QString::fromStdString(c.settings.mysqlDatabase));
            form.mysqlUseredit->setText(QString::fromStdString(c.settings.mysqlUser));
            form.mysqlportEdit->setText(QString::number(c.settings.mysqlPort));
            // With nullptr the password box keeps whatever the form put there from the settings.
            if (c.typedMySqlPassword) form.mysqlSifreEdit->setText(QString::fromUtf8(c.typedMySqlPassword));
            form.show();
            // The catcher starts after show() and before the clicks. Its boxes are copied out
            // before it goes out of scope.
            test::ModalBoxCatcher catcher;
            // Both Bağlan buttons, then D2008  Stok Aktar.
            for (QPushButton* button : {form.Button1, form.Button3, form.Button4}) {
                QTest::mouseClick(button, Qt::LeftButton);
            }
            boxes = catcher.boxes();
            window = shown(form, boxes);
        }
        // The history is read again after every case, so a leak shows up under the case that wrote
        // it.
        const std::string printed = output.text();
        EXPECT_NE(window.find(c.says), std::string::npos) << window;
        EXPECT_EQ(leakIn(window), "") << "the window";
        EXPECT_EQ(leakIn(printed), "") << "printed by the process";
        EXPECT_EQ(leakIn(readFile(history)), "") << "run history";
    }
    // Checked once after all cases: at least one case must have written a history, or the history
    // checks above searched nothing.
    EXPECT_TRUE(fs::exists(history)) << "the failed run left no history to search";
}

// A file the owner alone may read, with an unknown [mysql] key whose value is the wrong password.
// Start-up must show one box that names the key, in Turkish, without the value or any password.
TEST_F(SecretSweep, ABrokenSettingsFileIsShownWithoutItsPassword) {
    const fs::path path = root_ / "korvalo.ini";
    std::ofstream(path) << ini(settings(TlsServers::Get().plain())) << "colour = " << kWrongPassword << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    test::ModalBoxCatcher catcher;
    LoadSiteSettings(*Application::Instance(), path.string());
    ASSERT_EQ(catcher.boxes().size(), 1u);
    const std::string text = catcher.boxes()[0].text.toStdString();
    EXPECT_NE(text.find("bilinmeyen anahtar mysql.colour"), std::string::npos) << text;
    EXPECT_EQ(leakIn(text), "");
}

// ---------------------------------------------------------------------------------------------
// How the link is reported

class KorvaloTransferLink : public SecretSweep {};

// Each case pairs the mysql tls setting with the server it is used against. The link description
// must appear on standard error's mysql link line and as the JSON's mysql_tls value.
TEST_F(KorvaloTransferLink, SummaryAndJsonSayHowTheMySqlLinkIsProtected) {
    TlsServers& servers = TlsServers::Get();
    struct Case {
        const char* name;
        MariaDbServer& server;
        const char* tls;
        std::string ca;
        const char* link;
    };
    const Case cases[] = {
        {"plain server, preferred",          servers.plain(),   "preferred",       "",        "not encrypted"},
        {"TLS server, off",                  servers.trusted(), "off",             "",        "not encrypted"},
        {"TLS server, preferred",            servers.trusted(), "preferred",       "",        "TLS 1.3, not verified"},
        {"TLS server, required",             servers.trusted(), "required",        "",        "TLS 1.3, not verified"},
        {"TLS server, verify-ca",            servers.trusted(), "verify-ca",       rightCa(), "TLS 1.3, verified"},
        {"TLS server, verify-identity",      servers.trusted(), "verify-identity", rightCa(), "TLS 1.3, verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings(c.server);
        s.mysqlTls = c.tls;
        s.mysqlTlsCa = c.ca;
        // Both logins stand; the run itself fails, as the source database has no tables.
        const CliRun run = runTransfer(root_, {c.name, ini(s), 0600, {}, {}, 1, ""});
        EXPECT_EQ(run.exitCode, 1) << run.err;
        bool summarised = false;
        std::istringstream lines(run.err);
        // Only the last line containing mysql link decides the result, because each such line
        // overwrites summarised.
        for (std::string line; std::getline(lines, line);) {
            if (line.find("mysql link") != std::string::npos) summarised = line.find(c.link) != std::string::npos;
        }
        EXPECT_TRUE(summarised) << run.err;
        const auto json = run.files.find(root_ / "home" / "summary.json");
        ASSERT_NE(json, run.files.end());
        // Matches the exact JSON pair, so a longer value such as TLS 1.3, verified, with more text
        // after it, would not pass.
        EXPECT_NE(json->second.find(std::string("\"mysql_tls\":\"") + c.link + "\""), std::string::npos) << json->second;
    }
}

}  // namespace
}  // namespace korvalo
