#include "MySqlFixture.h"
#include "MySqlTestLinks.h"

#include "bindings/Bindings.h"
#include "base/Language.h"
#include "db/EUniError.h"
#include "db/mysql/MySqlClient.h"
#include "db/TUniTable.h"
#include "support/FaultProxy.h"
#include "support/TurkishLocale.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace korvalo {
namespace {

struct EventLog {
    int connects = 0;
    int disconnects = 0;
    void attach(TUniConnection& c) {
        c.AfterConnect = [this](TUniConnection&) { ++connects; };
        c.AfterDisconnect = [this](TUniConnection&) { ++disconnects; };
    }
};

class MySqlConnection : public MySqlTest {};

TEST_F(MySqlConnection, ConnectsOnceAndEqualSettingsChangeNothing) {
    auto c = connection();
    EventLog log;
    log.attach(*c);
    c->Connect();
    c->Connect();
    c->SetServer("127.0.0.1");
    c->SetPort(server().port());
    c->SetUsername("root");
    c->SetPassword(server().rootPassword());
    c->SetDatabase(db_->name());
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(log.connects, 1);
    EXPECT_EQ(log.disconnects, 0);
}

TEST_F(MySqlConnection, DifferingLoginSettingCloseAnOpenConnectionAndItsBindings) {
    struct Case {
        const char* what;
        std::function<void(TUniConnection&)> change;
    };
    const Case cases[] = {
        {"server", [](TUniConnection& c) { c.SetServer("localhost"); }},
        {"user", [](TUniConnection& c) { c.SetUsername("someone"); }},
        {"password", [](TUniConnection& c) { c.SetPassword("other"); }},
        {"port", [](TUniConnection& c) { c.SetPort(3306); }},
    };
    exec("CREATE TABLE urunler_like (barkod VARCHAR(50))");
    static constexpr FieldDef fields[] = {{"tbarkod", "barkod", FieldKind::String, 50, {}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = connection();
        EventLog log;
        log.attach(*c);
        TUniTable table("t", *c, "urunler_like", fields);
        table.Open();  // opens the connection implicitly
        ASSERT_EQ(log.connects, 1);
        k.change(*c);
        EXPECT_FALSE(c->Connected());
        EXPECT_FALSE(table.Active());
        EXPECT_EQ(log.disconnects, 1);
    }
}

TEST_F(MySqlConnection, DatabaseIsTrimmedAndSwitchedInPlace) {
    test::ScratchDatabase other;
    other.connect().execute("CREATE TABLE only_there (x INT)");
    auto c = connection();
    EventLog log;
    log.attach(*c);
    c->Connect();
    c->SetDatabase("  " + other.name() + " \t");
    EXPECT_EQ(c->Database(), other.name());
    EXPECT_TRUE(c->Connected());
    static constexpr FieldDef fields[] = {{"tx", "x", FieldKind::Integer, 0, {}}};
    TUniTable table("t", *c, "only_there", fields);
    EXPECT_NO_THROW(table.Open());
    EXPECT_EQ(log.connects, 1);
    EXPECT_EQ(log.disconnects, 0);
}

TEST_F(MySqlConnection, RefusedSwitchReportsTheServersText) {
    auto c = connection();
    c->Connect();
    try {
        c->SetDatabase("no_such_db");
        FAIL();
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Message(), "Unknown database 'no_such_db'");
    }
    EXPECT_EQ(c->Database(), "no_such_db");
}

TEST_F(MySqlConnection, FailedLoginsLeaveItClosedWithTheClientsText) {
    struct Case {
        const char* what;
        std::function<void(TUniConnection&)> setup;
        std::string expected;  // the start of the message
    };
    const Case cases[] = {
        {"password", [](TUniConnection& c) { c.SetPassword("wrong-secret"); },
         "Access denied for user 'root'@'127.0.0.1' (using password: YES)"},
        {"database", [](TUniConnection& c) { c.SetDatabase("nope"); }, "Unknown database 'nope'"},
        {"closed port", [](TUniConnection& c) { c.SetPort(1); }, "Can't connect to server on '127.0.0.1'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = connection();
        EventLog log;
        log.attach(*c);
        k.setup(*c);
        try {
            c->Connect();
            FAIL() << "connected";
        } catch (const EUniError& e) {
            EXPECT_EQ(e.Message().substr(0, k.expected.size()), k.expected) << e.Message();
            EXPECT_EQ(e.Message().find("wrong-secret"), std::string::npos);
            EXPECT_EQ(e.Message().find(server().rootPassword()), std::string::npos);
        }
        EXPECT_FALSE(c->Connected());
        EXPECT_EQ(log.connects, 0);
    }
}

// Text crosses as 8-bit text of the ANSI code page: under latin5 the Turkish letters survive; a
// utf8mb4 session also carries what latin5 lacks (€ … “ ” –).
TEST_F(MySqlConnection, SessionCharsetsCarryTurkishText) {
    exec("CREATE TABLE texts (id INT AUTO_INCREMENT PRIMARY KEY, body VARCHAR(100)) DEFAULT CHARSET=utf8mb4");
    static constexpr FieldDef fields[] = {{"textsid", "id", FieldKind::Integer, 0, {}},
                                          {"textsbody", "body", FieldKind::String, 100, {}}};
    struct Case {
        std::string charset;
        std::u16string text;
    };
    const Case cases[] = {
        {"", u"Tartılı ğĞüÜşŞıİöÖçÇ"},
        {"utf8mb4", u"Tartılı ğĞüÜşŞıİöÖçÇ € … “x” –"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.charset);
        exec("TRUNCATE TABLE texts");
        auto c = connection(k.charset);
        TUniTable table("texts", *c, "texts", fields);
        table.Open();
        table.Append();
        table.FindField("body")->SetAsString(WideToAnsi(k.text));
        table.Post();
        EXPECT_EQ(table.FindField("body")->AsWideString(), k.text);
        EXPECT_EQ(query("SELECT body FROM texts")[0][0], ToUtf8(k.text));
        table.Close();
        table.Open();
        EXPECT_EQ(table.FindField("body")->AsWideString(), k.text);
    }
}

// Texts MariaDB gives when its disk fills, with the server's own words kept after the sentence; a
// number that merely starts with 28 is not errno 28.
TEST(MySqlServerError, AFullDiskOrTableIsSaidInTheProgramsLanguage) {
    const std::string disk = "The MySQL server's disk is full. The server says: ";
    const std::string table = "The table is full: the MySQL server's disk is full, or the table has reached its "
                              "largest allowed size. The server says: ";
    struct Case {
        unsigned code;
        const char* server;
        std::string prefix;  // what comes before the server's text
    };
    const Case cases[] = {
        {1114, "The table 'urunler' is full", table},
        {1021, "Disk full (/var/lib/mysql/x); waiting for someone to free some space... (errno: 28 \"No space left on device\")", disk},
        {1030, "Got error 28 \"No space left on device\" from storage engine InnoDB", disk},
        {3, "Error writing file './web/urunler.ibd' (Errcode: 28 \"No space left on device\")", disk},
        {3, "Error writing file './web/urunler.ibd' (Errcode: 280)", ""},
        {1062, "Duplicate entry '28' for key 'barkod'", ""},
    };
    SetLanguage(Language::English);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const EUniError e = MySqlServerError(c.code, c.server);
        EXPECT_EQ(e.Message(), c.prefix + c.server);
        EXPECT_EQ(e.ErrorCode(), static_cast<int>(c.code));
    }
    SetLanguage(Language::Turkish);
    EXPECT_EQ(MySqlServerError(1021, "Disk full").Message(), "MySQL sunucusunun diski dolu. Sunucunun iletisi: Disk full");
    EXPECT_EQ(MySqlServerError(1062, "Duplicate entry").Kind(), Fault::Row);
}

// One thread per connection, and nothing beside a batch in flight: a use against the rule fails at
// once, while the batch goes on undisturbed; a batch that lost its link closes the connection.
TEST_F(MySqlConnection, UsesBesideABatchOrFromAnotherThreadFailAtOnce) {
    using Clock = std::chrono::steady_clock;
    auto c = connection();
    auto select = [&] { c->Use([](Client& client) { client.Execute("DO 1"); }); };
    select();
    c->StartBatch([](Client& client) { client.Execute("DO SLEEP(1)"); });
    ASSERT_TRUE(c->BatchInFlight());
    Clock::time_point start = Clock::now();
    EXPECT_THROW(select(), EConnectionMisuse);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    c->AwaitBatch();
    EXPECT_FALSE(c->BatchInFlight());
    EXPECT_TRUE(c->Connected());
    select();

    bool refused = false;
    std::thread([&] {
        try {
            select();
        } catch (const EConnectionMisuse&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused);

    // The link killed under a batch: abandoning it closes the connection.
    const std::string id = *query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + db_->name() +
                                  "' AND ID <> CONNECTION_ID() ORDER BY ID DESC LIMIT 1")[0][0];
    c->StartBatch([](Client& client) { client.Execute("DO SLEEP(10)"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    start = Clock::now();
    server().execute("KILL " + id);
    c->AbandonBatch();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(c->Connected());
    EXPECT_FALSE(c->BatchInFlight());
}

// A stop while the link is stalled ends the wait at once, though the stall bound is a minute:
// the cut reaches a read that is already blocked (on Windows a Winsock select, which a shutdown
// alone does not wake).
TEST_F(MySqlConnection, AStopEndsAWaitOnAStalledLinkAtOnce) {
    using Clock = std::chrono::steady_clock;
    test::FaultProxy proxy("127.0.0.1", server().port());
    ClientOptions options;
    options.stallTimeoutSeconds = 60;
    TUniConnection c("MySQL", options);
    test::PointAtAsRoot(c, proxy.port(), server().rootPassword(), db_->name());
    c.Use([](Client& client) { client.Execute("DO 1"); });
    proxy.stallAtStatement("DO SLEEP", false);
    Clock::time_point stopped{};
    std::thread stopper([&] {
        while (!proxy.stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The library is inside its wait by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stopped = Clock::now();
        c.Interrupt();
    });
    try {
        c.Use([](Client& client) { client.Execute("DO SLEEP(1)"); });
        ADD_FAILURE() << "the statement came back";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Kind(), Fault::LinkLost) << e.Message();
    }
    const Clock::time_point ended = Clock::now();
    stopper.join();
    const double seconds = std::chrono::duration<double>(ended - stopped).count();
    std::printf("[ measured ] the stalled link ended %.2f s after the stop\n", seconds);
    EXPECT_LT(seconds, 3.0);
    EXPECT_FALSE(c.Connected());
}

// A link given up while its session is busy on the server (a long statement, which neither
// wait_timeout nor the net time-outs end) leaves nothing held: a new link ends the session at once,
// and what looks afterwards (Aside) finds it gone. Where no new link gets through, Aside says so.
// A Turkish desktop's locale, which the window's toolkit takes on, changes nothing of a login or of
// what it reads: a DECIMAL is not cut at its point, as the C library's strtod does there, and a
// column named in capitals is found by its name in small letters.
TEST_F(MySqlConnection, UnderATurkishLocaleALoginReadsWhatItReadsElsewhere) {
    exec("CREATE TABLE fiyat (ID INT, FIYAT DECIMAL(10,2), ISIM VARCHAR(20)); "
         "INSERT INTO fiyat VALUES (1, 12.50, 'I\xC4\xB1\xC4\xB0i')");
    test::TurkishLocale turkish;
    if (!turkish.active()) GTEST_SKIP() << test::TurkishLocale::kMissing;
    for (const std::string charset : {"latin5", "utf8mb4"}) {
        SCOPED_TRACE(charset);
        auto c = connection(charset);
        static constexpr FieldDef fields[] = {
            {"tid", "id", FieldKind::Integer, 0, {}},
            {"tfiyat", "fiyat", FieldKind::Float, 0, {}},
            {"tisim", "isim", FieldKind::String, 20, {}},
        };
        TUniTable table("t", *c, "fiyat", fields);
        ASSERT_NO_THROW(table.Open());
        ASSERT_FALSE(table.Eof());
        ASSERT_NE(table.FindField("ID"), nullptr);
        EXPECT_EQ(table.Field(0).AsInteger(), 1);
        EXPECT_EQ(table.Field(1).AsFloat(), 12.5);
        EXPECT_EQ(AnsiToUtf8(table.Field(2).AsString()), "I\xC4\xB1\xC4\xB0i");
    }
}

TEST_F(MySqlConnection, AGivenUpLinkLeavesNoSessionBehind) {
    using Clock = std::chrono::steady_clock;
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "a new link gets through" : "no new link gets through");
        test::FaultProxy proxy("127.0.0.1", server().port());
        ClientOptions options;
        options.stallTimeoutSeconds = 1;
        options.lockWaitTimeoutSeconds = 1;
        TUniConnection c("MySQL", options);
        test::PointAtAsRoot(c, proxy.port(), server().rootPassword(), db_->name());
        const auto value = [&](const std::string& sql) { return test::OneValue(c, sql); };
        // The server drops a session stuck half way through a packet within the stall bound too.
        EXPECT_EQ(value("SELECT @@session.net_read_timeout"), "1");
        EXPECT_EQ(value("SELECT @@session.net_write_timeout"), "1");
        const std::string id = value("SELECT CONNECTION_ID()");
        ASSERT_EQ(value("SELECT GET_LOCK('korvalo-held', 0)"), "1");

        proxy.stallAtStatement("DO SLEEP", true, !reachable);
        const Clock::time_point start = Clock::now();
        try {
            c.Use([](Client& client) { client.Execute("DO SLEEP(30)"); });
            ADD_FAILURE() << "the statement came back";
        } catch (const EUniError& e) {
            EXPECT_EQ(e.Kind(), Fault::LinkLost) << e.Message();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("[ measured ] %s: the link was given up %.2f s after the statement\n",
                    reachable ? "reachable" : "unreachable", seconds);
        EXPECT_FALSE(c.Connected());
        // The answer's bound (stall + lock wait), and where no new link gets through its login's.
        EXPECT_GE(seconds, 1.9);
        EXPECT_LT(seconds, reachable ? 3.5 : 4.5);
        if (reachable) {
            EXPECT_TRUE(query("SELECT ID FROM information_schema.PROCESSLIST WHERE ID = " + id).empty());
            EXPECT_EQ(query("SELECT IS_FREE_LOCK('korvalo-held')"), (test::Rows{{"1"}}));
            const std::string other = c.Aside([](Client& client) {
                client.Execute("DO 1");
                return std::string("looked");
            });
            EXPECT_EQ(other, "looked");
        } else {
            try {
                c.Aside([](Client&) {});
                ADD_FAILURE() << "looked without ending the session";
            } catch (const EUniError& e) {
                EXPECT_NE(e.Message().find("sunucudaki eski oturum (" + id + ") sonlandırılamadı"), std::string::npos)
                    << e.Message();
            }
            server().execute("KILL " + id);
        }
    }
}

}  // namespace
}  // namespace korvalo
