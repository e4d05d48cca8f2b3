/*
 * Tests the MariaDB test support: root login over TCP, creating users and tables, errors from
 * scripts, text round trips under session charsets, the reference target tables, stopping a
 * private server, and the standalone launcher run as a child process. Most tests work on
 * sharedMariaDb() or a ScratchDatabase; the stop test starts its own MariaDbServer so stopping it
 * leaves the shared one alone. The launcher test forks and execs the program at
 * KORVALO_MARIADB_TEST_SERVER, reads the port from a pipe on its stdout and finds its data folder
 * in the stderr it wrote to a file.
 */
#include "support/MariaDbServer.h"

#include <gtest/gtest.h>

#include <mysqld_error.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace korvalo::test {
namespace {

namespace fs = std::filesystem;

TEST(MariaDbServer, RootLogsInOverTcpWithItsPasswordOnly) {
    MariaDbServer& server = sharedMariaDb();
    EXPECT_EQ(server.query("SELECT CURRENT_USER()"), (Rows{{"root@127.0.0.1"}}));

    ConnectOptions wrong;
    wrong.password = "not-" + server.rootPassword();
    try {
        server.connect(wrong);
        FAIL() << "a wrong password was accepted";
    } catch (const MariaDbError& e) {
        EXPECT_EQ(e.code(), unsigned(ER_ACCESS_DENIED_ERROR)) << e.what();
    }
}

// The password holds '@', a blank and single quotes, so createUser and the login must pass it
// through quoting intact.
TEST(MariaDbServer, CreatesDatabaseUserAndTable) {
    ScratchDatabase db;
    db.server().createUser("korvalo_app", "p@ss 'w0rd'", db.name());

    ConnectOptions login;
    login.user = "korvalo_app";
    login.password = "p@ss 'w0rd'";
    login.database = db.name();
    MariaDbSession app = db.server().connect(login);
    app.executeScript("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, ad VARCHAR(20));\n"
                      "INSERT INTO t (ad) VALUES ('bir'), (NULL);");
    // A SQL NULL comes back as std::nullopt, so it stays distinct from an empty string.
    EXPECT_EQ(app.query("SELECT id, ad FROM t ORDER BY id"), (Rows{{"1", "bir"}, {"2", std::nullopt}}));
}

// The first statement succeeds and the second names a missing table, so the error must carry
// ER_NO_SUCH_TABLE and count the failing statement as number 2.
TEST(MariaDbServer, ScriptErrorNamesTheFailingStatement) {
    ScratchDatabase db;
    try {
        db.connect().executeScript("CREATE TABLE a (x INT); INSERT INTO nope VALUES (1); SELECT 1");
        FAIL() << "the script succeeded";
    } catch (const MariaDbError& e) {
        EXPECT_EQ(e.code(), unsigned(ER_NO_SUCH_TABLE));
        EXPECT_NE(std::string(e.what()).find("statement 2"), std::string::npos) << e.what();
    }
}

// Text written under a session charset is stored as utf8mb4 and reads back unchanged under the
// same charset.
TEST(MariaDbServer, StoresAndReadsBackTextUnderSessionCharsets) {
    struct Case {
        const char* charset;
        std::string sent;  // bytes in the session charset
    };
    const std::string utf8 = "\xC3\x87" "a\xC4\x9Fr\xC4\xB1 \xC5\x9E" "i\xC5\x9F" "e \xC4\xB0\xC4\x9F" "d\xC4\xB1r";  // Çağrı Şişe İğdır
    // Each case holds the same words in its own charset's bytes, which is why both rows must read
    // back from the root session as the utf8 string.
    const Case cases[] = {
        {"latin5", "\xC7" "a\xF0r\xFD \xDE" "i\xFE" "e \xDD\xF0" "d\xFDr"},
        {"utf8mb4", utf8},
    };

    ScratchDatabase db;
    db.connect().execute("CREATE TABLE metin (cs VARCHAR(10), ad VARCHAR(50)) DEFAULT CHARSET=utf8mb4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        // A session opened with this charset, so the server converts what it sends and returns.
        MariaDbSession session = db.connect(c.charset);
        session.execute(std::string("INSERT INTO metin VALUES ('") + c.charset + "', " +
                        session.quote(c.sent) + ")");
        EXPECT_EQ(session.scalar(std::string("SELECT ad FROM metin WHERE cs = '") + c.charset + "'"),
                  c.sent);
        // Reading through the root session checks what was stored in the utf8mb4 column, not only
        // that the same session gets its own bytes back.
        EXPECT_EQ(db.server().query(std::string("SELECT ad FROM `") + db.name() +
                                    "`.metin WHERE cs = '" + c.charset + "'"),
                  (Rows{{utf8}}));
    }
}

TEST(ReferenceTargets, LoadWithTheDeclaredColumns) {
    ScratchDatabase db;
    db.loadReferenceTargets();
    MariaDbSession session = db.connect();

    const Rows columns = session.query(
        "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, EXTRA FROM information_schema.COLUMNS"
        " WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_NAME IN"
        " ('id', 'barkod', 'birim', 'birim_kodu', 'satis_fiyati_5', 'cari_id', 'type', 'address',"
        "  'aktif_mi', 'cari_satis_fiyati', 'efatura_kontrol_tarihi', 'ulke_kodu')"
        " ORDER BY TABLE_NAME, ORDINAL_POSITION");
    const Rows expected = {
        {"cari_kart", "cari_id", "int(11)", "NO", "auto_increment"},
        {"cari_kart", "type", "char(8)", "YES", ""},
        {"cari_kart", "address", "text", "YES", ""},
        {"cari_kart", "aktif_mi", "tinyint(1)", "YES", ""},
        {"cari_kart", "efatura_kontrol_tarihi", "datetime", "YES", ""},
        {"cari_kart", "ulke_kodu", "varchar(2)", "YES", ""},
        {"cari_kart", "cari_satis_fiyati", "varchar(1)", "YES", ""},
        {"urunler", "id", "int(11)", "NO", "auto_increment"},
        {"urunler", "barkod", "varchar(50)", "NO", ""},
        {"urunler", "satis_fiyati_5", "double", "YES", ""},
        {"urunler", "birim", "varchar(20)", "NO", ""},
        {"urunler", "birim_kodu", "varchar(3)", "YES", ""},
    };
    EXPECT_EQ(columns, expected);
    // The column counts per table pin the whole shape, beyond the twelve columns checked by name
    // above.
    EXPECT_EQ(session.query("SELECT TABLE_NAME, COUNT(*) FROM information_schema.COLUMNS"
                            " WHERE TABLE_SCHEMA = DATABASE() GROUP BY TABLE_NAME ORDER BY 1"),
              (Rows{{"cari_kart", "33"}, {"urunler", "27"}}));
    EXPECT_EQ(session.query("SELECT DISTINCT CHARACTER_SET_NAME FROM information_schema.COLUMNS"
                            " WHERE TABLE_SCHEMA = DATABASE() AND CHARACTER_SET_NAME IS NOT NULL"),
              (Rows{{"utf8mb4"}}));
    // Only PRIMARY indexes exist, one per table, each unique (NON_UNIQUE 0).
    EXPECT_EQ(session.query("SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE FROM information_schema.STATISTICS"
                            " WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1"),
              (Rows{{"cari_kart", "PRIMARY", "0"}, {"urunler", "PRIMARY", "0"}}));

    // Strict mode: the NOT NULL columns alone make a row; everything else has a default.
    session.executeScript(
        "INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim)"
        " VALUES (1, '869', 'S1', 'Su', 'ADET');"
        "INSERT INTO cari_kart (firma_id, cari_kod) VALUES (1, 'C1');");
    EXPECT_EQ(session.query("SELECT id, satis_para_birimi_1 FROM urunler"), (Rows{{"1", "TRY"}}));
    EXPECT_EQ(session.query("SELECT cari_id, aktif_mi, ulke_kodu, sube_id FROM cari_kart"),
              (Rows{{"1", "1", "TR", std::nullopt}}));
}

TEST(MariaDbServer, StopEndsTheServerAndRemovesItsFolder) {
    MariaDbServer server;
    MariaDbOptions options;
    options.rootPassword = "another";
    options.durable = false;
    server.start(options);
    const pid_t pid = server.pid();
    const fs::path folder = server.directory();
    const auto port = server.port();
    ASSERT_TRUE(fs::exists(folder / "data"));
    // durable = false must show as innodb_flush_log_at_trx_commit 0 on the running server.
    ASSERT_EQ(server.query("SELECT @@innodb_flush_log_at_trx_commit"), (Rows{{"0"}}));

    server.stop();
    EXPECT_FALSE(server.running());
    // kill with signal 0 only probes the process; -1 means no process with that pid remains after
    // stop.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_FALSE(fs::exists(folder));
    ConnectOptions login;
    login.password = "another";
    // After stop, connecting to the old port with the old password must fail.
    EXPECT_THROW(MariaDbSession(port, "", login), MariaDbError);
}

// The demo and benchmark scripts start the standalone launcher, read the port from its first
// line and stop it with SIGTERM.
TEST(MariaDbTestServerProgram, PrintsPortServesAndCleansUpOnSigterm) {
    // The pid in the file name keeps parallel test runs from writing into one stderr file.
    const fs::path errLog =
        fs::temp_directory_path() / ("korvalo-launcher-" + std::to_string(getpid()) + ".err");

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, stdout goes to the pipe and stderr to the file; exit code 126 marks a file
    // that could not be opened and 127 a failed exec, both seen by the parent as a failed status.
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (!std::freopen(errLog.c_str(), "w", stderr))
            _exit(126);
        execl(KORVALO_MARIADB_TEST_SERVER, KORVALO_MARIADB_TEST_SERVER, "--port", "0",
              "--root-password", "demo", "--database", "demo", "--reference-targets",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[32] = {};
    // Only the first line is read; atoi turns text that is not a number into 0, which skips the
    // session below.
    const bool gotLine = std::fgets(line, sizeof line, stream) != nullptr;
    const int port = std::atoi(line);

    // Even without a port the child is still signalled and reaped below, so it never outlives the
    // test; the EXPECTs after that report the failure.
    if (gotLine && port > 0) {
        ConnectOptions login;
        login.password = "demo";
        login.database = "demo";
        MariaDbSession session(static_cast<std::uint16_t>(port), "", login);
        EXPECT_EQ(session.query("SELECT COUNT(*) FROM urunler"), (Rows{{"0"}}));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(stream);

    EXPECT_TRUE(gotLine);
    EXPECT_GT(port, 0);
    // Exit status 0 shows the launcher took the signal path, stopped the server and returned
    // normally.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string err = readTextFile(errLog);
    const auto at = err.find("data in ");
    ASSERT_NE(at, std::string::npos) << err;
    // The folder is the text from after "data in " (8 characters) to the end of that line of
    // stderr.
    const fs::path folder = err.substr(at + 8, err.find('\n', at) - at - 8);
    EXPECT_FALSE(fs::exists(folder)) << folder;
    fs::remove(errLog);
}

} // namespace
} // namespace korvalo::test
