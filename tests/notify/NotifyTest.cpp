// Notices of failing runs, end to end: the real korvalo-transfer, its runs failing and working
// against the TDS test server and a private MariaDB, its notices arriving at real servers that the
// test starts (notice_servers.py): SMTP with STARTTLS and a login, HTTPS for the webhook, the
// Telegram bot API and the watcher's pings, each with a certificate the test made.

#include "base/AnsiString.h"
#include "notify/JsonLine.h"
#include "support/FaultProxy.h"
#include "support/MariaDbServer.h"
#include "tds/TdsTestServer.h"
#include "tls/TestCertificates.h"
#include "tools/SampleData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// The process environment: notice_servers.py gets it unchanged, while transfer() hands
// korvalo-transfer a copy without the KORVALO_ variables.
extern char** environ;

namespace korvalo::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The TDS ODBC driver that every settings file names as odbc_driver.
constexpr const char* kDriverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
// The SQL Server login's password, given to the test server for "sa" and written into each
// settings file; expectNoSecret looks for it in every output.
constexpr const char* kSqlPassword = "Kasa-2008!";
constexpr const char* kMysqlUser = "kasiyer";
// The MySQL login that SetUp creates anew on each test's scratch database, so korvalo-transfer
// never runs as the server's own administrator.
constexpr const char* kMysqlPassword = "Gizli-Parola-7";
// The notices' secrets: none may show anywhere korvalo-transfer writes.
constexpr const char* kSmtpUser = "bildirim";
constexpr const char* kSmtpPassword = "Posta-Sifre-5c1e";
// The server does see the token in the request path, as the Telegram check asserts, while
// expectNoSecret requires that korvalo-transfer never prints it.
constexpr const char* kBotToken = "123456:Bot-Anahtar-5c1e";
constexpr const char* kPingKey = "izleyici-5c1e";  // a hosted watcher's check key, in its URL

// A fixed seed, so every run of the suite loads the same 200 products and 50 accounts.
const sample::SampleOptions kSample{.seed = 7, .products = 200, .accounts = 50};

// Reads the whole file as bytes; a file that is not there reads as an empty string, which
// jsonLines turns into no lines at all.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits the text at newlines and parses each line on its own; a line that does not parse is a
// non-fatal test failure and is left out, so a torn or stray line in a log is noticed rather than
// skipped without a trace.
std::vector<JsonLine> jsonLines(const std::string& text) {
    std::vector<JsonLine> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (auto json = JsonLine::Parse(line)) lines.push_back(std::move(*json));
        else ADD_FAILURE() << "not a JSON line: " << line;
    }
    return lines;
}

// Besides each whole secret it looks for the token's middle part and the suffix the notice secrets
// share, so a secret that is only partly masked still fails the test.
void expectNoSecret(const std::string& text, const std::string& where) {
    for (const char* secret : {kSqlPassword, kMysqlPassword, kSmtpPassword, kBotToken, "Bot-Anahtar", kPingKey, "5c1e"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds '" << secret << "':\n" << text;
    }
}

// Binding to port 0 lets the kernel pick a free loopback port; reading it back and closing the
// socket leaves a port where nothing listens, so a connection to it is refused at once: a run that
// cannot reach SQL Server, or a mail server that is not there.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// notice_servers.py, for the whole suite; what reached it, read back from its file.
class NoticeServers {
public:
    // Starts the script with the certificate and key it serves, the SMTP login it accepts, the
    // file it records into and the file it writes its ports to; it then polls for the ports file
    // every 50 ms for up to 20 seconds and reads the SMTP port first, then the HTTPS port.
    NoticeServers(const TestCertificates& certificates, const fs::path& dir) : out_(dir / "received.jsonl") {
        const fs::path ports = dir / "ports";
        // KORVALO_NOTICE_SERVERS is the script's path, a macro defined outside this file.
        std::vector<std::string> args = {"/usr/bin/python3", KORVALO_NOTICE_SERVERS,
                                         certificates.trusted().certificate.string(),
                                         certificates.trusted().key.string(), kSmtpUser, kSmtpPassword, out_.string(),
                                         ports.string()};
        std::vector<char*> argv;
        // argv points into the strings held by args, which stay alive until posix_spawn has
        // returned.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start notice_servers.py");
        }
        // The ports file only appears once the script has bound its sockets, so its existence is
        // the sign that the servers listen; a throw here leaves the object unbuilt and its
        // destructor unrun.
        for (const auto until = Clock::now() + std::chrono::seconds(20); !fs::exists(ports);) {
            if (Clock::now() > until) throw std::runtime_error("notice_servers.py did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream(ports) >> smtpPort_ >> httpsPort_;
    }
    // SIGTERM, then waitpid, so the script is stopped and reaped before the suite's directory and
    // certificates go.
    ~NoticeServers() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    int smtpPort() const { return smtpPort_; }
    int httpsPort() const { return httpsPort_; }
    // One HTTPS server takes the webhook, Telegram and ping requests; only the path tells them
    // apart, which is why each test's paths carry its name.
    std::string https() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }

    // Mail to `to`, in the order it came.
    std::vector<JsonLine> mailTo(const std::string& to) const {
        return received([&](const JsonLine& m) { return m.Text("sink") == "mail" && m.Text("to").find(to) != std::string::npos; });
    }
    // Requests whose path starts with `path`.
    std::vector<JsonLine> requestsTo(const std::string& path) const {
        // rfind(path, 0) == 0 is a starts-with test, so the ping paths with /start or /fail after
        // them are found along with the bare one.
        return received([&](const JsonLine& m) { return m.Text("sink") == "https" && m.Text("path").rfind(path, 0) == 0; });
    }

private:
    // Reads the script's whole record again on every call, so each answer holds everything
    // received so far, from every test of the suite, and `which` picks out the current test's
    // part.
    std::vector<JsonLine> received(const std::function<bool(const JsonLine&)>& which) const {
        std::vector<JsonLine> out;
        for (JsonLine& m : jsonLines(readFile(out_))) {
            if (which(m)) out.push_back(std::move(m));
        }
        return out;
    }

    fs::path out_;
    pid_t pid_ = 0;
    int smtpPort_ = 0, httpsPort_ = 0;
};

// The run's exit code, with -1 if it could not be started and 1000 plus the signal number if it
// was killed; its stdout and stderr; and its wall time in seconds.
struct Outcome {
    int code = -1;
    std::string out, err;
    double seconds = 0;
};

// The servers and certificates live for the whole suite as static pointers; each test gets its own
// scratch database, MySQL user and home directory, named after the test.
class Notices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetAnsiCodePage(1254);
        // The pid in the name keeps two suites running at once from sharing a directory.
        dir_ = new fs::path(fs::temp_directory_path() / ("korvalo-notify-" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        certificates_ = new TestCertificates;
        // The certificates must exist before the notice servers start, since the script is handed
        // their files.
        servers_ = new NoticeServers(*certificates_, *dir_);
        tds::Fixture fixture = sample::SampleFixture(kSample);
        // Codes that a unique key on barkod holds equal (letter case): x1 is refused, twice.
        tds::Table& refused = fixture.addDatabase("hatali").addTable(
            "STOK_KART", sample::SampleColumns(sample::SampleTable::StokKartWeb));
        // With a case-insensitive unique key, X1 and Y1 go in and both lower-case rows collide
        // with X1; without the key all four rows load.
        for (const char* code : {"X1", "x1", "Y1", "x1"}) refused.addNamedRow({{"STOK_BARKOD", code}, {"STOK_AD", "Ad"}});
        // The fixture, with its extra hatali database, is moved into the test server, so it is
        // built completely before this call.
        source_ = new tds::TdsTestServer(std::move(fixture), "sa", kSqlPassword);
        source_->start();
        MariaDbOptions options;
        options.durable = false;
        mysql_ = new MariaDbServer;
        mysql_->start(options);
    }
    // servers_ is deleted first, so the script is stopped before the certificate it serves is
    // destroyed; the directory goes last.
    static void TearDownTestSuite() {
        delete servers_;
        delete certificates_;
        delete source_;
        delete mysql_;
        fs::remove_all(*dir_);
        delete dir_;
    }

    // tag_, the test's name, also sets the mailbox and the URL paths, so each test can find its
    // own notices among the suite's.
    void SetUp() override {
        target_ = std::make_unique<ScratchDatabase>(*mysql_);
        target_->loadReferenceTargets();
        target_->server().createUser(kMysqlUser, kMysqlPassword, target_->name());
        tag_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        home_ = *dir_ / tag_;
        fs::create_directories(home_);
    }

    // The history that korvalo-transfer keeps through [log] runs; it holds runs, notices,
    // deliveries and refused codes, which history(kind) separates.
    fs::path historyPath() const { return home_ / "runs.jsonl"; }
    std::string mailbox() const { return tag_ + "@shop.example"; }
    std::string hookPath() const { return "/hook/" + tag_; }
    std::string telegramPath() const { return "/tg-" + tag_; }
    std::string pingPath() const { return "/ping/" + tag_ + "-" + kPingKey; }

    // Every sink of the test's own, on the test's servers.
    std::string everySink(int smtpPort = 0) const {
        // A smtpPort of 0 means the real SMTP server; a test passes another port to put something
        // in front of it.
        return "smtp_server = 127.0.0.1\nsmtp_port = " + std::to_string(smtpPort ? smtpPort : servers_->smtpPort()) +
               "\nsmtp_security = starttls\nsmtp_user = " + kSmtpUser + "\nsmtp_password = " + kSmtpPassword +
               "\nmail_from = Korvalo <korvalo@shop.example>\nmail_to = " + mailbox() + ", ops@shop.example\n" +
               "webhook_url = " + servers_->https() + hookPath() + "\ntelegram_bot_token = " + kBotToken +
               "\ntelegram_chat_id = -1001234\ntelegram_api = " + servers_->https() + telegramPath() +
               "\nping_url = " + servers_->https() + pingPath() + "\ntls_ca = " + certificates_->ca().string() + "\n";
    }

    // working: the SQL Server login can succeed; otherwise the run cannot connect and fails.
    void writeSettings(bool working, const std::string& notify, const std::string& database = "dorvika2008") {
        const fs::path path = home_ / "korvalo.ini";
        // A failing run points SQL Server at a port where nothing listens, so it fails to connect
        // before it touches MySQL; the [notify] text is appended as it stands, and "" leaves the
        // section empty.
        std::ofstream(path) << "[sqlserver]\nserver = 127.0.0.1," << (working ? source_->port() : closedPort())
                            << "\ndatabase = " << database << "\npassword = " << kSqlPassword << "\nodbc_driver = " << kDriverPath
                            << "\n[mysql]\nserver = 127.0.0.1\ndatabase = " << target_->name() << "\nuser = " << kMysqlUser
                            << "\nport = " << target_->server().port() << "\npassword = " << kMysqlPassword
                            << "\n[log]\nruns = " << historyPath().string() << "\n[notify]\n"
                            << notify;
        // The file holds every password, so only its owner may read or write it.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    // Runs korvalo-transfer with these arguments and this test's settings, stdin from /dev/null,
    // and stdout and stderr in files that each run truncates; it waits for the process, times it
    // and checks both outputs for secrets.
    Outcome transfer(std::vector<std::string> args) {
        args.insert(args.begin(), KORVALO_TRANSFER_EXE);
        args.push_back("--settings=" + (home_ / "korvalo.ini").string());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            // Drops every KORVALO_ variable from the environment, so settings from the shell
            // cannot change what a test sees.
            if (std::string_view(*e).rfind("KORVALO_", 0) != 0) env.emplace_back(*e);
        }
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        for (std::string& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const fs::path outPath = home_ / "stdout", errPath = home_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const auto start = Clock::now();
        pid_t pid = 0;
        Outcome outcome;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return outcome;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A process killed by SIGKILL yields 1009, so a death by signal can never pass for an exit
        // code such as 4 or 0.
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        outcome.out = readFile(outPath);
        outcome.err = readFile(errPath);
        expectNoSecret(outcome.out, "standard output");
        expectNoSecret(outcome.err, "standard error");
        return outcome;
    }
    // --json leaves the run's own record in run.json in the test's home directory.
    Outcome run(const std::string& command = "products-2008") {
        return transfer({command, "--quiet", "--json", (home_ / "run.json").string()});
    }

    // The history's lines of one kind ("" for runs).
    std::vector<JsonLine> history(const std::string& kind) const {
        const std::string text = readFile(historyPath());
        // Each read of the history is also checked for secrets, so every test that reads it proves
        // that notices and deliveries are recorded without passwords.
        expectNoSecret(text, "the run history");
        std::vector<JsonLine> out;
        for (JsonLine& line : jsonLines(text)) {
            if (line.Text("kind") == kind) out.push_back(std::move(line));
        }
        return out;
    }

    static fs::path* dir_;
    static TestCertificates* certificates_;
    static NoticeServers* servers_;
    static tds::TdsTestServer* source_;
    static MariaDbServer* mysql_;
    std::unique_ptr<ScratchDatabase> target_;
    std::string tag_;
    fs::path home_;
};

fs::path* Notices::dir_ = nullptr;
TestCertificates* Notices::certificates_ = nullptr;
NoticeServers* Notices::servers_ = nullptr;
tds::TdsTestServer* Notices::source_ = nullptr;
MariaDbServer* Notices::mysql_ = nullptr;

TEST_F(Notices, FiveFailingRunsAndAGoodOneGiveOneFailureAndOneRecoveryNoticeOnEachSink) {
    // Five runs that cannot connect, then a good one: each sink should get exactly one failure
    // notice, at the first failure, and one recovery notice, not a notice per run.
    writeSettings(false, everySink());
    for (int i = 0; i < 5; ++i) {
        const Outcome failed = run();
        // 4 is the exit code of a run that cannot connect, as these tests expect it throughout.
        EXPECT_EQ(failed.code, 4) << failed.err;
        // What the run says of itself is all a quiet run prints: the notices went.
        EXPECT_EQ(failed.err.find("not sent"), std::string::npos) << failed.err;
        EXPECT_EQ(failed.err.find("ping"), std::string::npos) << failed.err;
    }
    writeSettings(true, everySink());
    const Outcome good = run();
    ASSERT_EQ(good.code, 0) << good.err;
    EXPECT_EQ(good.err, "");
    // The run's own record is the one it writes without notices.
    const std::string json = readFile(home_ / "run.json");
    EXPECT_NE(json.find("\"result\":\"done\""), std::string::npos) << json;
    EXPECT_EQ(json.find("notice"), std::string::npos) << json;

    const auto mail = servers_->mailTo(mailbox());
    ASSERT_EQ(mail.size(), 2u);
    for (const JsonLine& m : mail) {
        EXPECT_EQ(m.Text("tls"), "true");
        EXPECT_EQ(m.Text("login"), "true");
        EXPECT_EQ(m.Text("from"), "korvalo@shop.example");
        EXPECT_NE(m.Text("to").find("ops@shop.example"), std::string::npos);
    }
    // The subject names the shop's database and the command; the text what failed, what the table
    // holds and the first line of the error.
    const std::string failure = mail[0].Text("data"), recovery = mail[1].Text("data");
    EXPECT_NE(failure.find("Subject: [Korvalo] " + target_->name() + ": products-2008 failed"), std::string::npos) << failure;
    EXPECT_NE(failure.find("cannot_connect"), std::string::npos) << failure;
    EXPECT_NE(failure.find("Table: urunler was not touched."), std::string::npos) << failure;
    EXPECT_NE(failure.find("Error: Cannot connect to SQL Server at 127.0.0.1,"), std::string::npos) << failure;
    EXPECT_NE(recovery.find("Subject: [Korvalo] " + target_->name() + ": products-2008 works again"), std::string::npos)
        << recovery;
    EXPECT_NE(recovery.find("Table: urunler: "), std::string::npos) << recovery;

    // The webhook body is JSON whose "run" field holds the run record as a JSON string, so it is
    // parsed twice; its text must stay on one line.
    const auto hooks = servers_->requestsTo(hookPath());
    ASSERT_EQ(hooks.size(), 2u);
    const char* events[] = {"failure", "recovery"};
    const char* results[] = {"cannot_connect", "done"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(hooks[i].Text("method"), "POST");
        EXPECT_NE(hooks[i].Text("type").find("application/json"), std::string::npos);
        const auto body = JsonLine::Parse(hooks[i].Text("body"));
        ASSERT_TRUE(body) << hooks[i].Text("body");
        EXPECT_EQ(body->Text("event"), events[i]);
        EXPECT_EQ(body->Text("text").find('\n'), std::string::npos);
        const auto record = JsonLine::Parse(body->Text("run"));
        ASSERT_TRUE(record) << body->Text("run");
        EXPECT_EQ(record->Text("result"), results[i]);
        EXPECT_EQ(record->Text("command"), "products-2008");
        EXPECT_EQ(record->Text("mysql_database"), target_->name());
    }

    const auto telegram = servers_->requestsTo(telegramPath());
    ASSERT_EQ(telegram.size(), 2u);
    for (const JsonLine& t : telegram) {
        // The token is sent in the request path, after /bot, as the Telegram bot API expects.
        EXPECT_EQ(t.Text("path"), telegramPath() + "/bot" + kBotToken + "/sendMessage");
        const auto body = JsonLine::Parse(t.Text("body"));
        ASSERT_TRUE(body);
        EXPECT_EQ(body->Text("chat_id"), "-1001234");
        EXPECT_NE(body->Text("text").find("products-2008"), std::string::npos);
    }

    // A ping as each run starts, and as it ends: six starts, five failures, one success.
    std::map<std::string, int> pings;
    // Cutting off pingPath() leaves "/start", "/fail" or "" for a success: six runs give six
    // starts, the five failures "/fail", and the good run the bare path.
    for (const JsonLine& p : servers_->requestsTo(pingPath())) ++pings[p.Text("path").substr(pingPath().size())];
    EXPECT_EQ(pings, (std::map<std::string, int>{{"/start", 6}, {"/fail", 5}, {"", 1}}));

    // The history: the six runs' lines as ever, the two notices and their six deliveries.
    const auto runs = history("");
    ASSERT_EQ(runs.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(runs[i].Text("result"), "cannot_connect");
    EXPECT_EQ(runs[5].Text("result"), "done");
    const auto notices = history("notice");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].Text("event"), "failure");
    EXPECT_EQ(notices[1].Text("event"), "recovery");
    // The recovery's "since" is the first failing run's start, the start of the streak, not of the
    // run that sent the failure notice.
    EXPECT_EQ(notices[1].Text("since"), runs[0].Text("started"));
    const auto deliveries = history("delivery");
    // Two notices times three sinks (mail, webhook, Telegram) give six deliveries; pings are not
    // counted as deliveries.
    ASSERT_EQ(deliveries.size(), 6u);
    for (const JsonLine& d : deliveries) EXPECT_EQ(d.Text("delivered"), "true") << d.Text("reason");

    // status reads the same history.
    const Outcome status = transfer({"status"});
    EXPECT_EQ(status.code, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("products-2008 into urunler (database " + target_->name() + " on 127.0.0.1): ok"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("working since"), std::string::npos) << status.out;
}

TEST_F(Notices, AReminderComesAfterRemindEveryWhileTheRunsFail) {
    // remind_every = 3s: the first failure sends a notice, a failure within 3 seconds of it sends
    // nothing, and a failure after 3.2 seconds sends a reminder.
    writeSettings(false, "webhook_url = " + servers_->https() + hookPath() + "\ntls_ca = " +
                             certificates_->ca().string() + "\nremind_every = 3s\n");
    EXPECT_EQ(run().code, 4);
    EXPECT_EQ(run().code, 4);
    EXPECT_EQ(servers_->requestsTo(hookPath()).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(run().code, 4);
    // Run four comes within 3 seconds of the reminder, so the hook count stays at two.
    EXPECT_EQ(run().code, 4);
    const auto hooks = servers_->requestsTo(hookPath());
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(JsonLine::Parse(hooks[0].Text("body"))->Text("event"), "failure");
    const auto reminder = JsonLine::Parse(hooks[1].Text("body"));
    EXPECT_EQ(reminder->Text("event"), "reminder");
    EXPECT_NE(reminder->Text("subject").find("products-2008 still fails"), std::string::npos);
    // Another command into the same table is a streak of its own.
    EXPECT_EQ(run("products-web").code, 4);
    const auto after = servers_->requestsTo(hookPath());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(JsonLine::Parse(after[2].Text("body"))->Text("subject").find("products-web failed"), std::string::npos);

    const Outcome status = transfer({"status"});
    // status exits 1 when a streak is failing; "4 runs" counts only the products-2008 runs, not
    // the products-web one.
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(status.out.find("products-2008 into urunler (database " + target_->name() + " on 127.0.0.1): FAILING"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("failing since " + history("")[0].Text("started") + ", 4 runs"), std::string::npos)
        << status.out;
}

// Refused rows are a failure only when other codes are refused than before: the same refusals night
// after night are known, and neither a new failure nor a recovery.
TEST_F(Notices, RefusedRowsCountWhenTheRefusedCodesChange) {
    const std::string hook = "webhook_url = " + servers_->https() + hookPath() + "\ntls_ca = " +
                             certificates_->ca().string() + "\n";
    // The hatali database, whose rows include the colliding codes, with only a webhook as sink.
    writeSettings(true, hook, "hatali");
    // In atomic mode a run that loads with refused rows exits 3, as the tests below expect.
    auto refusing = [&] { return transfer({"products-web", "--mode", "atomic", "--quiet"}); };
    auto events = [&] {
        std::vector<std::string> out;
        for (const JsonLine& h : servers_->requestsTo(hookPath())) out.push_back(JsonLine::Parse(h.Text("body"))->Text("event"));
        return out;
    };
    // The first run, with no unique key, loads all four rows and exits 0; the table is then
    // emptied and given a unique key on barkod, so the next runs refuse x1.
    ASSERT_EQ(refusing().code, 0);
    target_->connect().executeScript("TRUNCATE TABLE urunler; ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
    EXPECT_EQ(refusing().code, 3);  // x1 refused: new
    EXPECT_EQ(refusing().code, 3);  // x1 again: known
    EXPECT_EQ(events(), (std::vector<std::string>{"failure"}));
    target_->connect().execute("ALTER TABLE urunler DROP KEY barkod_u");
    EXPECT_EQ(refusing().code, 0);  // nothing refused: mended
    // A second clean run sends nothing: the recovery went with the first.
    EXPECT_EQ(refusing().code, 0);
    target_->connect().executeScript("TRUNCATE TABLE urunler; ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
    EXPECT_EQ(refusing().code, 3);  // x1 refused again after a clean run: new once more
    EXPECT_EQ(events(), (std::vector<std::string>{"failure", "recovery", "failure"}));
    const auto first = JsonLine::Parse(servers_->requestsTo(hookPath())[0].Text("body"));
    EXPECT_NE(first->Text("subject").find("products-web failed"), std::string::npos);
    EXPECT_NE(first->Text("text").find("done_with_refusals"), std::string::npos) << first->Text("text");
    // One refused_codes line for each of the three runs that exited 3.
    EXPECT_EQ(history("refused_codes").size(), 3u);
}

// One busy run may be chance; three in a row mean that a run outlasts its schedule, or hangs.
TEST_F(Notices, BusyThreeTimesInARowIsAFailure) {
    writeSettings(true, "webhook_url = " + servers_->https() + hookPath() + "\ntls_ca = " +
                            certificates_->ca().string() + "\n");
    ASSERT_EQ(run().code, 0);
    {
        // Another run's hold on the table.
        MariaDbSession other = target_->connect();
        // GET_LOCK with a timeout of 0 takes the lock that korvalo-transfer asks for on this
        // table; the session keeps it until `other` goes at the end of the block, and the runs
        // inside it exit 5, busy.
        other.query("SELECT GET_LOCK('korvalo." + target_->name() + ".urunler', 0)");
        EXPECT_EQ(run().code, 5);
        EXPECT_EQ(run().code, 5);
        // Two busy runs send nothing; the third one in a row sends the failure.
        EXPECT_EQ(servers_->requestsTo(hookPath()).size(), 0u);
        EXPECT_EQ(run().code, 5);
        const auto hooks = servers_->requestsTo(hookPath());
        ASSERT_EQ(hooks.size(), 1u);
        const auto notice = JsonLine::Parse(hooks[0].Text("body"));
        EXPECT_EQ(notice->Text("event"), "failure");
        EXPECT_EQ(JsonLine::Parse(notice->Text("run"))->Text("result"), "busy");
        const auto text = history("notice")[0].Text("text");
        EXPECT_NE(text.find("Another run has held the table for 3 runs in a row"), std::string::npos) << text;
    }
    // The lock went with the other session, so this run works and sends the recovery.
    ASSERT_EQ(run().code, 0);
    const auto hooks = servers_->requestsTo(hookPath());
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(JsonLine::Parse(hooks[1].Text("body"))->Text("event"), "recovery");
}

// A mail server that is not there, or stops answering mid-way: the run ends as it would have, its
// notice waits in the history and goes with the next run.
TEST_F(Notices, AMailServerThatIsNotThereHoldsNoRunAndItsNoticeGoesAfterTheNextRun) {
    struct Case {
        const char* name;
        bool stall;  // else: nothing listens
    };
    // Each case calls SetUp again, getting a fresh scratch database, and nests its home directory
    // under the case's name, so the two histories and mailboxes stay apart.
    for (const Case c : {Case{"stalled", true}, Case{"closed-port", false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        home_ /= c.name;
        fs::create_directories(home_);
        // The proxy passes traffic through to the real SMTP server until stall() makes it stop
        // answering mid-way.
        FaultProxy proxy("127.0.0.1", static_cast<std::uint16_t>(servers_->smtpPort()));
        if (c.stall) proxy.stall();
        const std::string mail = "smtp_server = 127.0.0.1\nsmtp_user = " + std::string(kSmtpUser) +
                                 "\nsmtp_password = " + kSmtpPassword + "\nmail_from = korvalo@shop.example\nmail_to = " +
                                 c.name + "-" + mailbox() + "\ntls_ca = " + certificates_->ca().string() + "\nsmtp_port = ";
        // The closed-port case gets a fresh port where nothing listens each time the settings are
        // written.
        writeSettings(true, mail + std::to_string(c.stall ? proxy.port() : closedPort()) + "\n");
        // The first run works, so that the second, failing, starts a streak; the same run without
        // notices is the yardstick of its time.
        ASSERT_EQ(run().code, 0);
        writeSettings(false, "");
        // The same failing run with an empty [notify] section, timed as the yardstick for the run
        // that has to give up on its mail.
        const Outcome bare = run();
        writeSettings(false, mail + std::to_string(c.stall ? proxy.port() : closedPort()) + "\n");
        const Outcome failed = run();
        EXPECT_EQ(failed.code, bare.code);
        EXPECT_EQ(failed.code, 4);
        // Five seconds at most for the mail, on top of the run.
        EXPECT_LT(failed.seconds, bare.seconds + 9) << failed.err;
        EXPECT_NE(failed.err.find("the failure notice by mail was not sent: "), std::string::npos) << failed.err;
        EXPECT_NE(failed.err.find("sent again after the next run"), std::string::npos) << failed.err;
        auto deliveries = history("delivery");
        ASSERT_EQ(deliveries.size(), 1u);
        EXPECT_EQ(deliveries[0].Text("delivered"), "false");
        EXPECT_EQ(deliveries[0].Text("sink"), "mail");
        EXPECT_NE(deliveries[0].Text("reason"), "");

        // The server is back: the next run, failing again within remind_every, sends the notice
        // that waited, and none of its own.
        proxy.resume();
        // Both cases now point at the proxy, which passes mail through, so the closed-port case
        // reaches the server as well.
        writeSettings(false, mail + std::to_string(proxy.port()) + "\n");
        const Outcome next = run();
        EXPECT_EQ(next.code, 4);
        EXPECT_EQ(next.err.find("not sent"), std::string::npos) << next.err;
        const auto received = servers_->mailTo(std::string(c.name) + "-" + mailbox());
        ASSERT_EQ(received.size(), 1u);
        EXPECT_NE(received[0].Text("data").find("products-2008 failed"), std::string::npos);
        deliveries = history("delivery");
        ASSERT_EQ(deliveries.size(), 2u);
        EXPECT_EQ(deliveries[1].Text("delivered"), "true");
        // The same id means this run sent the notice that had waited, rather than a new one; the
        // single notice line confirms it.
        EXPECT_EQ(deliveries[1].Text("id"), deliveries[0].Text("id"));
        EXPECT_EQ(history("notice").size(), 1u);
    }
}

// While a notice waits on a dead mail server, the table is free: sending starts after its lock.
TEST_F(Notices, ARunThatSendsANoticeNoLongerHoldsTheTable) {
    // Not stalled yet, so the first failing run's notice arrives and starts the streak.
    FaultProxy proxy("127.0.0.1", static_cast<std::uint16_t>(servers_->smtpPort()));
    const std::string mail = "smtp_server = 127.0.0.1\nsmtp_port = " + std::to_string(proxy.port()) +
                             "\nsmtp_user = " + kSmtpUser + "\nsmtp_password = " + kSmtpPassword +
                             "\nmail_from = korvalo@shop.example\nmail_to = " + mailbox() + "\ntls_ca = " +
                             certificates_->ca().string() + "\n";
    writeSettings(false, mail);
    ASSERT_EQ(run().code, 4);
    ASSERT_EQ(servers_->mailTo(mailbox()).size(), 1u);
    // The next good run sends its recovery notice into a stall; a second run meanwhile finds the
    // table free.
    writeSettings(true, mail);
    proxy.stall();
    Outcome first, second;
    // The good run sends its recovery notice into the stall on another thread; the loop waits, for
    // up to 30 seconds, until that notice's line is in the history, which the run writes before it
    // sends.
    std::thread recovering([&] { first = run(); });
    for (const auto until = Clock::now() + std::chrono::seconds(30); history("notice").size() < 2 && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the recovering run still held the table, this run would exit 5, busy, and not 0.
    second = transfer({"products-2008", "--quiet"});
    recovering.join();
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_NE(first.err.find("the recovery notice by mail was not sent"), std::string::npos) << first.err;
}

TEST_F(Notices, ACertificateThatDoesNotVerifyIsRefused) {
    std::string sinks = everySink();
    // The settings name the CA only once, in tls_ca, so this swaps it for a CA that did not sign
    // the servers' certificate.
    sinks.replace(sinks.find(certificates_->ca().string()), certificates_->ca().string().size(),
                  certificates_->foreignCa().string());
    writeSettings(false, sinks);
    const Outcome failed = run();
    EXPECT_EQ(failed.code, 4);
    for (const char* sink : {"mail", "webhook", "telegram"}) {
        EXPECT_NE(failed.err.find(std::string("the failure notice by ") + sink + " was not sent"), std::string::npos)
            << failed.err;
    }
    EXPECT_NE(failed.err.find("the ping to the watcher (start) failed"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("the ping to the watcher failed"), std::string::npos) << failed.err;
    // Every delivery must fail and give a reason that names the certificate; the count below makes
    // sure the loop saw all three.
    for (const JsonLine& d : history("delivery")) {
        EXPECT_EQ(d.Text("delivered"), "false");
        EXPECT_NE(d.Text("reason").find("certificate"), std::string::npos) << d.Text("reason");
    }
    // Mail, webhook and Telegram: one delivery each; the two failed pings appear only on stderr.
    EXPECT_EQ(history("delivery").size(), 3u);
    EXPECT_EQ(servers_->mailTo(mailbox()).size(), 0u);
    EXPECT_EQ(servers_->requestsTo(hookPath()).size(), 0u);
    EXPECT_EQ(servers_->requestsTo(telegramPath()).size(), 0u);
    EXPECT_EQ(servers_->requestsTo(pingPath()).size(), 0u);
}

TEST_F(Notices, SettingsThatWouldSendInTheClearAreRefused) {
    struct Case {
        const char* notify;
        const char* says;
    };
    // Each setting must stop the run with exit code 2 and this message before it connects
    // anywhere, even though the SQL Server settings point at a closed port.
    const Case cases[] = {
        {"smtp_server = mail.shop.example\nsmtp_security = none\nmail_from = a@shop.example\nmail_to = b@shop.example\n",
         "smtp_security = none sends the password and the notices in the clear, so it is allowed only to a server on "
         "this machine"},
        {"webhook_url = http://127.0.0.1/hook\n", "webhook_url must be an https:// address"},
        {"ping_url = http://127.0.0.1/ping\n", "ping_url must be an https:// address"},
        {"telegram_bot_token = 1:x\n", "telegram_bot_token and telegram_chat_id go together"},
        {"remind_every = soon\n", "remind_every must be a span of time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notify);
        writeSettings(false, c.notify);
        const Outcome refused = run();
        EXPECT_EQ(refused.code, 2);
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }
}

// Without --max-age, status exits 0 even when nothing has run; with it, no run at all counts as
// too old and it exits 1.
TEST_F(Notices, StatusSaysWhenTheLastRunIsOlderThanMaxAge) {
    writeSettings(true, "");
    EXPECT_EQ(transfer({"status"}).code, 0);
    EXPECT_EQ(transfer({"status", "--max-age", "1h"}).code, 1);  // nothing ran at all
    ASSERT_EQ(run().code, 0);
    const Outcome fresh = transfer({"status", "--max-age=1h"});
    EXPECT_EQ(fresh.code, 0) << fresh.out;
    EXPECT_NE(fresh.out.find("done"), std::string::npos) << fresh.out;
    EXPECT_NE(fresh.out.find("counts"), std::string::npos) << fresh.out;
    // 2.1 seconds leave the last run more than 1 second old, so status reports LATE and exits 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const Outcome late = transfer({"status", "--max-age", "1s"});
    EXPECT_EQ(late.code, 1) << late.out;
    EXPECT_NE(late.out.find("): LATE"), std::string::npos) << late.out;
    // A max-age that is not a span of time, or --max-age given to a transfer command instead of
    // status, exits 2.
    EXPECT_EQ(transfer({"status", "--max-age", "tomorrow"}).code, 2);
    EXPECT_EQ(transfer({"products-2008", "--max-age", "1h"}).code, 2);
}

}  // namespace
}  // namespace korvalo::test
