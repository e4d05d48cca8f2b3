// The TDS test server against the real unixODBC driver manager and FreeTDS ODBC driver.
#include "tds/OdbcClient.h"
#include "tds/TdsTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace korvalo::tds {
namespace {

using test::Diagnostic;

// The login the servers in this file accept; the connection helpers default to it.
constexpr const char* kUser = "sa";
constexpr const char* kPassword = "Gizli-1";

// Text format part of the fixture: it exercises quoting and the fault options.
constexpr const char* kFixtureText = R"(# Korvalo TDS test fixture
database dorvikaweb

table texts
column id int
column v  varchar(40)
column n  nvarchar(40)
row 1 | "  both ends  "  | "  both ends  "
row 2 | "a\tb\r\nc"       | "a\tb\r\nc"
row 3 | "\u{1}x\u{1F}"    | "\u{1}x\u{1F}"
row 4 | ""                | ""
row 5 | NULL              | null
row 6 | "NULL"            | "a | b \"q\" \\"
row 7 |   bare text       | 中文 ok

table slow packet_delay_ms=20
column id int
column pad char(200)
generate 200

table dropping drop_after_rows=300
column id int
column pad char(200)
generate 1000

database Other
table elsewhere
column x int
row 42
)";

// One column per served type. This order fixes the column positions:
// ColumnMetadataMatchesSqlServer lists its cases in the same order, and ValuesOfEveryTypeAndNulls
// maps names to positions through this list.
std::vector<Column> typeColumns() {
    return {{"id", "int identity"},   {"i", "int"},           {"si", "smallint"},        {"ti", "tinyint"},
            {"bi", "bigint"},         {"b", "bit"},           {"f", "float"},            {"r", "real"},
            {"m", "money"},           {"sm", "smallmoney"},   {"d", "decimal(18,2)"},    {"n", "numeric(38,10)"},
            {"dt", "datetime"},       {"sdt", "smalldatetime"}, {"vc", "varchar(30)"},   {"c", "char(10)"},
            {"nv", "nvarchar(30)"},   {"nc", "nchar(10)"},    {"g", "uniqueidentifier"}, {"t", "text"},
            {"nt", "ntext"},          {"img", "image"},       {"vmax", "varchar(max)"},  {"nvmax", "nvarchar(max)"}};
}

// 6000 two-byte UTF-8 letters. As the vmax expectation shows, each one arrives as one byte in the
// client code page, so the value is 6000 bytes long and spans more than one packet.
const std::string kLongTurkish = [] {
    std::string s;
    for (int i = 0; i < 6000; ++i) s += "ğ";  // 6000 bytes on the wire: more than one packet
    return s;
}();

// Starts from the text fixture and adds the types and big tables in code. findDatabase is given a
// different case than the text's "database" line, and its result is dereferenced without a check,
// so the lookup must be case-insensitive and must find the database.
Fixture makeFixture() {
    Fixture fixture = Fixture::parse(kFixtureText, "kFixtureText");
    Database& db = *fixture.findDatabase("DorvikaWeb");
    // Only id is set, because it is the identity column; every other value stays empty, and
    // ValuesOfEveryTypeAndNulls expects each of them to read back as NULL.
    Row nulls(typeColumns().size());
    nulls[0] = "2";
    // One value per typeColumns entry, in the same order. The image value is built with an
    // explicit length so that its leading zero byte is kept.
    db.addTable("types", typeColumns())
        .addRow({"1", "-2147483648", "-32768", "255", "9223372036854775807", "1", "3.5", "0.25", "1234.5678", "-12.5",
                 "12345.675", "-123456789012345678.0123456789", "2024-01-31 13:45:10.123", "2024-01-31 13:45:40",
                 "Tartılı", "abc", "Çay 中", "ğ", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "İstanbul şehri", "ntext 中文",
                 std::string("\0\xFF\x10", 3), kLongTurkish, "nmax 中"})
        .addRow(nulls);

    // 100,000 rows of 130 columns, produced while they are sent.
    std::vector<Column> wide{{"id", "int"}};
    // Columns alternate: odd i is varchar(20) and even i is int, so c129 is varchar and c130 is
    // int. LargeResultArrivesWhole checks generated values of exactly these two kinds.
    for (int i = 2; i <= 130; ++i) wide.emplace_back("c" + std::to_string(i), i % 2 ? "varchar(20)" : "int");
    db.addTable("big", wide).generateRows(100'000);
    return fixture;
}

class TdsServerTest : public ::testing::Test {
protected:
    // One server is started for the whole suite, and every TEST_F case shares it. Cases that need
    // their own setup, such as a silent server or a changed fixture, start a separate
    // TdsTestServer instead.
    static void SetUpTestSuite() {
        server_ = new TdsTestServer(makeFixture(), kUser, kPassword);
        // KORVALO_TDS_LOG=1 shows what the driver sent, for diagnosing a failing case.
        if (std::getenv("KORVALO_TDS_LOG"))
            server_->setLog([](std::string_view line) { std::fprintf(stderr, "tds: %.*s\n", int(line.size()), line.data()); });
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Defaults to the fixture's database spelled in a different case than the fixture text,
    // together with the accepted login.
    static std::string connection(std::string_view database = "DorvikaWeb", std::string_view user = kUser,
                                  std::string_view password = kPassword) {
        return test::connectionString(server_->port(), database, user, password);
    }

    static TdsTestServer* server_;
};

TdsTestServer* TdsServerTest::server_ = nullptr;

// True when any diagnostic carries the native error number and contains text as a substring, so
// expected messages may be prefixes of longer ones.
bool contains(const std::vector<Diagnostic>& diagnostics, long native, const std::string& text) {
    for (const auto& d : diagnostics)
        if (d.native == native && d.text.find(text) != std::string::npos) return true;
    return false;
}

// ---- column metadata and values of every type ----

TEST_F(TdsServerTest, ColumnMetadataMatchesSqlServer) {
    struct Case {
        const char* column;
        SQLSMALLINT type;
        SQLULEN size;
        SQLSMALLINT decimals;
        SQLLEN autoUnique;
        const char* typeName;
    };
    // Indexed by column position in the loop below, so the entries must follow typeColumns order;
    // the count check guards against a missing entry.
    const Case cases[] = {
        {"id", SQL_INTEGER, 10, 0, 1, "int"},
        {"i", SQL_INTEGER, 10, 0, 0, "int"},
        {"si", SQL_SMALLINT, 5, 0, 0, "smallint"},
        {"ti", SQL_TINYINT, 3, 0, 0, "tinyint"},
        {"bi", SQL_BIGINT, 19, 0, 0, "bigint"},
        {"b", SQL_BIT, 1, 0, 0, "bit"},
        {"f", SQL_DOUBLE, 53, 0, 0, "float"},
        {"r", SQL_REAL, 24, 0, 0, "real"},
        {"m", SQL_DECIMAL, 19, 4, 0, "money"},
        {"sm", SQL_DECIMAL, 10, 4, 0, "money"},  // FreeTDS names smallmoney "money" too
        {"d", SQL_NUMERIC, 18, 2, 0, "decimal"},
        {"n", SQL_NUMERIC, 38, 10, 0, "numeric"},
        {"dt", SQL_TYPE_TIMESTAMP, 23, 3, 0, "datetime"},
        {"sdt", SQL_TYPE_TIMESTAMP, 16, 0, 0, "datetime"},
        {"vc", SQL_VARCHAR, 30, 0, 0, "varchar"},
        {"c", SQL_CHAR, 10, 0, 0, "char"},
        {"nv", SQL_WVARCHAR, 30, 0, 0, "nvarchar"},
        {"nc", SQL_WCHAR, 10, 0, 0, "nchar"},
        {"g", SQL_GUID, 36, 0, 0, "uniqueidentifier"},
        {"t", SQL_LONGVARCHAR, 2147483647, 0, 0, "text"},
        {"nt", SQL_WLONGVARCHAR, 1073741823, 0, 0, "ntext"},
        {"img", SQL_LONGVARBINARY, 2147483647, 0, 0, "image"},
        {"vmax", SQL_VARCHAR, 0, 0, 0, "varchar"},
        {"nvmax", SQL_WVARCHAR, 0, 0, 0, "nvarchar"},
    };
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    test::Statement s(c);
    ASSERT_TRUE(s.execute("SELECT * FROM types")) << test::describe(s.diagnostics());
    ASSERT_EQ(s.columnCount(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < s.columnCount(); ++i) {
        const Case& expected = cases[i];
        const auto d = s.describe(i + 1);
        SCOPED_TRACE(expected.column);
        EXPECT_EQ(d.name, expected.column);
        EXPECT_EQ(d.type, expected.type);
        EXPECT_EQ(d.size, expected.size);
        EXPECT_EQ(d.decimals, expected.decimals);
        EXPECT_EQ(d.autoUnique, expected.autoUnique);
        // Only the identity column is expected to be NOT NULL.
        EXPECT_EQ(d.nullable, expected.autoUnique ? SQL_NO_NULLS : SQL_NULLABLE);
        EXPECT_EQ(d.typeName, expected.typeName);
    }
}

TEST_F(TdsServerTest, ValuesOfEveryTypeAndNulls) {
    struct Case {
        const char* column;
        SQLSMALLINT cType;
        std::string expected;
    };
    // Looked up by name rather than position, so a subset in any order is enough. nt and nvmax are
    // read as wide characters further down.
    const std::vector<Case> cases = {
        {"id", SQL_C_CHAR, "1"},
        {"i", SQL_C_CHAR, "-2147483648"},
        {"si", SQL_C_CHAR, "-32768"},
        {"ti", SQL_C_CHAR, "255"},
        {"bi", SQL_C_CHAR, "9223372036854775807"},
        {"b", SQL_C_CHAR, "1"},
        {"f", SQL_C_CHAR, "3.5"},
        {"r", SQL_C_CHAR, "0.25"},
        {"m", SQL_C_CHAR, "1234.5678"},
        {"sm", SQL_C_CHAR, "-12.5000"},
        {"d", SQL_C_CHAR, "12345.68"},  // rounded to the column's scale
        {"n", SQL_C_CHAR, "-123456789012345678.0123456789"},
        {"dt", SQL_C_CHAR, "2024-01-31 13:45:10.123"},
        {"sdt", SQL_C_CHAR, "2024-01-31 13:46:00"},  // smalldatetime rounds to the minute
        {"vc", SQL_C_CHAR, "\x54\x61\x72\x74\xFD\x6C\xFD"},  // Tartılı in Windows-1254
        {"c", SQL_C_CHAR, "abc       "},                      // padded by the server
        {"nv", SQL_C_CHAR, "\xC7" "ay ?"},                     // 中 has no Windows-1254 byte
        {"nc", SQL_C_CHAR, "\xF0         "},
        {"g", SQL_C_CHAR, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {"t", SQL_C_CHAR, "\xDDstanbul \xFE" "ehri"},
        {"img", SQL_C_BINARY, std::string("\0\xFF\x10", 3)},
        {"vmax", SQL_C_CHAR, std::string(6000, '\xF0')},
    };
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    test::Statement s(c);
    ASSERT_TRUE(s.execute("SELECT * FROM types")) << test::describe(s.diagnostics());
    ASSERT_EQ(s.fetch(), SQL_SUCCESS);
    const auto columns = typeColumns();
    // Gives the 1-based ODBC column number of a name, or 0 when the name is not in typeColumns.
    const auto position = [&](const char* name) {
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].name == name) return static_cast<int>(i + 1);
        return 0;
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.column);
        EXPECT_EQ(s.bytes(position(expected.column), expected.cType), expected.expected);
    }
    // The second row is the one built from nulls in makeFixture.
    ASSERT_EQ(s.fetch(), SQL_SUCCESS);
    EXPECT_EQ(s.bytes(1), "2");
    // bytes returns nullopt for a NULL value, which separates NULL from an empty string.
    for (int i = 2; i <= static_cast<int>(columns.size()); ++i) EXPECT_EQ(s.bytes(i), std::nullopt) << columns[i - 1].name;
    EXPECT_EQ(s.fetch(), SQL_NO_DATA);

    // Unicode columns read as SQL_C_WCHAR arrive whole, whatever the client code page lacks.
    test::Statement w(c);
    ASSERT_TRUE(w.execute("SELECT nv, nc, nt, nvmax FROM types")) << test::describe(w.diagnostics());
    ASSERT_EQ(w.fetch(), SQL_SUCCESS);
    EXPECT_EQ(w.wide(1), u"Çay 中");
    EXPECT_EQ(w.wide(2), u"ğ         ");
    EXPECT_EQ(w.wide(3), u"ntext 中文");
    EXPECT_EQ(w.wide(4), u"nmax 中");
}

TEST_F(TdsServerTest, QuotedFixtureTextArrivesExactly) {
    struct Case {
        std::optional<std::string> varcharBytes;
        std::optional<std::u16string> nvarchar;
    };
    // One entry per row of the texts table, in order. Row 5 gives NULL for both the upper- and
    // lower-case spellings, and row 6's quoted "NULL" stays text.
    const Case cases[] = {
        {"  both ends  ", u"  both ends  "},
        {"a\tb\r\nc", u"a\tb\r\nc"},
        {"\x01x\x1F", u"\x01x\x1F"},
        {"", u""},
        {std::nullopt, std::nullopt},
        {"NULL", u"a | b \"q\" \\"},
        {"bare text", u"中文 ok"},
    };
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    test::Statement s(c);
    ASSERT_TRUE(s.execute("select * from texts;")) << test::describe(s.diagnostics());
    for (const Case& expected : cases) {
        ASSERT_EQ(s.fetch(), SQL_SUCCESS);
        // The trace shows the row's id; dereferencing is valid because id is never NULL in this
        // table.
        SCOPED_TRACE(*s.bytes(1));
        EXPECT_EQ(s.bytes(2), expected.varcharBytes);
        EXPECT_EQ(s.wide(3), expected.nvarchar);
    }
    EXPECT_EQ(s.fetch(), SQL_NO_DATA);
}

TEST_F(TdsServerTest, EveryTdsVersionFrom72To74Works) {
    struct Case {
        const char* version;
        const char* encryption;
    };
    // Each version from 7.2 to 7.4, with 7.3 also asking for encryption.
    for (const Case& v : {Case{"7.2", "off"}, Case{"7.3", "request"}, Case{"7.4", "off"}}) {
        SCOPED_TRACE(v.version);
        test::Connection c;
        // The extra arguments come after the same fifth argument the silent-server test lowers to
        // 2, then the TDS version and the encryption setting.
        ASSERT_TRUE(c.connect(test::connectionString(server_->port(), "DorvikaWeb", kUser, kPassword, 5, v.version,
                                                     v.encryption)))
            << test::describe(c.diagnostics());
        test::Statement s(c);
        ASSERT_TRUE(s.execute("SELECT vc, c, nvmax, img FROM types")) << test::describe(s.diagnostics());
        ASSERT_EQ(s.fetch(), SQL_SUCCESS);
        EXPECT_EQ(s.bytes(1), "Tart\xFDl\xFD");
        EXPECT_EQ(s.bytes(2), "abc       ");
        EXPECT_EQ(s.wide(3), u"nmax 中");
        EXPECT_EQ(s.bytes(4, SQL_C_BINARY), std::string("\0\xFF\x10", 3));
    }
}

// 100,000 generated rows of 130 columns must all arrive, and the fetch loop must end with
// SQL_NO_DATA rather than an error.
TEST_F(TdsServerTest, LargeResultArrivesWhole) {
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    test::Statement s(c);
    ASSERT_TRUE(s.execute("SELECT * FROM dbo.big")) << test::describe(s.diagnostics());
    ASSERT_EQ(s.columnCount(), 130);
    long rows = 0;
    SQLRETURN rc;
    while ((rc = s.fetch()) == SQL_SUCCESS) {
        ++rows;
        // Spot-checks four rows, comparing the id and the last two columns with values derived
        // from the row number.
        if (rows % 25'000 == 0) {
            EXPECT_EQ(s.bytes(1), std::to_string(rows));
            EXPECT_EQ(s.bytes(130), std::to_string(rows));
            EXPECT_EQ(s.bytes(129), "r" + std::to_string(rows) + "c129");
        }
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << test::describe(s.diagnostics());
    EXPECT_EQ(rows, 100'000);
}

// A list of quoted or bare columns sends just those, in the list's order; WHERE between two numbers
// sends the columns' description with every row or with none, from stored and generated rows alike.
TEST_F(TdsServerTest, ColumnListsAndAConstantWhereShapeTheResult) {
    struct Case {
        const char* sql;
        std::vector<std::string> columns;
        long rows;
        std::optional<std::string> first;  // the first row's first value
    };
    // Bare and bracketed names, a qualified table, spaced and unspaced "1=0", and stored as well
    // as generated tables.
    const Case cases[] = {
        {"SELECT [n], v FROM [texts]", {"n", "v"}, 7, "  both ends  "},
        {"SELECT id FROM texts WHERE 1=1", {"id"}, 7, "1"},
        {"SELECT * FROM [dbo].[texts] WHERE 1=0", {"id", "v", "n"}, 0, std::nullopt},
        {"SELECT [c129], [id] FROM big WHERE 1 = 0", {"c129", "id"}, 0, std::nullopt},
        {"SELECT [c129], [id] FROM big", {"c129", "id"}, 100'000, "r1c129"},
    };
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.sql);
        test::Statement s(c);
        ASSERT_TRUE(s.execute(k.sql)) << test::describe(s.diagnostics());
        ASSERT_EQ(s.columnCount(), static_cast<int>(k.columns.size()));
        for (std::size_t i = 0; i < k.columns.size(); ++i) EXPECT_EQ(s.describe(static_cast<int>(i) + 1).name, k.columns[i]);
        long rows = 0;
        std::optional<std::string> first;
        while (s.fetch() == SQL_SUCCESS) {
            // Keeps only the first row's first value; an empty result leaves first as nullopt.
            if (rows++ == 0) first = s.bytes(1);
        }
        EXPECT_EQ(rows, k.rows);
        EXPECT_EQ(first, k.first);
    }
}

// ---- names, databases and errors ----

TEST_F(TdsServerTest, NamesCompareCaseInsensitivelyAndUseSwitchesDatabase) {
    test::Connection c;
    // The database name is given in upper case; catalog() must report the fixture's own spelling.
    ASSERT_TRUE(c.connect(connection("DORVIKAWEB"))) << test::describe(c.diagnostics());
    EXPECT_EQ(c.catalog(), "dorvikaweb");  // the server's spelling
    {
        test::Statement s(c);
        // Mixed-case keywords, a bracketed schema and table, and " ;" at the end all go through
        // the SQL parser.
        ASSERT_TRUE(s.execute("SeLeCt * FrOm [dbo].[TEXTS] ;")) << test::describe(s.diagnostics());
        EXPECT_EQ(s.fetch(), SQL_SUCCESS);
    }
    // Switching through the connection attribute must also report the server's spelling of the
    // name.
    ASSERT_TRUE(c.setCatalog("OTHER")) << test::describe(c.diagnostics());
    EXPECT_EQ(c.catalog(), "Other");
    {
        test::Statement s(c);
        ASSERT_TRUE(s.execute("SELECT x FROM elsewhere")) << test::describe(s.diagnostics());
        ASSERT_EQ(s.fetch(), SQL_SUCCESS);
        EXPECT_EQ(s.bytes(1), "42");
    }
    {
        test::Statement s(c);
        // A USE statement switches back, and the driver's idea of the catalog follows it.
        ASSERT_TRUE(s.execute("USE DorvikaWeb")) << test::describe(s.diagnostics());
    }
    EXPECT_EQ(c.catalog(), "dorvikaweb");
    test::Statement s(c);
    // COUNT(*) over texts must give the fixture's seven rows as a single value.
    ASSERT_TRUE(s.execute("SELECT COUNT(*) FROM texts")) << test::describe(s.diagnostics());
    ASSERT_EQ(s.fetch(), SQL_SUCCESS);
    EXPECT_EQ(s.bytes(1), "7");
}

TEST_F(TdsServerTest, ErrorsReachTheClientWithNumberAndText) {
    struct Case {
        const char* what;
        std::function<std::vector<Diagnostic>()> run;
        long native;
        std::string text;
    };
    // Builds a case whose login must fail and which returns the connection's diagnostics.
    // Arguments are captured by value because the returned lambda runs later, inside the loop over
    // cases.
    const auto login = [](std::string database, std::string user, std::string password) {
        return [=] {
            test::Connection c;
            EXPECT_FALSE(c.connect(connection(database, user, password)));
            return c.diagnostics();
        };
    };
    // Builds a case that logs in, expects sql to be refused and keeps that statement's
    // diagnostics. It then runs a known-good SELECT on the same connection.
    const auto statement = [](std::string sql) {
        return [=] {
            test::Connection c;
            EXPECT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
            test::Statement s(c);
            EXPECT_FALSE(s.execute(sql));
            auto d = s.diagnostics();
            // The connection stays usable after every refusal.
            test::Statement after(c);
            EXPECT_TRUE(after.execute("SELECT * FROM texts")) << test::describe(after.diagnostics());
            return d;
        };
    };
    const Case cases[] = {
        {"wrong password", login("DorvikaWeb", kUser, "wrong"), 18456, "Login failed for user 'sa'."},
        {"unknown user", login("DorvikaWeb", "nobody", kPassword), 18456, "Login failed for user 'nobody'."},
        {"unknown database", login("Nowhere", kUser, kPassword), 4060,
         "Cannot open database \"Nowhere\" requested by the login. The login failed."},
        {"unknown database, then", login("Nowhere", kUser, kPassword), 18456, "Login failed for user 'sa'."},
        {"unknown table", statement("SELECT * FROM nosuch"), 208, "Invalid object name 'nosuch'."},
        {"unknown table, qualified", statement("select * from dbo.[No Such]"), 208, "Invalid object name 'dbo.No Such'."},
        {"other schema", statement("SELECT * FROM sales.texts"), 208, "Invalid object name 'sales.texts'."},
        {"unknown column", statement("SELECT id, nope FROM texts"), 207, "Invalid column name 'nope'."},
        {"USE unknown", statement("USE [Nowhere]"), 911,
         "Database 'Nowhere' does not exist. Make sure that the name is entered correctly."},
        {"other statement", statement("DELETE FROM texts"), 50000, "cannot run this batch"},
        {"catalog attribute", [] {
             test::Connection c;
             EXPECT_TRUE(c.connect(connection()));
             EXPECT_FALSE(c.setCatalog("Nowhere"));
             EXPECT_EQ(c.catalog(), "dorvikaweb");
             return c.diagnostics();
         }, 911, "Database 'Nowhere' does not exist."},
        {"RPC", [] {
             test::Connection c;
             EXPECT_TRUE(c.connect(connection()));
             test::Statement s(c);
             EXPECT_FALSE(s.prepareAndExecute("SELECT * FROM texts WHERE id = ?", 1));
             return s.diagnostics();
         }, 50000, "does not run remote procedure calls (sp_prepexec)"},
    };
    // Every run lambda opens its own connection, so cases do not affect one another.
    for (const Case& c : cases) {
        const auto diagnostics = c.run();
        EXPECT_TRUE(contains(diagnostics, c.native, c.text)) << c.what << ":\n" << test::describe(diagnostics);
    }
}

// ---- faults ----

TEST(TdsServerFaults, SilentServerMakesTheLoginTimeOut) {
    // An empty fixture is enough: a silent server never answers the login, so no database is
    // reached.
    TdsTestServer server(Fixture{}, kUser, kPassword);
    server.setSilent(true);
    server.start();
    test::Connection c;
    // The shortened fifth argument keeps the wait for the silent server brief.
    EXPECT_FALSE(c.connect(test::connectionString(server.port(), "master", kUser, kPassword, 2)));
    EXPECT_FALSE(c.diagnostics().empty());
}

TEST_F(TdsServerTest, DroppedConnectionEndsTheResultWithAnError) {
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    test::Statement s(c);
    long rows = 0;
    SQLRETURN rc = SQL_ERROR;
    // If execute itself fails, rc stays SQL_ERROR and no rows are counted.
    if (s.execute("SELECT * FROM dropping"))
        while ((rc = s.fetch()) == SQL_SUCCESS) ++rows;
    EXPECT_EQ(rc, SQL_ERROR);
    // The table sets drop_after_rows=300, so the client may receive at most that many rows before
    // the error.
    EXPECT_LE(rows, 300);
    // FreeTDS reports the lost server mid-result as 20017 with state 01000, not 08S01.
    EXPECT_TRUE(contains(s.diagnostics(), 20017, "Unexpected EOF from the server")) << test::describe(s.diagnostics());
}

TEST_F(TdsServerTest, SlowResultArrivesWholeAndCanBeCancelled) {
    test::Connection c;
    ASSERT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
    {
        // Closing the cursor early makes the driver send ATTENTION and wait for its acknowledgement.
        test::Statement s(c);
        ASSERT_TRUE(s.execute("SELECT * FROM slow")) << test::describe(s.diagnostics());
        ASSERT_EQ(s.fetch(), SQL_SUCCESS);
        // Closes after one row of the slowed 200-row result, which sends ATTENTION mid-stream.
        s.close();
    }
    // A second statement on the same connection shows that the connection survived the cancel and
    // that all 200 rows still arrive.
    test::Statement s(c);
    ASSERT_TRUE(s.execute("SELECT * FROM slow")) << test::describe(s.diagnostics());
    long rows = 0;
    while (s.fetch() == SQL_SUCCESS) ++rows;
    EXPECT_EQ(rows, 200);
}

TEST_F(TdsServerTest, MalformedInputNeverStopsTheServer) {
    // Builds an 8-byte header (type, status 0x01, big-endian length, four more bytes) in front of
    // the payload. A nonzero length overrides the computed one, so the header can claim more bytes
    // than follow.
    const auto packet = [](std::uint8_t type, std::string payload, std::uint16_t length = 0) {
        std::string p{static_cast<char>(type), '\x01'};
        length = length ? length : static_cast<std::uint16_t>(8 + payload.size());
        p += static_cast<char>(length >> 8);
        p += static_cast<char>(length & 0xFF);
        p += std::string("\0\0\x01\0", 4);
        return p + payload;
    };
    std::string loginWithBadOffsets(94, '\0');
    loginWithBadOffsets[40] = '\xF0';  // user name offset beyond the packet
    loginWithBadOffsets[42] = '\x10';
    const std::string cases[] = {
        "\x12\x01\x00\x02junk",                          // length below the header size
        packet(0x10, "short"),                             // LOGIN7 too short
        packet(0x10, loginWithBadOffsets),                 // LOGIN7 fields out of bounds
        packet(0x01, "\x16\0\0\0select"),                  // a batch before login
        packet(0x12, "", 4000),                            // a packet that never arrives whole
        std::string(5000, '\xFF'),
    };
    // Each case uses a raw socket. It sends the bytes, closes the writing side and reads until the
    // server closes or fails, so a server that hangs on a case would stall the test here.
    for (const std::string& bytes : cases) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
    // After all the bad input, a normal ODBC login must still succeed on the same server.
    test::Connection c;
    EXPECT_TRUE(c.connect(connection())) << test::describe(c.diagnostics());
}

// ---- the fixture ----

TEST(TdsServerFixture, ChangesWhileRunningAreSeenByTheNextRead) {
    Fixture fixture;
    // A separate server with its own fixture, so the rows added below do not reach the shared
    // suite server.
    fixture.addDatabase("db").addTable("t", {{"id", "int"}, {"name", "nvarchar(10)"}}).addRow({"1", "bir"});
    TdsTestServer server(std::move(fixture), kUser, kPassword);
    server.start();
    test::Connection c;
    ASSERT_TRUE(c.connect(test::connectionString(server.port(), "db", kUser, kPassword))) << test::describe(c.diagnostics());
    const auto count = [&] {
        test::Statement s(c);
        EXPECT_TRUE(s.execute("SELECT * FROM t")) << test::describe(s.diagnostics());
        long rows = 0;
        while (s.fetch() == SQL_SUCCESS) ++rows;
        return rows;
    };
    EXPECT_EQ(count(), 1);
    // Lookups use upper-case names. Rows are added while the server runs, and std::nullopt stores
    // NULL.
    server.updateFixture([](Fixture& f) { f.findDatabase("DB")->findTable("T")->addRows({{"2", "iki"}, {"3", std::nullopt}}); });
    EXPECT_EQ(count(), 3);
}

TEST(TdsServerFixture, MistakesNameTheirLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text is parsed with the source name "f", so every expected message starts with
    // "f:<line>:" and points at the offending line.
    const Case cases[] = {
        {"table t\n", "f:1: a table before any database line"},
        {"database d\ntable t\ncolumn a int\nrow x\n", "f:4: table t, column a: value \"x\" does not fit int: not an integer"},
        {"database d\ntable t\ncolumn a varchar(2)\nrow \"abc\"\n", "f:4: table t, column a: value \"abc\" does not fit varchar(2): too long"},
        {"database d\ntable t\ncolumn a int\nrow 1 | 2\n", "f:4: table t: a row has 2 values for 1 columns"},
        {"database d\ntable t\ncolumn a decimal(40,2)\n", "f:3: precision or scale out of range"},
        {"database d\ntable t\ncolumn a int identity\nrow NULL\n", "f:4: table t, column a: NULL in a NOT NULL column"},
        {"database d\ntable t\ncolumn a nvarchar(5)\nrow \"unterminated\n", "f:4: unterminated quoted value"},
        {"database d\ntable t lag=3\n", "f:2: unknown table option \"lag\""},
        {"database d\ndatabase D\n", "f:2: the fixture already has a database D"},
    };
    for (const Case& c : cases) {
        try {
            Fixture::parse(c.text, "f");
            // Reached only when parse accepts text that should have been refused.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const FixtureError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// ---- the executable ----

TEST(TdsServerExecutable, ServesAFixtureFileUntilSigterm) {
    // A per-process directory name keeps parallel test runs from sharing the fixture file.
    const auto dir = std::filesystem::temp_directory_path() / ("korvalo-tds-exe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "fixture.txt") << "database DorvikaWeb\ntable stok\ncolumn kod varchar(10)\nrow \"Çay\"\n";

    // The child's stdout goes to this pipe. With --port 0, the test reads the chosen port from the
    // first line of the server's output.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(KORVALO_TDS_SERVER_EXE, KORVALO_TDS_SERVER_EXE, "--port", "0", "--fixture", (dir / "fixture.txt").c_str(),
                "--user", kUser, "--password", kPassword, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* stdoutOfServer = ::fdopen(out[0], "r");
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stdoutOfServer), nullptr);
    // atoi gives 0 for a line that is not a number, which the next check catches.
    const int port = std::atoi(line);
    EXPECT_GT(port, 0);
    {
        test::Connection c;
        ASSERT_TRUE(c.connect(test::connectionString(static_cast<std::uint16_t>(port), "dorvikaweb", kUser, kPassword)))
            << test::describe(c.diagnostics());
        test::Statement s(c);
        ASSERT_TRUE(s.execute("SELECT * FROM stok")) << test::describe(s.diagnostics());
        ASSERT_EQ(s.fetch(), SQL_SUCCESS);
        // The fixture file is written as UTF-8, and the varchar value arrives in the client's
        // single-byte code page.
        EXPECT_EQ(s.bytes(1), "\xC7" "ay");
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::fclose(stdoutOfServer);
    // The directory is removed only when every earlier ASSERT passed; a failed ASSERT returns
    // before this point.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalo::tds
