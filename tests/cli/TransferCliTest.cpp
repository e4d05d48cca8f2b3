// korvalo-transfer as a scheduler runs it: the real executable, its exit code, its standard output
// and error, its JSON and the run history, against the TDS test server and a private MariaDB.

#include "base/AnsiString.h"
#include "base/Language.h"
#include "base/Settings.h"
#include "db/TUniConnection.h"
#include "db/TUniProvider.h"
#include "db/TUniTable.h"
#include "support/FaultProxy.h"
#include "support/MariaDbServer.h"
#include "tds/TdsTestServer.h"
#include "tools/SampleData.h"
#include "transfer/SiteOptions.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvalo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDriverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
// Passwords that no output, JSON or history line may ever contain.
constexpr const char* kSqlPassword = "Kasa-2008!";
constexpr const char* kMysqlUser = "kasiyer";
constexpr const char* kMysqlPassword = "Gizli-Parola-7";
constexpr const char* kWrongPassword = "Yanlis-Parola-42";

const sample::SampleOptions kSample{.seed = 7, .products = 400, .accounts = 200};
// Big enough that the pane entries of the whole run overflow a one-page pipe many times.
const sample::SampleOptions kBig{.seed = 7, .products = 20000, .accounts = 0};

struct Outcome {
    int code = -1;
    std::string out, err;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value of a top-level key of a one-line JSON object, as written (strings keep their quotes).
std::string jsonValue(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":";
    const auto at = json.find(marker);
    if (at == std::string::npos) return "<missing>";
    const auto begin = at + marker.size();
    if (json[begin] == '"') return json.substr(begin, json.find('"', begin + 1) - begin + 1);
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

void expectNoPassword(const std::string& text, const std::string& where) {
    for (const char* secret : {kSqlPassword, kMysqlPassword, kWrongPassword}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds a password:\n" << text;
    }
}

// A port on 127.0.0.1 that nothing listens on.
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

// Records the panes' entries in the one-line form korvalo-transfer prints them in.
class RecordingView : public TransferView {
public:
    void SetProgress(const std::string&) override {}
    void ClearPanes() override {}
    void AddDuplicateNotice(const WideString& text) override { entries.push_back(ToUtf8(text)); }
    void AddErrorEntry(const std::string& text) override {
        std::string line = text;
        line.replace(line.find("\r\n"), 2, " | ");
        entries.push_back(line);
    }
    void ProcessMessages() override {}
    void ShowClosingMessage(const std::string&) override {}
    void RowProgress(std::int32_t row, std::int32_t) override {
        if (onRow) onRow(row);
    }
    std::vector<std::string> entries;
    std::function<void(std::int32_t)> onRow;  // a fault of the test's own, at a row
};

class TransferCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetAnsiCodePage(1254);
        tds::Fixture fixture = sample::SampleFixture(kSample);
        sample::AddSampleTable(fixture.addDatabase("buyuk"), sample::SampleTable::StokKartWeb, kBig);
        // Codes that the duplicate test tells apart (letter case) and a unique key on barkod does not.
        tds::Table& refused = fixture.addDatabase("hatali").addTable(
            "STOK_KART", sample::SampleColumns(sample::SampleTable::StokKartWeb));
        for (const char* code : {"X1", "x1", "Y1", "x1"}) refused.addNamedRow({{"STOK_BARKOD", code}, {"STOK_AD", "Ad"}});
        source_ = new tds::TdsTestServer(std::move(fixture), "sa", kSqlPassword);
        source_->start();
        // Nothing here measures speed, so a commit need not wait for the disk.
        MariaDbOptions options;
        options.durable = false;
        mysql_ = new MariaDbServer;
        mysql_->start(options);
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
        delete mysql_;
        mysql_ = nullptr;
    }

    void SetUp() override {
        target_ = std::make_unique<ScratchDatabase>(*mysql_);
        target_->loadReferenceTargets();
        target_->server().createUser(kMysqlUser, kMysqlPassword, target_->name());
        home_ = fs::temp_directory_path() / ("korvalo-cli-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        writeSettings("dorvikaweb");
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path settingsPath() const { return home_ / "korvalo.ini"; }
    fs::path historyPath() const { return home_ / "runs.jsonl"; }

    // extra: lines appended to the file; a key given again there overrides the one above.
    void writeSettings(const std::string& sourceDatabase, const std::string& extra = {}) {
        std::ofstream(settingsPath()) << "[sqlserver]\n"
                                      << "server = 127.0.0.1," << source_->port() << "\n"
                                      << "database = " << sourceDatabase << "\n"
                                      << "password = " << kSqlPassword << "\n"
                                      << "odbc_driver = " << kDriverPath << "\n"
                                      << "[mysql]\n"
                                      << "server = 127.0.0.1\n"
                                      << "database = " << target_->name() << "\n"
                                      << "user = " << kMysqlUser << "\n"
                                      << "port = " << target_->server().port() << "\n"
                                      << "password = " << kMysqlPassword << "\n"
                                      << "[log]\n"
                                      << "runs = " << historyPath().string() << "\n"
                                      << extra;
        fs::permissions(settingsPath(), fs::perms::owner_read | fs::perms::owner_write);
    }

    // Runs korvalo-transfer with the test's settings file and the given extra environment. When
    // onFirstOutput is given, stdout is a one-page pipe and the call runs before any of it is read.
    // onStart runs once the process exists, while its output is read. fullStderr: stderr is a pipe
    // filled before the process starts and read only once it has gone.
    Outcome transfer(std::vector<std::string> args, const std::vector<std::string>& environment = {},
                     const std::function<void(pid_t)>& onFirstOutput = {},
                     const std::function<void(pid_t)>& onStart = {}, bool fullStderr = false) {
        // A case that names its own settings file keeps it.
        if (std::find(args.begin(), args.end(), "--settings") == args.end()) {
            args.push_back("--settings=" + settingsPath().string());
        }
        args.insert(args.begin(), KORVALO_TRANSFER_EXE);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).rfind("KORVALO_", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("HOME=" + home_.string());
        env.push_back("XDG_STATE_HOME=" + (home_ / "state").string());
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        for (std::string& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        if (onFirstOutput) {
            EXPECT_EQ(::fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
        }
        std::size_t filler = 0;
        if (fullStderr) {
            // Non-blocking only while it is filled: the process must find it blocking.
            ::fcntl(err[1], F_SETFL, O_NONBLOCK);
            const std::string block(4096, '#');
            for (ssize_t n; (n = ::write(err[1], block.data(), block.size())) > 0;) filler += static_cast<std::size_t>(n);
            ::fcntl(err[1], F_SETFL, 0);
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (onStart) onStart(pid);
        Outcome outcome;
        pollfd fds[] = {{out[0], POLLIN, 0}, {fullStderr ? -1 : err[0], POLLIN, 0}};
        std::string* sinks[] = {&outcome.out, &outcome.err};
        bool firstOutput = true;
        for (int open = fullStderr ? 1 : 2; open > 0;) {
            ::poll(fds, 2, -1);
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                if (i == 0 && firstOutput && onFirstOutput) {
                    firstOutput = false;
                    onFirstOutput(pid);
                }
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (fullStderr) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, static_cast<std::size_t>(n));
            ::close(err[0]);
            outcome.err.erase(0, filler);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        expectNoPassword(outcome.out, "stdout");
        expectNoPassword(outcome.err, "stderr");
        return outcome;
    }

    // The run as the window makes it, on the same servers: the reference for the command line's.
    RunSummary windowRun(const CommandDef& def, const std::string& sourceDatabase, RecordingView& view,
                         WriteMode mode = WriteMode::Rows, const std::string& history = {}) {
        Settings settings;
        settings.odbcDriver = kDriverPath;
        const ClientOptions options = ClientOptionsFor(settings);
        TUniConnection sql(std::string(TSQLServerUniProvider::ProviderName), options);
        sql.SetServer("127.0.0.1," + std::to_string(source_->port()));
        sql.SetDatabase(sourceDatabase);
        sql.SetUsername("sa");
        sql.SetPassword(kSqlPassword);
        TUniConnection mysql(std::string(TMySQLUniProvider::ProviderName), options);
        mysql.SetServer("127.0.0.1");
        mysql.SetDatabase(target_->name());
        mysql.SetUsername(kMysqlUser);
        mysql.SetPassword(kMysqlPassword);
        mysql.SetPort(target_->server().port());
        TUniTable source(std::string(def.source.name), sql, std::string(def.source.table), def.source.fields);
        TUniTable target(std::string(def.target.name), mysql, std::string(def.target.table), def.target.fields);
        TUniQuery clearer("UniQuery1", mysql);
        RunOptions run;
        run.mode = mode;
        run.historyPath = history;
        return RunTransfer({def, source, target, clearer}, view, run);
    }

    // Every row in id order, every column but the time it was written.
    Rows tableRows(const std::string& table) {
        MariaDbSession session = target_->connect();
        std::string columns;
        for (const Row& row : session.query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                            "DATABASE() AND TABLE_NAME = '" + table +
                                            "' AND COLUMN_NAME <> 'created_at' ORDER BY ORDINAL_POSITION")) {
            columns += (columns.empty() ? "`" : ", `") + *row[0] + "`";
        }
        return session.query("SELECT " + columns + " FROM `" + table + "` ORDER BY 1");
    }
    std::string checksum(const std::string& table) {
        return *target_->connect().query("CHECKSUM TABLE `" + table + "`").at(0).at(1);
    }
    Rows helperTables() {
        return target_->connect().query(
            "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE 'korvalo%'");
    }
    std::vector<std::string> history() {
        const std::string text = readFile(historyPath());
        expectNoPassword(text, "the run history");
        return linesOf(text);
    }

    static tds::TdsTestServer* source_;
    static MariaDbServer* mysql_;
    std::unique_ptr<ScratchDatabase> target_;
    fs::path home_;
};

tds::TdsTestServer* TransferCli::source_ = nullptr;
MariaDbServer* TransferCli::mysql_ = nullptr;

TEST_F(TransferCli, EachCommandInBothModesLeavesTheTableTheWindowsRunLeaves) {
    for (const CommandDef& def : Commands()) {
        SCOPED_TRACE(std::string(def.name));
        const std::string table(def.target.table);
        const std::string sourceDatabase(def.source.name == "StokKart" ? sample::kDatabaseWeb : sample::kDatabase2008);
        writeSettings(sourceDatabase);
        RecordingView window;
        const RunSummary reference = windowRun(def, sourceDatabase, window);
        const Rows expected = tableRows(table);
        ASSERT_GT(expected.size(), 100u);

        for (const char* mode : {"rows", "atomic"}) {
            SCOPED_TRACE(mode);
            target_->connect().execute("DELETE FROM `" + table + "` LIMIT 10");
            const fs::path json = home_ / (std::string(mode) + ".json");
            const Outcome run = transfer({std::string(def.name), "--mode", mode, "--json", json.string()});

            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(tableRows(table), expected);
            EXPECT_EQ(linesOf(run.out), window.entries);
            EXPECT_NE(run.err.find("korvalo-transfer " + std::string(def.name) + ": done\n"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(std::string(mode) == "atomic" ? table + " was replaced with the new rows"
                                                                  : table + " was emptied and rewritten row by row"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no live bar off a terminal";

            const std::string summary = readFile(json);
            EXPECT_EQ(jsonValue(summary, "command"), "\"" + std::string(def.name) + "\"");
            EXPECT_EQ(jsonValue(summary, "mode"), "\"" + std::string(mode) + "\"");
            EXPECT_EQ(jsonValue(summary, "read"), std::to_string(reference.read));
            EXPECT_EQ(jsonValue(summary, "written"), std::to_string(reference.written));
            EXPECT_EQ(jsonValue(summary, "duplicates"), std::to_string(reference.duplicates));
            EXPECT_EQ(jsonValue(summary, "skipped"), std::to_string(reference.skipped));
            EXPECT_EQ(jsonValue(summary, "refused"), "0");
            EXPECT_EQ(jsonValue(summary, "cut"), std::to_string(reference.cut));
            EXPECT_EQ(jsonValue(summary, "result"), "\"done\"");
            EXPECT_EQ(jsonValue(summary, "table_changed"), "true");
            EXPECT_NE(jsonValue(summary, "seconds"), "<missing>");
            expectNoPassword(summary, "the JSON summary");

            const std::string last = history().back();
            EXPECT_EQ(jsonValue(last, "command"), "\"" + std::string(def.name) + "\"");
            EXPECT_EQ(jsonValue(last, "mode"), "\"" + std::string(mode) + "\"");
            EXPECT_EQ(jsonValue(last, "result"), "\"done\"");
            EXPECT_EQ(jsonValue(last, "started").size(), 22u) << last;
            EXPECT_EQ(jsonValue(last, "ended").size(), 22u) << last;
            // Both say where the rows came from and went.
            for (const std::string& record : {summary, last}) {
                EXPECT_EQ(jsonValue(record, "sql_server"), "\"127.0.0.1," + std::to_string(source_->port()) + "\"");
                EXPECT_EQ(jsonValue(record, "sql_database"), "\"" + sourceDatabase + "\"");
                EXPECT_EQ(jsonValue(record, "mysql_server"), "\"127.0.0.1\"");
                EXPECT_EQ(jsonValue(record, "mysql_database"), "\"" + target_->name() + "\"");
            }
        }

        // Against the table it has just written, a dry run finds every row as it would write it.
        const fs::path json = home_ / "dry.json";
        const Outcome dry = transfer({std::string(def.name), "--dry-run", "--json", json.string()});
        EXPECT_EQ(dry.code, 0) << dry.err;
        const std::string summary = readFile(json);
        EXPECT_EQ(jsonValue(summary, "would_add"), "0") << summary.substr(0, 2000);
        EXPECT_EQ(jsonValue(summary, "would_remove"), "0");
        EXPECT_EQ(jsonValue(summary, "would_change"), "0");
        EXPECT_EQ(jsonValue(summary, "unchanged"), std::to_string(reference.written));
    }
}

TEST_F(TransferCli, BadInputGetsItsExitCodeAndLeavesTheTableAsItWas) {
    const std::string port = std::to_string(target_->server().port());
    const std::string malformed = (home_ / "malformed.ini").string();
    std::ofstream(malformed) << "[mysql]\nport = yok\n";
    MariaDbSession other = target_->connect();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::function<void()> before, after;
        int code;
        std::string says;       // part of stderr
        const char* history;    // the result its history line gives; nullptr: no line
    };
    const Case cases[] = {
        {"unknown command", {"products-3000"}, {}, {}, {}, 2, "Unknown command 'products-3000'", nullptr},
        {"unknown option", {"products-web", "--fast"}, {}, {}, {}, 2, "Unknown option '--fast'", nullptr},
        {"missing value", {"products-web", "--mysql-port"}, {}, {}, {}, 2, "--mysql-port needs a value", nullptr},
        {"value missing before the next option", {"products-web", "--json", "--quiet"}, {}, {}, {}, 2,
         "--json needs a value", nullptr},
        {"port not a number", {"products-web", "--mysql-port=abc"}, {}, {}, {}, 2, "'abc' is not a valid integer",
         nullptr},
        {"port out of range", {"products-web", "--mysql-port", "68947"}, {}, {}, {}, 2, "from 0 to 65535", nullptr},
        {"password on the command line", {"products-web", "--mysql-password", kWrongPassword}, {}, {}, {}, 2,
         "Passwords are never taken from the command line", nullptr},
        {"JSON file that cannot be written", {"products-web", "--json", "/nonexistent/summary.json"}, {}, {}, {}, 2,
         "Cannot write the JSON summary to /nonexistent/summary.json", nullptr},
        {"settings file missing", {"products-web", "--settings", "/nonexistent/korvalo.ini"}, {}, {}, {}, 2,
         "Cannot read the settings file /nonexistent/korvalo.ini", nullptr},
        {"settings file malformed", {"products-web", "--settings", malformed}, {}, {}, {}, 2,
         malformed + ", line 2: port must be a number", nullptr},
        {"MySQL login refused", {"products-web"}, {std::string("KORVALO_MYSQL_PASSWORD=") + kWrongPassword}, {}, {},
         4, "Access denied for user 'kasiyer'", "cannot_connect"},
        {"SQL Server login refused", {"products-web"}, {std::string("KORVALO_SQLSERVER_PASSWORD=") + kWrongPassword},
         {}, {}, 4, "Login failed for user 'sa'", "cannot_connect"},
        {"unknown MySQL database", {"products-web", "--mysql-database", "yok_db"}, {}, {}, {}, 4,
         // A user with rights on one database is told that it may not use another, not that it is missing.
         "to database 'yok_db'", "cannot_connect"},
        {"unknown SQL Server database", {"products-web", "--sql-database=Yok"}, {}, {}, {}, 4,
         "Cannot open database \"Yok\"", "cannot_connect"},
        {"closed port", {"products-web", "--mysql-port", std::to_string(closedPort())}, {}, {}, {}, 4,
         "Cannot connect to MySQL at 127.0.0.1:", "cannot_connect"},
        {"another run holds the table",
         {"products-web"},
         {},
         [&] { other.query("SELECT GET_LOCK('korvalo." + target_->name() + ".urunler', 0)"); },
         [&] { other.query("SELECT RELEASE_LOCK('korvalo." + target_->name() + ".urunler')"); },
         5,
         "Another transfer is writing the table urunler",
         "busy"},
    };
    target_->connect().execute(
        "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'KALSIN', 'K', 'Kalsın', 'ADET')");
    const std::string before = checksum("urunler");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t historyLines = history().size();
        if (c.before) c.before();
        const Outcome run = transfer(c.args, c.environment);
        if (c.after) c.after();

        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_EQ(checksum("urunler"), before);
        EXPECT_TRUE(helperTables().empty());
        const std::vector<std::string> lines = history();
        if (c.history) {
            ASSERT_EQ(lines.size(), historyLines + 1);
            EXPECT_EQ(jsonValue(lines.back(), "result"), "\"" + std::string(c.history) + "\"");
            const bool otherDatabase = std::find(c.args.begin(), c.args.end(), "--mysql-database") != c.args.end();
            EXPECT_EQ(jsonValue(lines.back(), "mysql_database"), otherDatabase ? "\"yok_db\"" : "\"" + target_->name() + "\"");
            EXPECT_EQ(jsonValue(lines.back(), "mysql_server"), "\"127.0.0.1\"");
            EXPECT_EQ(jsonValue(lines.back(), "sql_server"), "\"127.0.0.1," + std::to_string(source_->port()) + "\"");
        } else {
            EXPECT_EQ(lines.size(), historyLines);
        }
    }
}

// A full table (error 1114 from a MEMORY table at its size) ends the run with a message that
// says so in English, the server's own text after it.
TEST_F(TransferCli, AFullTableIsNamedWithTheServersText) {
    target_->connect().execute("ALTER TABLE urunler ENGINE=MEMORY MAX_ROWS=50");
    const fs::path json = home_ / "full.json";

    const auto start = std::chrono::steady_clock::now();
    const Outcome run = transfer({"products-web", "--mode", "rows", "--json", json.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    EXPECT_EQ(run.code, 1) << run.err;
    const std::string says = "The table is full: the MySQL server's disk is full, or the table has reached its largest "
                             "allowed size. The server says: The table 'urunler' is full";
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
    EXPECT_EQ(jsonValue(readFile(json), "result"), "\"failed\"");
    EXPECT_NE(readFile(json).find(says), std::string::npos);
    // The server rounds MAX_ROWS up to its allocation blocks.
    EXPECT_GE(tableRows("urunler").size(), 50u);
    EXPECT_LT(tableRows("urunler").size(), 400u);
}

TEST_F(TransferCli, RefusedRowsGoToStdoutOnOneLineEachAndExitThree) {
    writeSettings("hatali");
    target_->connect().execute("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");

    const Outcome run = transfer({"products-web", "--mode", "atomic", "--quiet"});

    EXPECT_EQ(run.code, 3) << run.err;
    const std::string entry = "Exception class name = EUniError | Exception message = Duplicate entry 'x1' for key "
                              "'barkod_u' — code: x1, name: Ad";
    EXPECT_EQ(linesOf(run.out), (std::vector<std::string>{entry, entry}));
    // Quiet: one line that says how it went, no summary.
    EXPECT_EQ(linesOf(run.err),
              (std::vector<std::string>{"korvalo-transfer: products-web: done_with_refusals; urunler was replaced with "
                                        "the new rows."}));
    EXPECT_EQ(tableRows("urunler").size(), 2u);
    EXPECT_EQ(jsonValue(history().back(), "refused"), "2");
}

// A row the server refuses for a CHECK or a foreign key is named by its code and name, in every way
// of writing: in the window's pane (Turkish), on standard output and in the JSON (English).
TEST_F(TransferCli, ARefusedRowNamesItsProduct) {
    writeSettings("hatali");
    struct Case {
        const char* what;
        const char* mode;
        std::vector<std::string> setUp, tearDown;
        const char* server;  // part of the server's text
    };
    const Case cases[] = {
        {"CHECK, rows", "rows", {"ALTER TABLE urunler ADD CONSTRAINT y_yok CHECK (barkod <> 'Y1')"},
         {"ALTER TABLE urunler DROP CONSTRAINT y_yok"}, "CONSTRAINT `y_yok` failed"},
        {"CHECK, atomic", "atomic", {"ALTER TABLE urunler ADD CONSTRAINT y_yok CHECK (barkod <> 'Y1')"},
         {"ALTER TABLE urunler DROP CONSTRAINT y_yok"}, "CONSTRAINT `y_yok` failed"},
        {"foreign key, merge", "merge",
         {"CREATE TABLE izinli (kod VARCHAR(50) PRIMARY KEY) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4", "INSERT INTO izinli VALUES ('X1')",
          "ALTER TABLE urunler ADD CONSTRAINT izinli_fk FOREIGN KEY (barkod) REFERENCES izinli (kod)"},
         {"ALTER TABLE urunler DROP FOREIGN KEY izinli_fk", "DROP TABLE izinli"}, "a foreign key constraint fails"},
    };
    MariaDbSession session = target_->connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.execute("DELETE FROM urunler");
        for (const std::string& sql : c.setUp) session.execute(sql);
        const fs::path json = home_ / "refused.json";

        const Outcome run = transfer({"products-web", "--quiet", "--mode", c.mode, "--json", json.string()});

        EXPECT_EQ(run.code, 3) << run.err;
        ASSERT_EQ(linesOf(run.out).size(), 1u) << run.out;
        const std::string line = linesOf(run.out)[0];
        EXPECT_NE(line.find(c.server), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - std::string(" — code: Y1, name: Ad").size()), " — code: Y1, name: Ad");
        const std::string summary = readFile(json);
        EXPECT_NE(summary.find("\"refusals\":[{\"code\":\"Y1\",\"name\":\"Ad\",\"message\":\""), std::string::npos)
            << summary;
        EXPECT_NE(summary.find(c.server), std::string::npos) << summary;

        session.execute("DELETE FROM urunler");
        RecordingView window;
        windowRun(CommandNamed("products-web"), "hatali", window, *ParseWriteMode(c.mode));
        std::vector<std::string> refusals;
        for (const std::string& entry : window.entries) {
            if (entry.rfind("Exception", 0) == 0) refusals.push_back(entry);
        }
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].substr(refusals[0].size() - std::string(" — kod: Y1, ad: Ad").size()), " — kod: Y1, ad: Ad");
        for (const std::string& sql : c.tearDown) session.execute(sql);
    }
}

TEST_F(TransferCli, DryRunCountsWhatWouldChangeAndWritesNothing) {
    ASSERT_EQ(transfer({"products-web"}).code, 0);
    MariaDbSession session = target_->connect();
    std::vector<std::string> codes;
    for (const Row& row : session.query("SELECT barkod FROM urunler ORDER BY id LIMIT 6")) codes.push_back(*row[0]);
    const std::size_t written = tableRows("urunler").size();
    session.executeScript(
        "DELETE FROM urunler WHERE barkod IN ('" + codes[0] + "', '" + codes[1] + "');"
        "UPDATE urunler SET satis_fiyati_1 = satis_fiyati_1 + 0.01 WHERE barkod = '" + codes[2] + "';"
        "UPDATE urunler SET urun_adi = CONCAT(urun_adi, ' eski') WHERE barkod = '" + codes[3] + "';"
        "UPDATE urunler SET alis_kdv_orani = alis_kdv_orani + 1 WHERE barkod = '" + codes[4] + "';"
        // A column the transfer does not write is no change.
        "UPDATE urunler SET created_at = '2001-01-01 00:00:00' WHERE barkod = '" + codes[5] + "';"
        "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES "
        "(1, 'ESKİ-1', 'E1', 'Eski bir', 'ADET'), (1, 'ESKİ-2', 'E2', 'Eski iki', 'ADET')");
    const std::string before = checksum("urunler");
    const fs::path json = home_ / "dry.json";

    const Outcome run = transfer({"products-web", "--dry-run", "--json", json.string()});

    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(checksum("urunler"), before);
    EXPECT_TRUE(helperTables().empty());
    EXPECT_NE(run.err.find("nothing was written"), std::string::npos) << run.err;
    // The summary speaks of what would change, not of every row it held against the table.
    EXPECT_EQ(run.err.find("would write"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  compared      " + std::to_string(written) + " (rows held against the table by code)\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("A merge would change 7 rows (2 added, 3 changed, 2 removed) and leave"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("  code key      none: a code the shop adds during a merge can be added twice"),
              std::string::npos)
        << run.err;
    const std::string summary = readFile(json);
    EXPECT_EQ(jsonValue(summary, "code_key"), "\"none\"");
    EXPECT_EQ(jsonValue(summary, "dry_run"), "true");
    EXPECT_EQ(jsonValue(summary, "table_changed"), "false");
    EXPECT_EQ(jsonValue(summary, "written"), "0");
    EXPECT_EQ(jsonValue(summary, "would_write"), std::to_string(written));
    EXPECT_EQ(jsonValue(summary, "would_add"), "2");
    EXPECT_EQ(jsonValue(summary, "would_remove"), "2");
    EXPECT_EQ(jsonValue(summary, "would_change"), "3");
    EXPECT_EQ(jsonValue(summary, "unchanged"), std::to_string(written - 2 - 3));
    auto list = [&](const char* key) {
        const std::string marker = "\"" + std::string(key) + "\":[";
        const auto at = summary.find(marker) + marker.size();
        return summary.substr(at, summary.find(']', at) - at);
    };
    EXPECT_EQ(list("added"), "\"" + codes[0] + "\",\"" + codes[1] + "\"");
    EXPECT_EQ(list("changed"), "\"" + codes[2] + "\",\"" + codes[3] + "\",\"" + codes[4] + "\"");
    EXPECT_EQ(list("removed"), "\"ESKİ-1\",\"ESKİ-2\"");
    EXPECT_NE(list("unchanged").find("\"" + codes[5] + "\""), std::string::npos);
    const std::string last = history().back();
    EXPECT_EQ(jsonValue(last, "dry_run"), "true");
    EXPECT_EQ(jsonValue(last, "written"), "0");
    EXPECT_EQ(jsonValue(last, "codes"), "<missing>") << "the history keeps counts, not codes";
}

// Only a unique key of the code alone keeps a code that the shop adds during a merge from being
// added a second time: the dry run and the merge say what the code column has, in the summary and
// its JSON.
TEST_F(TransferCli, TheSummarySaysWhatKeyTheCodeColumnHas) {
    ASSERT_EQ(transfer({"products-web"}).code, 0);
    MariaDbSession session = target_->connect();
    const std::string notUnique = "  code key      an index, not unique: a code the shop adds during a merge can be "
                                  "added twice; a UNIQUE key on the code column prevents it\n";
    const std::string none = "  code key      none: a code the shop adds during a merge can be added twice; a "
                             "UNIQUE key on the code column prevents it\n";
    struct Case {
        const char* what;
        const char* key;  // added to urunler as `kod`
        const char* json;
        std::string line;  // empty: no line
    };
    const Case cases[] = {
        {"no index", "", "none", none},
        {"an index", "INDEX kod (barkod)", "index", notUnique},
        {"a unique key of the code and another column", "UNIQUE KEY kod (barkod, firma_id)", "index", notUnique},
        {"an index that the code does not lead", "INDEX kod (firma_id, barkod)", "none", none},
        {"a unique key of the code", "UNIQUE KEY kod (barkod)", "unique", ""},
    };
    const fs::path json = home_ / "key.json";
    for (const Case& c : cases) {
        if (*c.key) session.execute("ALTER TABLE urunler ADD " + std::string(c.key));
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (dry ? ", dry run" : ", merge"));
            std::vector<std::string> args = {"products-web", "--mode", "merge", "--json", json.string()};
            if (dry) args.push_back("--dry-run");
            const Outcome run = transfer(args);
            EXPECT_EQ(run.code, 0) << run.err;
            EXPECT_EQ(jsonValue(readFile(json), "code_key"), "\"" + std::string(c.json) + "\"");
            if (c.line.empty()) {
                EXPECT_EQ(run.err.find("code key"), std::string::npos) << run.err;
            } else {
                EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
            }
        }
        if (*c.key) session.execute("ALTER TABLE urunler DROP INDEX kod");
    }
}

// A scheduled run writes as the site chose: --mode, else [transfer] mode, else merge, which keeps
// the columns the web application keeps in the table.
TEST_F(TransferCli, ModeFollowsTheOptionElseTheSettingsFileElseMerge) {
    ASSERT_EQ(transfer({"products-web", "--mode", "atomic"}).code, 0);
    MariaDbSession session = target_->connect();
    session.execute("ALTER TABLE urunler ADD COLUMN web_aciklama VARCHAR(50) NULL");
    const std::string code = *session.query("SELECT barkod FROM urunler ORDER BY id LIMIT 1")[0][0];
    struct Case {
        const char* what;
        std::string settings;  // lines added to the settings file
        std::vector<std::string> args;
        const char* mode;
    };
    const Case cases[] = {
        {"the settings file's merge", "[transfer]\nmode = merge\n", {}, "merge"},
        {"no mode anywhere", "", {}, "merge"},
        {"the settings file's rows", "[transfer]\nmode = rows\n", {}, "rows"},
        {"the option over the file", "[transfer]\nmode = merge\n", {"--mode", "atomic"}, "atomic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.execute("UPDATE urunler SET web_aciklama = 'Kampanya' WHERE barkod = '" + code + "'");
        writeSettings("dorvikaweb", c.settings);
        std::vector<std::string> args = {"products-web", "--quiet", "--json", (home_ / "mode.json").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());

        const Outcome run = transfer(args);

        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(jsonValue(readFile(home_ / "mode.json"), "mode"), "\"" + std::string(c.mode) + "\"");
        EXPECT_EQ(jsonValue(history().back(), "mode"), "\"" + std::string(c.mode) + "\"");
        const Cell kept = session.scalar("SELECT web_aciklama FROM urunler WHERE barkod = '" + code + "'");
        if (std::string(c.mode) == "merge") {
            EXPECT_EQ(kept, Cell("Kampanya"));
        } else {
            EXPECT_EQ(kept, std::nullopt) << "a rebuilt table has no value of the shop's own";
        }
    }
}

// A merge writes the differences and says so; one that would remove more than the limit exits 6
// and changes nothing, the dry run says it would, and the option lets it through for one run.
TEST_F(TransferCli, MergeCountsTheDifferencesAndRefusesRemovalsPastTheLimit) {
    ASSERT_EQ(transfer({"products-web"}).code, 0);
    MariaDbSession session = target_->connect();
    const std::size_t written = tableRows("urunler").size();
    const std::string renamed = *session.query("SELECT barkod FROM urunler ORDER BY id LIMIT 1")[0][0];
    const std::string gone = *session.query("SELECT barkod FROM urunler ORDER BY id DESC LIMIT 1")[0][0];
    session.execute("UPDATE urunler SET urun_adi = 'Eski ad' WHERE barkod = '" + renamed + "'");
    session.execute("DELETE FROM urunler WHERE barkod = '" + gone + "'");
    // More codes the source lacks than 10 % of the table.
    for (int i = 0; i < 60; ++i) {
        session.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'YOK-" +
                        std::to_string(i) + "', 'Y', 'Yok', 'ADET')");
    }
    const std::size_t held = written + 60 - 1;
    const std::string before = checksum("urunler");
    const std::string limit = "would remove 60 of " + std::to_string(held) + " rows of urunler";

    const fs::path json = home_ / "merge.json";
    const Outcome refused = transfer({"products-web", "--mode", "merge", "--json", json.string()});
    EXPECT_EQ(refused.code, 6) << refused.err;
    EXPECT_NE(refused.err.find(limit), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("max_removed_percent in " + settingsPath().string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("urunler was left unchanged"), std::string::npos) << refused.err;
    EXPECT_EQ(jsonValue(readFile(json), "result"), "\"refused_by_limit\"");
    EXPECT_EQ(jsonValue(history().back(), "result"), "\"refused_by_limit\"");
    EXPECT_EQ(checksum("urunler"), before);

    const Outcome dry = transfer({"products-web", "--mode", "merge", "--dry-run"});
    EXPECT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.err.find("a merge would refuse: The merge " + limit), std::string::npos) << dry.err;
    EXPECT_EQ(checksum("urunler"), before);

    // A limit given for the run is named as given, not as the settings file's.
    const Outcome byOption = transfer({"products-web", "--mode", "merge", "--max-removed-percent", "5"});
    EXPECT_EQ(byOption.code, 6) << byOption.err;
    EXPECT_NE(byOption.err.find("the limit is 5 %, set by --max-removed-percent for this run"), std::string::npos)
        << byOption.err;
    EXPECT_EQ(byOption.err.find("max_removed_percent in"), std::string::npos) << byOption.err;
    EXPECT_EQ(checksum("urunler"), before);

    const Outcome allowed =
        transfer({"products-web", "--mode=merge", "--max-removed-percent", "20", "--json", json.string()});
    EXPECT_EQ(allowed.code, 0) << allowed.err;
    const std::string counts = "urunler: 1 added, 60 removed, 1 changed, " + std::to_string(written - 2) + " unchanged";
    EXPECT_NE(allowed.err.find(counts), std::string::npos) << allowed.err;
    const std::string summary = readFile(json);
    EXPECT_EQ(jsonValue(summary, "mode"), "\"merge\"");
    EXPECT_EQ(jsonValue(summary, "added"), "1");
    EXPECT_EQ(jsonValue(summary, "removed"), "60");
    EXPECT_EQ(jsonValue(summary, "changed"), "1");
    EXPECT_EQ(jsonValue(summary, "unchanged"), std::to_string(written - 2));
    EXPECT_EQ(jsonValue(summary, "written"), "2");
    EXPECT_EQ(jsonValue(history().back(), "removed"), "60");
    EXPECT_EQ(tableRows("urunler").size(), written);

    const Outcome bad = transfer({"products-web", "--mode", "merge", "--max-removed-percent", "101"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--max-removed-percent takes a whole number from 0 to 100"), std::string::npos) << bad.err;
}

// The run is stopped while it is still writing: stdout is a one-page pipe that is not read until
// the signal has gone, and the run has far more entries to print than the pipe holds.
TEST_F(TransferCli, SignalInTheMiddleOfAnAtomicRunEndsItAndLeavesTheTable) {
    writeSettings("buyuk");
    target_->connect().execute(
        "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'KALSIN', 'K', 'Kalsın', 'ADET')");
    const std::string before = checksum("urunler");
    struct Case {
        int signal;
        int code;
        const char* name;
    };
    for (const Case& c : {Case{SIGTERM, 143, "SIGTERM"}, Case{SIGINT, 130, "SIGINT"}}) {
        SCOPED_TRACE(c.name);
        const Outcome run = transfer({"products-web", "--mode", "atomic"}, {"KORVALO_TRANSFER_PROGRESS_MS=0"},
                                     [&](pid_t pid) { ::kill(pid, c.signal); });

        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_EQ(checksum("urunler"), before);
        EXPECT_TRUE(helperTables().empty());
        EXPECT_NE(run.err.find("korvalo-transfer products-web: stopped by " + std::string(c.name)), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("urunler was left unchanged"), std::string::npos) << run.err;
        // Off a terminal, progress comes as plain lines.
        EXPECT_NE(run.err.find(" of 20000 rows, "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\r'), std::string::npos);
        EXPECT_EQ(run.err.find('\033'), std::string::npos);
        const std::string last = history().back();
        EXPECT_EQ(jsonValue(last, "result"), "\"stopped\"");
        EXPECT_EQ(jsonValue(last, "table_changed"), "false");
    }
}

// ---------------------------------------------------------------------------------------------
// Stalled and cut links, and signals while a read is blocked

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Which link a proxy stands in, and the settings lines that send Korvalo through it.
enum class Link { MySql, SqlServer };

std::string throughProxy(Link link, const FaultProxy& proxy, int stallSeconds) {
    std::string lines = "[connections]\nstall_timeout = " + std::to_string(stallSeconds) + "\n";
    // A written statement may wait for a lock as long again; one second keeps the test short.
    lines += "[mysql]\nlock_wait_timeout = 1\n";
    if (link == Link::MySql) lines += "port = " + std::to_string(proxy.port()) + "\n";
    else lines += "[sqlserver]\nserver = 127.0.0.1," + std::to_string(proxy.port()) + "\n";
    return lines;
}

// A link that stops carrying data mid-run, with both sockets kept open: the run ends as for a lost
// link once the bound has passed, says so, leaves its JSON and history, and the table as it says.
TEST_F(TransferCli, StalledLinkEndsTheRunWithinTheBound) {
    constexpr int kStall = 2;
    // A statement's answer may be queued behind a lock: it gets lock_wait_timeout on top.
    const char* kMySqlStalled = "Lost connection to server during query (no data came from the MySQL server for 3 "
                                "seconds: [connections] stall_timeout = 2 + [mysql] lock_wait_timeout = 1)";
    struct Case {
        const char* name;
        Link link;
        const char* mode;
        FaultProxy::Direction direction;
        std::uint64_t bytes;  // forwarded before the stall: well into the run
        bool onlyThatLink;    // a new link gets through
        const char* said;
    };
    const Case cases[] = {
        {"MySQL, rows", Link::MySql, "rows", FaultProxy::ToServer, 200 * 1024, false, kMySqlStalled},
        // The server wrote the row whose answer is lost: the table is counted on a new link. The
        // stall falls in an answer's rows, which get the plain bound.
        {"MySQL, rows, answer lost", Link::MySql, "rows", FaultProxy::ToClient, 200 * 1024, true,
         "Lost connection to server during query (no data came from the MySQL server for 2 seconds: [connections] "
         "stall_timeout = 2)"},
        {"MySQL, atomic", Link::MySql, "atomic", FaultProxy::ToServer, 600 * 1024, false, kMySqlStalled},
        {"MySQL, merge", Link::MySql, "merge", FaultProxy::ToServer, 400 * 1024, false, kMySqlStalled},
        {"SQL Server, source read", Link::SqlServer, "atomic", FaultProxy::ToClient, 300 * 1024, false,
         "was lost: no data came from the server within [connections] stall_timeout = 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target_->connect().execute("DELETE FROM urunler");
        target_->connect().execute(
            "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES (1, 'KALSIN', 'K', 'Kalsın', 'ADET')");
        const std::string before = checksum("urunler");
        FaultProxy proxy("127.0.0.1", c.link == Link::MySql ? target_->server().port() : source_->port());
        writeSettings("buyuk", throughProxy(c.link, proxy, kStall));
        proxy.stallAfter(c.direction, c.bytes, c.onlyThatLink);
        const fs::path json = home_ / "stall.json";
        const Clock::time_point start = Clock::now();
        const Outcome run = transfer({"products-web", "--mode", c.mode, "--json", json.string()});
        const double seconds = secondsSince(start);
        std::printf("[ measured ] %s: ended %.2f s after it started (stall_timeout = %d)\n", c.name, seconds, kStall);

        EXPECT_TRUE(proxy.stalled());
        EXPECT_EQ(run.code, 1) << run.err;
        // The stall bound, a statement's lock wait on top, and the run before the stall.
        EXPECT_GE(seconds, kStall * 0.9);
        EXPECT_LT(seconds, 20.0) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Unknown error"), std::string::npos) << run.err;
        const std::string summary = readFile(json);
        EXPECT_EQ(jsonValue(summary, "result"), "\"failed\"") << summary;
        const std::string last = history().back();
        EXPECT_EQ(jsonValue(last, "result"), "\"failed\"");
        if (std::string(c.mode) != "rows") {
            EXPECT_EQ(checksum("urunler"), before);
            EXPECT_EQ(jsonValue(summary, "table_changed"), "false");
            EXPECT_NE(run.err.find("urunler was left unchanged"), std::string::npos) << run.err;
        } else {
            // The table holds what the summary says it holds.
            const std::string held = *target_->connect().scalar("SELECT COUNT(*) FROM urunler");
            EXPECT_EQ(jsonValue(summary, "written"), held);
            EXPECT_EQ(jsonValue(summary, "table_changed"), "true");
            EXPECT_NE(held, "20000");
            if (c.onlyThatLink) {
                EXPECT_NE(run.err.find("Korvalo looked at the table on a new link. The table urunler was emptied and "
                                       "now holds only the " + held + " rows written before the failure."),
                          std::string::npos)
                    << run.err;
            }
        }
        fs::remove(json);
    }
}

// A run that keeps its links busy outlasts a short bound: through proxies that only forward, a
// rows-mode run of 20,000 products takes many times stall_timeout and still finishes.
TEST_F(TransferCli, BusyLinksOutlastTheStallBound) {
    FaultProxy toSqlServer("127.0.0.1", source_->port());
    FaultProxy toMySql("127.0.0.1", target_->server().port());
    writeSettings("buyuk", "[connections]\nstall_timeout = 1\n[sqlserver]\nserver = 127.0.0.1," +
                               std::to_string(toSqlServer.port()) + "\n[mysql]\nport = " +
                               std::to_string(toMySql.port()) + "\n");
    const Clock::time_point start = Clock::now();
    const Outcome run = transfer({"products-web", "--mode", "rows"});
    const double seconds = secondsSince(start);
    std::printf("[ measured ] rows run through both proxies with stall_timeout = 1: %.2f s\n", seconds);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_GT(seconds, 2.0);
    EXPECT_EQ(*target_->connect().scalar("SELECT COUNT(*) FROM urunler"), jsonValue(history().back(), "written"));
}

// Runs of many times the stall bound finish in every mode: their batches and reads keep the table
// lock's session alive, and its keep-alive never speaks on the link beside a batch in flight (an
// atomic run once failed a third of stall_timeout after it took the table). A global read lock of
// another session holds the run's first write for 3.5 s with stall_timeout = 1.
TEST_F(TransferCli, RunsOfManyTimesTheStallBoundFinish) {
    writeSettings("buyuk", "[connections]\nstall_timeout = 1\n[mysql]\nlock_wait_timeout = 10\n");
    for (const char* mode : {"rows", "atomic", "merge"}) {
        SCOPED_TRACE(mode);
        // Something for the merge to write.
        target_->connect().execute("UPDATE urunler SET urun_adi = 'Eski' ORDER BY id LIMIT 5");
        MariaDbSession other = target_->server().connect();
        other.execute("FLUSH TABLES WITH READ LOCK");
        std::thread release([&other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            other.execute("UNLOCK TABLES");
        });
        const fs::path json = home_ / "uzun.json";
        const Clock::time_point start = Clock::now();
        const Outcome run = transfer({"products-web", "--mode", mode, "--json", json.string()});
        const double seconds = secondsSince(start);
        release.join();
        std::printf("[ measured ] %s run held 3.5 s with stall_timeout = 1: %.2f s\n", mode, seconds);
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_GT(seconds, 3.0);
        const std::string record = readFile(json);
        EXPECT_EQ(jsonValue(record, "result"), "\"done\"");
        const std::string held = *target_->connect().scalar("SELECT COUNT(*) FROM urunler");
        if (std::string_view(mode) != "merge") EXPECT_EQ(jsonValue(record, "written"), held);
        EXPECT_EQ(*target_->connect().scalar("SELECT COUNT(*) FROM urunler WHERE urun_adi = 'Eski'"), "0");
        fs::remove(json);
    }
}

// A program fault in the middle of a run, not a server's failure, still ends it as any failure
// does: with its record in the history, and a message that says in the window's language what the
// table holds.
TEST_F(TransferCli, AnUnexpectedFailureKeepsItsRecordAndSaysWhatTheTableHolds) {
    ASSERT_EQ(transfer({"products-web", "--mode", "atomic"}).code, 0);
    const std::string before = checksum("urunler");
    RecordingView view;
    view.onRow = [](std::int32_t row) {
        if (row == 100) throw std::logic_error("a fault of the program's own");
    };
    SetLanguage(Language::Turkish);
    std::optional<ETransferFailed> failure;
    try {
        windowRun(CommandNamed("products-web"), "dorvikaweb", view, WriteMode::Atomic, historyPath().string());
    } catch (const ETransferFailed& e) {
        failure = e;
    }
    SetLanguage(Language::English);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message(), "Beklenmeyen bir hata aktarımı bitirdi: a fault of the program's own.\n"
                                  "urunler tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.");
    EXPECT_EQ(failure->Summary().result, RunResult::Failed);
    EXPECT_EQ(checksum("urunler"), before);
    EXPECT_TRUE(helperTables().empty());
    const std::string last = history().back();
    EXPECT_EQ(jsonValue(last, "result"), "\"failed\"");
    EXPECT_EQ(jsonValue(last, "table_changed"), "false");
}

// Signals while a read is blocked on a stalled link (a bound far off): the run ends within two
// seconds of the first signal, with the first signal's exit code, its JSON and its history line;
// a second signal changes neither.
TEST_F(TransferCli, SignalEndsARunBlockedOnAStalledLinkWithItsRecord) {
    struct Case {
        const char* name;
        Link link;
        FaultProxy::Direction direction;
        std::uint64_t bytes;
        std::vector<int> signals;
        int code;
    };
    const Case cases[] = {
        {"SIGTERM, MySQL", Link::MySql, FaultProxy::ToServer, 200 * 1024, {SIGTERM}, 143},
        {"SIGINT, SQL Server", Link::SqlServer, FaultProxy::ToClient, 300 * 1024, {SIGINT}, 130},
        {"SIGTERM twice", Link::MySql, FaultProxy::ToServer, 200 * 1024, {SIGTERM, SIGTERM}, 143},
        {"SIGINT then SIGTERM", Link::MySql, FaultProxy::ToServer, 200 * 1024, {SIGINT, SIGTERM}, 130},
    };
    const std::string before = checksum("urunler");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultProxy proxy("127.0.0.1", c.link == Link::MySql ? target_->server().port() : source_->port());
        writeSettings("buyuk", throughProxy(c.link, proxy, 60));
        proxy.stallAfter(c.direction, c.bytes);
        const fs::path json = home_ / "signal.json";
        Clock::time_point signalled{};
        std::thread sender;
        const Outcome run = transfer({"products-web", "--mode", "atomic", "--json", json.string()}, {}, {}, [&](pid_t pid) {
            sender = std::thread([&, pid] {
                while (!proxy.stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Long enough for the run to be waiting on the link.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                signalled = Clock::now();
                for (const int signal : c.signals) {
                    ::kill(pid, signal);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        });
        const Clock::time_point ended = Clock::now();
        sender.join();
        const double seconds = std::chrono::duration<double>(ended - signalled).count();
        std::printf("[ measured ] %s: ended %.2f s after the first signal\n", c.name, seconds);

        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_LT(seconds, 4.0) << "two seconds are promised; this bound is generous";
        const char* first = c.signals.front() == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(run.err.find("products-web: stopped by " + std::string(first)), std::string::npos) << run.err;
        // Atomic mode: the table stays as it was.
        EXPECT_EQ(checksum("urunler"), before);
        EXPECT_NE(run.err.find("urunler was left unchanged"), std::string::npos) << run.err;
        const std::string summary = readFile(json);
        EXPECT_EQ(jsonValue(summary, "result"), "\"stopped\"") << summary;
        ASSERT_FALSE(history().empty());
        EXPECT_EQ(jsonValue(history().back(), "result"), "\"stopped\"");
        EXPECT_EQ(history().size(), 1u) << "one line a run";
        fs::remove(json);
        fs::remove(historyPath());
    }
}

// A run that cannot end even when its links are cut (here: its standard output is a full pipe that
// nobody reads) still leaves its record after a second signal, and exits with the first one's code.
TEST_F(TransferCli, SecondSignalLeavesARecordWhenTheRunCannotEnd) {
    writeSettings("buyuk");
    // Every row refused: its entry fills the pipe within moments.
    target_->connect().execute("ALTER TABLE urunler ADD CONSTRAINT hep_ret CHECK (urun_adi = '')");
    const fs::path json = home_ / "last.json";
    const Outcome run = transfer({"products-web", "--mode", "rows", "--json", json.string()}, {}, [&](pid_t pid) {
        // Time to fill the pipe and block on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(pid, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(pid, SIGTERM);
        // Longer than the run is given after a second signal; meanwhile stdout is not read.
        std::this_thread::sleep_for(std::chrono::seconds(5));
    });
    EXPECT_EQ(run.code, 130) << run.err;
    const std::string summary = readFile(json);
    EXPECT_EQ(jsonValue(summary, "result"), "\"stopped\"") << summary;
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(jsonValue(history().back(), "result"), "\"stopped\"");
    EXPECT_NE(summary.find("Ended by a second signal"), std::string::npos) << summary;
    EXPECT_EQ(jsonValue(summary, "table_changed"), "null");
}

// A thread of the process waits to write into a full pipe.
bool blockedOnAPipe(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (readFile(task.path() / "wchan").find("pipe_write") != std::string::npos) return true;
    }
    return false;
}

// The JSON summary among the lines of standard output.
std::string jsonLine(const std::string& out) {
    for (const std::string& line : linesOf(out)) {
        if (!line.empty() && line[0] == '{') return line;
    }
    return {};
}

// A first signal while a login waits on a server that accepts and never answers ends the run as
// promised, not after the login's time-out (15 s), with its record.
TEST_F(TransferCli, SignalDuringALoginEndsTheRunWithItsRecord) {
    struct Case {
        const char* name;
        Link link;
        int signal;
        int code;
        const char* said;
    };
    const Case cases[] = {
        {"MySQL", Link::MySql, SIGTERM, 143, "Stopped while logging in to MySQL at 127.0.0.1:"},
        {"SQL Server", Link::SqlServer, SIGINT, 130, "Stopped while logging in to SQL Server at 127.0.0.1,"},
    };
    const std::string before = checksum("urunler");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultProxy proxy("127.0.0.1", c.link == Link::MySql ? target_->server().port() : source_->port());
        proxy.stall();
        writeSettings("dorvikaweb", throughProxy(c.link, proxy, 60));
        const fs::path json = home_ / "login.json";
        Clock::time_point signalled{};
        std::thread sender;
        const Outcome run = transfer({"products-web", "--json", json.string()}, {}, {}, [&](pid_t pid) {
            sender = std::thread([&, pid] {
                while (proxy.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                signalled = Clock::now();
                ::kill(pid, c.signal);
            });
        });
        const double seconds = secondsSince(signalled);
        sender.join();
        std::printf("[ measured ] signal during the %s login: ended %.2f s after it\n", c.name, seconds);

        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_LT(seconds, 4.0) << "two seconds are promised; the login's own time-out is 15 s";
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(jsonValue(readFile(json), "result"), "\"stopped\"");
        EXPECT_EQ(jsonValue(history().back(), "result"), "\"stopped\"");
        EXPECT_EQ(checksum("urunler"), before);
        fs::remove(json);
    }
}

// A run whose standard error is a full pipe that nobody reads is still ended by a second signal,
// with its JSON (here on standard output) and its history line: blocked on a stalled link and
// then on stderr as it reports the stop, or blocked on stderr in the middle of its rows.
TEST_F(TransferCli, SecondSignalEndsARunBlockedOnAFullStandardError) {
    struct Case {
        const char* name;
        bool stalled;           // a stalled MySQL link, which the stop cuts; else progress lines
        std::vector<int> signals;
        int code;
        const char* lastResort;  // what the JSON says when the run could not write its record
    };
    const Case cases[] = {
        {"stalled link, then stderr", true, {SIGTERM, SIGTERM}, 143, nullptr},
        {"stderr in the middle of the rows", false, {SIGINT, SIGTERM}, 130, "Ended by a second signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultProxy proxy("127.0.0.1", target_->server().port());
        writeSettings("buyuk", c.stalled ? throughProxy(Link::MySql, proxy, 60) : "");
        if (c.stalled) proxy.stallAfter(FaultProxy::ToServer, 200 * 1024);
        std::vector<std::string> args = {"products-web", "--mode", "atomic", "--json", "/dev/stdout"};
        if (c.stalled) args.push_back("--quiet");
        Clock::time_point signalled{};
        std::thread sender;
        const Outcome run = transfer(
            args, {"KORVALO_TRANSFER_PROGRESS_MS=0"}, {},
            [&](pid_t pid) {
                sender = std::thread([&, pid] {
                    const Clock::time_point start = Clock::now();
                    while ((c.stalled ? !proxy.stalled() : !blockedOnAPipe(pid)) && secondsSince(start) < 30) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    signalled = Clock::now();
                    for (const int signal : c.signals) {
                        ::kill(pid, signal);
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                });
            },
            true);
        const double seconds = secondsSince(signalled);
        sender.join();
        std::printf("[ measured ] %s: ended %.2f s after the first signal\n", c.name, seconds);

        EXPECT_EQ(run.code, c.code) << run.err;
        // A second at most before the cut, three more after the second signal.
        EXPECT_LT(seconds, 6.0);
        const std::string summary = jsonLine(run.out);
        EXPECT_EQ(jsonValue(summary, "result"), "\"stopped\"") << run.out;
        if (c.lastResort) {
            EXPECT_NE(summary.find(c.lastResort), std::string::npos) << summary;
        }
        ASSERT_EQ(history().size(), 1u);
        EXPECT_EQ(jsonValue(history().back(), "result"), "\"stopped\"");
        fs::remove(historyPath());
    }
}

// The SQL Server link cut in the middle of a reply: the run says that the link was lost, not that
// an unknown error happened.
TEST_F(TransferCli, CutSqlServerLinkSaysTheLinkWasLost) {
    FaultProxy proxy("127.0.0.1", source_->port());
    writeSettings("buyuk", throughProxy(Link::SqlServer, proxy, 60));
    proxy.cutAfter(FaultProxy::ToClient, 100 * 1024 + 7);
    const Clock::time_point start = Clock::now();
    const Outcome run = transfer({"products-web"});
    const double seconds = secondsSince(start);
    std::printf("[ measured ] cut SQL Server link: ended %.2f s after it started\n", seconds);

    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_LT(seconds, 10.0);
    EXPECT_NE(run.err.find("The link to the SQL Server at 127.0.0.1," + std::to_string(proxy.port()) +
                           " was lost while the server was answering."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Unknown error"), std::string::npos) << run.err;
    EXPECT_EQ(jsonValue(history().back(), "result"), "\"failed\"");
}

// ---------------------------------------------------------------------------------------------
// Answers that never come: what the run says of the table, and what it leaves on the server

// Sessions of the run's MySQL user that the server still keeps.
std::string sessionsOf(MariaDbServer& server, const char* user) {
    return *server.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + std::string(user) +
                         "'")[0][0];
}

// The answer to the statement that makes the change is withheld while the server carries it out:
// a new link finds out what became of it, and the run says so; where no new link gets through,
// the outcome is unknown (exit code 7, table_changed null, with the reason). Either way no session
// of the run stays on the server, and the next run goes through.
TEST_F(TransferCli, ALostAnswerToTheChangeIsLookedAtOnANewLink) {
    constexpr int kStall = 2;
    struct Case {
        const char* name;
        const char* mode;
        const char* statement;
        bool noNewLink;  // new links stall too
        int code;
        const char* changed;
        const char* says;
    };
    const Case cases[] = {
        {"merge", "merge", "COMMIT", false, 1, "true",
         "The link was lost after COMMIT was sent; Korvalo looked at the table on a new link. The changes were "
         "written to the table urunler."},
        {"atomic", "atomic", "RENAME TABLE", false, 1, "true",
         "The link was lost after RENAME TABLE was sent; Korvalo looked at the table on a new link. The table "
         "urunler was replaced with the new rows."},
        {"merge, no new link", "merge", "COMMIT", true, 7, "null",
         "Whether the table urunler changed is unknown: the link was lost after COMMIT was sent, and no new link "
         "could look at the table"},
        {"atomic, no new link", "atomic", "RENAME TABLE", true, 7, "null",
         "Whether the table urunler changed is unknown: the link was lost after RENAME TABLE was sent, and no new "
         "link could look at the table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings("dorvikaweb");
        ASSERT_EQ(transfer({"products-web", "--mode", "atomic"}).code, 0);
        target_->connect().execute("UPDATE urunler SET urun_adi = 'Eski' ORDER BY id LIMIT 5");
        FaultProxy proxy("127.0.0.1", target_->server().port());
        writeSettings("dorvikaweb", throughProxy(Link::MySql, proxy, kStall));
        proxy.stallAtStatement(c.statement, true, c.noNewLink);
        const fs::path json = home_ / "lost.json";
        const Clock::time_point start = Clock::now();
        const Outcome run = transfer({"products-web", "--mode", c.mode, "--json", json.string()});
        const double seconds = secondsSince(start);
        std::printf("[ measured ] %s: ended %.2f s after it started (stall_timeout = %d)\n", c.name, seconds, kStall);

        EXPECT_TRUE(proxy.stalled());
        EXPECT_EQ(run.code, c.code) << run.err;
        // The answer's bound, then a new link's login bound where it cannot get through.
        EXPECT_GE(seconds, kStall + 1 - 0.2);
        EXPECT_LT(seconds, c.noNewLink ? 12.0 : 8.0) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // The server did carry it out.
        EXPECT_EQ(*target_->connect().scalar("SELECT COUNT(*) FROM urunler WHERE urun_adi = 'Eski'"), "0");
        for (const std::string& record : {readFile(json), history().back()}) {
            EXPECT_EQ(jsonValue(record, "result"), "\"failed\"");
            EXPECT_EQ(jsonValue(record, "table_changed"), c.changed) << record;
            if (c.noNewLink) {
                EXPECT_NE(jsonValue(record, "table_changed_reason").find("Whether the table urunler changed is unknown"),
                          std::string::npos)
                    << record;
            } else {
                EXPECT_EQ(jsonValue(record, "table_changed_reason"), "<missing>");
            }
        }
        if (!c.noNewLink) {
            EXPECT_TRUE(helperTables().empty());
        }
        // Ended from a new link, or by the server once it had heard nothing for stall_timeout.
        EXPECT_EQ(sessionsOf(target_->server(), kMysqlUser), "0");

        writeSettings("dorvikaweb");
        const Outcome next = transfer({"products-web", "--mode", c.mode});
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_TRUE(helperTables().empty());
        fs::remove(json);
    }
}

// A merge whose link stalls at the end of its apply, with its row locks and the table's lock held
// and COMMIT never reaching the server: as soon as the run has given the link up, another session
// writes a row the merge had changed, and the next run goes through. Where a new link gets
// through, the old session is gone before it looks, and it finds the table as it was; where none
// does, the server has ended the session itself (its wait_timeout is stall_timeout while a run
// holds the table), and the run cannot tell whether COMMIT went in. (A session busy on a long
// statement, which only a KILL ends, is the db layer's test.)
TEST_F(TransferCli, AStalledMergeLeavesNothingHeldOnTheServer) {
    constexpr int kStall = 2;
    struct Case {
        const char* name;
        bool noNewLink;
        int code;
        const char* changed;
        const char* says;
    };
    const Case cases[] = {
        {"a new link looks", false, 1, "false",
         "Korvalo looked at the table on a new link. The table urunler was left as it was; none of its rows "
         "changed."},
        {"the server ends the session", true, 7, "null", "Whether the table urunler changed is unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings("dorvikaweb");
        ASSERT_EQ(transfer({"products-web", "--mode", "atomic"}).code, 0);
        MariaDbSession shop = target_->connect();
        shop.execute("UPDATE urunler SET urun_adi = 'Eski' ORDER BY id LIMIT 5");
        const std::string touched = *shop.scalar("SELECT MIN(id) FROM urunler WHERE urun_adi = 'Eski'");
        const std::string before = checksum("urunler");
        FaultProxy proxy("127.0.0.1", target_->server().port());
        writeSettings("dorvikaweb", throughProxy(Link::MySql, proxy, kStall));
        proxy.stallAtStatement("COMMIT", false, c.noNewLink);
        const Clock::time_point start = Clock::now();
        const Outcome run = transfer({"products-web", "--mode", "merge"});
        const double seconds = secondsSince(start);
        std::printf("[ measured ] %s: the stalled merge ended %.2f s after it started\n", c.name, seconds);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_LT(seconds, c.noNewLink ? 12.0 : 8.0) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(jsonValue(history().back(), "table_changed"), c.changed);
        EXPECT_EQ(checksum("urunler"), before);

        // Long enough to tell a held lock from a free row.
        shop.execute("SET SESSION innodb_lock_wait_timeout = 10");
        const Clock::time_point write = Clock::now();
        EXPECT_EQ(shop.execute("UPDATE urunler SET urun_adi = 'Dükkânın' WHERE id = " + touched), 1u);
        const double writeSeconds = secondsSince(write);
        std::printf("[ measured ] %s: the shop's write of a touched row took %.3f s\n", c.name, writeSeconds);
        EXPECT_LT(writeSeconds, 1.0);

        writeSettings("dorvikaweb");
        const Clock::time_point next = Clock::now();
        const Outcome again = transfer({"products-web", "--mode", "merge"});
        std::printf("[ measured ] %s: the next merge took %.2f s\n", c.name, secondsSince(next));
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(*shop.scalar("SELECT COUNT(*) FROM urunler WHERE urun_adi IN ('Eski', 'Dükkânın')"), "0");
    }
}

// A lost answer to a merge's COMMIT while the shop deletes the very rows the check looks at: a row
// that is gone is the shop's deletion as well as the merge's, so it never tells that the merge was
// written, nor that it was not. The outcome is unknown (exit code 7), whether COMMIT reached the
// server or not.
TEST_F(TransferCli, RowsTheShopDeletesNeverTellWhatBecameOfACommit) {
    constexpr int kStall = 2;
    struct Case {
        const char* name;
        bool commitReachesTheServer;
        bool mergeRemoves;  // else it adds
    };
    const Case cases[] = {
        {"COMMIT never arrives; the shop deletes the rows the merge removes", false, true},
        {"COMMIT carried out, its answer lost; the shop deletes the rows the merge adds", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings("dorvikaweb");
        ASSERT_EQ(transfer({"products-web", "--mode", "atomic"}).code, 0);
        MariaDbSession shop = target_->connect();
        std::string codes;
        if (c.mergeRemoves) {
            shop.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) VALUES "
                         "(1, 'GITTI-1', 'G', 'Gitti', 'ADET'), (1, 'GITTI-2', 'G', 'Gitti', 'ADET'), "
                         "(1, 'GITTI-3', 'G', 'Gitti', 'ADET')");
            codes = "'GITTI-1', 'GITTI-2', 'GITTI-3'";
        } else {
            for (const Row& row : target_->server().query("SELECT barkod FROM `" + target_->name() +
                                                          "`.urunler ORDER BY id DESC LIMIT 3")) {
                codes += (codes.empty() ? "'" : ", '") + *row[0] + "'";
            }
            shop.execute("DELETE FROM urunler WHERE barkod IN (" + codes + ")");
        }
        FaultProxy proxy("127.0.0.1", target_->server().port());
        writeSettings("dorvikaweb", throughProxy(Link::MySql, proxy, kStall));
        proxy.stallAtStatement("COMMIT", c.commitReachesTheServer);
        // Waits for the merge's row locks, and deletes as soon as they are gone.
        std::thread deleter([&] {
            while (!proxy.stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            shop.execute("SET SESSION innodb_lock_wait_timeout = 20");
            shop.execute("DELETE FROM urunler WHERE barkod IN (" + codes + ")");
        });
        const fs::path json = home_ / "kayip.json";
        const Outcome run = transfer({"products-web", "--mode", "merge", "--json", json.string()});
        deleter.join();
        EXPECT_EQ(run.code, 7) << run.err;
        EXPECT_NE(run.err.find("Whether the table urunler changed is unknown: the link was lost after COMMIT was sent"),
                  std::string::npos)
            << run.err;
        for (const std::string& record : {readFile(json), history().back()}) {
            EXPECT_EQ(jsonValue(record, "table_changed"), "null") << record;
        }
        EXPECT_EQ(*shop.scalar("SELECT COUNT(*) FROM urunler WHERE barkod IN (" + codes + ")"), "0");
        fs::remove(json);
    }
}

}  // namespace
}  // namespace korvalo::test
