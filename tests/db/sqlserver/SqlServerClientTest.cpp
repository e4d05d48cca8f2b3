// The SQL Server client against the TDS test server, through the real FreeTDS ODBC driver.
#include "base/Language.h"
#include "db/EUniError.h"
#include "db/sqlserver/OdbcDriver.h"
#include "db/sqlserver/SqlServerClient.h"
#include "support/TurkishLocale.h"
#include "tds/TdsTestServer.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <variant>

namespace korvalo {
namespace {

// The user the TDS test server is started with, which every login sends.
constexpr const char* kUser = "sa";
// Every character that could end a connection-string value early, so that each login proves the
// value is braced.
constexpr const char* kPassword = "p;w}d{ x=1";
// The FreeTDS ODBC library. The private odbcinst.ini names it, and one test gives this path as the
// driver directly.
constexpr const char* kDriverPath = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// A private odbcinst.ini naming the driver, so that no test depends on the machine's.
class PrivateOdbcConfig : public ::testing::Environment {
public:
    // Runs once before any test. It writes odbcinst.ini, with one driver section, and a
    // freetds.conf into a temp directory named after the process id, so that runs at the same time
    // do not collide. It then points ODBCSYSINI and FREETDSCONF at those files, so the driver
    // manager and FreeTDS read them instead of the machine's.
    void SetUp() override {
        const auto dir = std::filesystem::temp_directory_path() / ("korvalo-sqlserver-odbc-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // The section name is the driver name the tests give, and the only installed driver the
        // not-installed message lists.
        std::ofstream(dir / "odbcinst.ini") << "[Korvalo FreeTDS]\nDriver = " << kDriverPath << "\n";
        // Only an empty global section, so no per-server entries from elsewhere reach the driver.
        std::ofstream(dir / "freetds.conf") << "[global]\n";
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("FREETDSCONF", (dir / "freetds.conf").c_str(), 1);
        dir_ = dir;
    }
    // Removes the directory and both files after the last test.
    void TearDown() override { std::filesystem::remove_all(dir_); }

private:
    std::filesystem::path dir_;
};
// Registration at static initialisation makes gtest run this environment's SetUp before any
// suite's SetUpTestSuite. The pointer itself is not used.
const auto* const kOdbcConfig = ::testing::AddGlobalTestEnvironment(new PrivateOdbcConfig);

// ---------------------------------------------------------------------------------------------
// What a sink received, written out so that a mismatch reads plainly.

using Cell = std::variant<std::monostate, std::int64_t, double, bool, std::string, std::u16string>;

// Prints a cell with its alternative, so that int 1 and bool true differ in a failure message.
// Doubles use %.17g, which prints any two different doubles differently.
std::string show(const Cell& cell) {
    char buffer[64];
    switch (cell.index()) {
        case 0: return "NULL";
        case 1: return "int " + std::to_string(std::get<1>(cell));
        case 2: std::snprintf(buffer, sizeof buffer, "double %.17g", std::get<2>(cell)); return buffer;
        case 3: return std::get<3>(cell) ? "bool true" : "bool false";
        case 4: {
            std::string out = "text \"";
            for (unsigned char c : std::get<4>(cell)) {
                // Printable ASCII goes out as it is. Every other byte, including the high bytes of
                // code-page text, prints as \xNN, so a difference in encoding shows byte by byte.
                if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
                else { std::snprintf(buffer, sizeof buffer, "\\x%02X", c); out += buffer; }
            }
            return out + "\"";
        }
        default: {
            std::string out = "wide \"";
            for (char16_t c : std::get<5>(cell)) {
                if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
                else { std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c)); out += buffer; }
            }
            return out + "\"";
        }
    }
}

// Records each call. Columns comes once per result, and cells collect in row until EndRow moves
// them into rows. Along the way it checks that cells arrive in column order and that each row is
// complete.
class RecordingSink : public RowSink {
public:
    void Columns(std::span<const ColumnInfo> columns) override {
        ++columnCalls;
        // Kept so that EndRow can compare each row's size with the column count.
        this->columns.assign(columns.begin(), columns.end());
    }
    void Null(std::size_t c) override { put(c, std::monostate{}); }
    void Integer(std::size_t c, std::int64_t v) override { put(c, v); }
    void Double(std::size_t c, double v) override { put(c, v); }
    void Boolean(std::size_t c, bool v) override { put(c, v); }
    void Text(std::size_t c, std::string_view v) override { put(c, std::string(v)); }
    void Wide(std::size_t c, std::u16string_view v) override { put(c, std::u16string(v)); }
    void EndRow() override {
        EXPECT_EQ(row.size(), columns.size()) << "a row must carry every column";
        rows.push_back(std::move(row));
        // After the move, row is cleared so the next row starts empty.
        row.clear();
    }

    int columnCalls = 0;
    std::vector<ColumnInfo> columns;
    std::vector<std::vector<Cell>> rows;

private:
    // The column index must equal the number of cells already in the row, so a skipped or repeated
    // column fails the test.
    void put(std::size_t c, Cell cell) {
        EXPECT_EQ(c, row.size()) << "cells must arrive in column order";
        row.push_back(std::move(cell));
    }
    std::vector<Cell> row;
};

// Counts and checks a few cells only: big results are not kept.
class CountingSink : public RowSink {
public:
    // Only the count is kept, so that Text can tell which column is the last one.
    void Columns(std::span<const ColumnInfo> columns) override { columnCount = columns.size(); }
    void Null(std::size_t) override { ++cells; }
    void Integer(std::size_t c, std::int64_t v) override {
        ++cells;
        // Keeps the integer of column 0 only. After a full result, lastId holds the last row's
        // first column.
        if (c == 0) lastId = v;
    }
    void Double(std::size_t, double) override { ++cells; }
    void Boolean(std::size_t, bool) override { ++cells; }
    void Text(std::size_t c, std::string_view v) override {
        ++cells;
        // Keeps the text of the last column only, again of the last row.
        if (c + 1 == columnCount) lastText = v;
    }
    void Wide(std::size_t, std::u16string_view) override { ++cells; }
    void EndRow() override { ++rows; }

    std::size_t columnCount = 0;
    std::size_t cells = 0;
    std::size_t rows = 0;
    // Stays -1 until an integer arrives in column 0.
    std::int64_t lastId = -1;
    std::string lastText;
};

// ---------------------------------------------------------------------------------------------
// The served data: one table with every type, written as a table of cases.

struct TypeCase {
    const char* column;
    const char* type;
    tds::Value value;  // row 1; row 2 holds NULL (an identity column holds "2" there)
    // The kind the client must report for the column.
    ColumnKind kind;
    // The width the client must report. It is 0 except for the string kinds, where it is the
    // declared length, and the guid, where it is 38: 36 characters plus two braces.
    std::int32_t width;
    // What row 1's cell must arrive as, in the alternative that the client chooses for the kind.
    Cell expected;
};

// Well past the 8000-byte limit of an ordinary varchar, so it is served through varchar(max).
const std::string kLongText(20000, 'x');
// The same text written two ways: 9000 repetitions of 4 UTF-8 bytes (36,000 bytes) for the server,
// and of 2 UTF-16 units (18,000 units) for the expected cell.
const std::string kLongWideUtf8 = [] {
    std::string s;
    for (int i = 0; i < 9000; ++i) s += "\xE4\xB8\xAD" "a";  // U+4E2D and 'a'
    return s;
}();
const std::u16string kLongWide = [] {
    std::u16string s;
    for (int i = 0; i < 9000; ++i) s += u"\u4E2Da";
    return s;
}();

// Two-byte UTF-8 characters at every other offset, so that pieces of a long value end inside one.
const std::string kTurkishUtf8 = [] {
    std::string s;
    // Position i is 'a' when i is a multiple of 3 and the 2-byte character otherwise. The 20,000
    // positions give 6,667 'a' and 13,333 two-byte characters, which is 33,333 bytes.
    for (int i = 0; i < 20000; ++i) s += i % 3 ? "\xC4\xB1" : "a";
    return s;
}();

// Built once on first use and shared by makeFixture and expectEveryType, so the served columns and
// the checks use the same cases in the same order.
const std::vector<TypeCase>& typeCases() {
    static const std::vector<TypeCase> cases = {
        // column        type               value in row 1                          kind                        width expected
        {"id",           "int identity",    "1",                                    ColumnKind::AutoInc,        0,    std::int64_t{1}},
        {"adet",         "int",             "-2147483648",                          ColumnKind::Integer,        0,    std::int64_t{-2147483648LL}},
        {"kisa",         "smallint",        "-3",                                   ColumnKind::SmallInt,       0,    std::int64_t{-3}},
        {"bayt",         "tinyint",         "255",                                  ColumnKind::Byte,           0,    std::int64_t{255}},
        {"buyuk",        "bigint",          "9007199254740993",                     ColumnKind::LargeInt,       0,    std::int64_t{9007199254740993LL}},
        {"aktif",        "bit",             "1",                                    ColumnKind::Boolean,        0,    true},
        {"oran",         "float",           "1.5",                                  ColumnKind::Float,          0,    1.5},
        {"tek",          "real",            "0.25",                                 ColumnKind::Float,          0,    0.25},
        {"fiyat",        "money",           "12.50",                                ColumnKind::Currency,       0,    12.5},
        {"kusurat",      "smallmoney",      "-0.75",                                ColumnKind::Currency,       0,    -0.75},
        {"tutar",        "decimal(18,2)",   "3.25",                                 ColumnKind::Float,          0,    3.25},
        {"miktar",       "numeric(10,3)",   "-7.125",                               ColumnKind::Float,          0,    -7.125},
        {"tarih",        "datetime",        "2024-01-31 13:45:00.123",              ColumnKind::DateTime,       0,    std::string("2024-01-31 13:45:00.123")},
        {"gun",          "smalldatetime",   "2024-02-29 08:15",                     ColumnKind::DateTime,       0,    std::string("2024-02-29 08:15:00")},
        {"kod",          "varchar(20)",     "Tart\xC4\xB1l\xC4\xB1",                ColumnKind::String,         20,   std::string("\x54\x61\x72\x74\xFD\x6C\xFD")},
        {"birim",        "char(10)",        "abc",                                  ColumnKind::FixedChar,      10,   std::string("abc       ")},
        {"ad",           "nvarchar(50)",    "\xC3\x87" "ay \xE4\xB8\xAD",           ColumnKind::WideString,     50,   std::u16string(u"\u00C7ay \u4E2D")},
        {"kisaltma",     "nchar(5)",        "\xC4\x9F",                             ColumnKind::FixedWideChar,  5,    std::u16string(u"\u011F    ")},
        {"guid",         "uniqueidentifier","6f9619ff-8b86-d011-b42d-00c04fc964ff", ColumnKind::Guid,           38,   std::string("{6F9619FF-8B86-D011-B42D-00C04FC964FF}")},
        {"notlar",       "text",            "\xC5\x9F" "eker",                      ColumnKind::Memo,           0,    std::string("\xFE" "eker")},
        {"uzun",         "varchar(max)",    kLongText,                              ColumnKind::Memo,           0,    kLongText},
        {"aciklama",     "ntext",           "\xE4\xB8\xAD",                         ColumnKind::WideMemo,       0,    std::u16string(u"\u4E2D")},
        {"genis",        "nvarchar(max)",   kLongWideUtf8,                          ColumnKind::WideMemo,       0,    kLongWide},
        {"resim",        "image",           std::string("\x00\xFF\x10", 3),        ColumnKind::Blob,           0,    std::string("\x00\xFF\x10", 3)},
        {"G\xC3\xB6revi","varchar(5)",      "",                                     ColumnKind::String,         5,    std::string()},
    };
    return cases;
}

// Builds the served data. DorvikaWeb holds turler with one column per type case, hareket with
// 100,000 generated rows, kirik, whose link drops partway through, and utf8 with one row. Arsiv
// holds eski with the single value 7.
tds::Fixture makeFixture() {
    tds::Fixture fixture;
    tds::Database& main = fixture.addDatabase("DorvikaWeb");

    std::vector<tds::Column> columns;
    tds::Row values, nulls;
    for (const TypeCase& c : typeCases()) {
        columns.emplace_back(c.column, c.type);
        values.push_back(c.value);
        // The identity column gets 2 in row 2 instead of NULL, and expectEveryType checks that
        // cell as int 2.
        nulls.push_back(c.kind == ColumnKind::AutoInc ? tds::Value("2") : std::nullopt);
    }
    main.addTable("turler", columns).addRow(values).addRow(nulls);

    main.addTable("hareket", {{"id", "int"}, {"aciklama", "varchar(30)"}}).generateRows(100'000);

    tds::Table& fragile = main.addTable("kirik", {{"id", "int"}, {"aciklama", "varchar(30)"}});
    fragile.generateRows(5'000);
    // The server drops the link after sending 500 of kirik's 5,000 rows.
    fragile.faults.dropAfterRows = 500;

    // kod gets the same text as turler's kod. notlar gets the long text, whose pieces can end
    // inside a 2-byte character.
    main.addTable("utf8", {{"kod", "varchar(7)"}, {"notlar", "text"}}).addRow({"Tart\xC4\xB1l\xC4\xB1", kTurkishUtf8});

    // A second database, used by ChangeDatabase and by the three-part name [Arsiv]..[eski].
    fixture.addDatabase("Arsiv").addTable("eski", {{"no", "int"}}).addRow({"7"});
    return fixture;
}

// Starts one TDS test server for the whole suite, kept in the static server_, and gives each test
// a login aimed at it.
class SqlServerClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server accepts logins only with kUser and kPassword.
        server_ = new tds::TdsTestServer(makeFixture(), kUser, kPassword);
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // The default is DorvikaWeb. An empty name asks the server for the login's default database.
    static LoginParams login(std::string database = "DorvikaWeb") {
        LoginParams params;
        params.server = "127.0.0.1";
        params.port = server_->port();
        params.database = std::move(database);
        params.username = kUser;
        params.password = kPassword;
        return params;
    }

    static std::unique_ptr<Client> connected(std::string database = "DorvikaWeb") {
        // Uses default options. A failed login throws out of here and fails the calling test.
        auto client = MakeSqlServerClient(ClientOptions{});
        client->Login(login(std::move(database)));
        return client;
    }

    static tds::TdsTestServer* server_;
};

tds::TdsTestServer* SqlServerClientTest::server_ = nullptr;

// The error a call raises; fails the test when it raises none.
template <typename Call>
EUniError errorOf(Call call) {
    // Returns a copy of the caught error, so its message, code and kind can be checked after the
    // call.
    try {
        call();
    } catch (const EUniError& e) {
        return e;
    }
    // When nothing is thrown, an empty error comes back, so the checks that follow fail too and do
    // not crash.
    ADD_FAILURE() << "no EUniError";
    return EUniError("");
}

// ---------------------------------------------------------------------------------------------

// Every column of turler as the client reports it: kind, width, value and NULL.
void expectEveryType(Client& client) {
    // Checks one result against the type table. Columns must come once, with one column per case,
    // and there must be two rows. Then for each column the name, kind, width and auto-increment
    // flag are checked, row 1 against its expected cell, and row 2 as NULL, or as int 2 for the
    // identity column.
    RecordingSink sink;
    client.Select("SELECT * FROM turler", {}, sink);

    const auto& cases = typeCases();
    ASSERT_EQ(sink.columnCalls, 1);
    ASSERT_EQ(sink.columns.size(), cases.size());
    ASSERT_EQ(sink.rows.size(), 2u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TypeCase& c = cases[i];
        SCOPED_TRACE(c.type);
        const ColumnInfo& column = sink.columns[i];
        EXPECT_EQ(column.name, c.column);
        // Kinds are compared by their message names, so a mismatch prints as a word rather than a
        // number.
        EXPECT_EQ(MessageName(column.kind), MessageName(c.kind));
        EXPECT_EQ(column.width, c.width);
        EXPECT_EQ(column.autoIncrement, c.kind == ColumnKind::AutoInc);
        // Comparing through show makes both the alternative and the value count, and prints both
        // sides readably on a mismatch.
        EXPECT_EQ(show(sink.rows[0][i]), show(c.expected));
        EXPECT_EQ(show(sink.rows[1][i]), c.kind == ColumnKind::AutoInc ? "int 2" : "NULL");
    }
}

TEST_F(SqlServerClientTest, EveryTypeArrivesWithItsKindWidthAndValueAndNull) {
    auto client = connected();
    expectEveryType(*client);
}

// A Turkish desktop's locale, which the window's toolkit takes on: the driver manager and the
// driver compare connection-string keywords case-blind through the C library, where "Driver" is
// not "DRIVER" there. Every way of naming the driver logs in, and every value arrives as anywhere.
TEST_F(SqlServerClientTest, UnderATurkishLocaleEveryDriverNameLogsInAndValuesArriveAsElsewhere) {
    // The reference result is read before the locale is switched.
    RecordingSink elsewhere;
    connected()->Select("SELECT * FROM utf8", {}, elsewhere);
    ASSERT_EQ(elsewhere.rows.size(), 1u);
    // Switches the locale while it lives. The test skips when the machine has no Turkish locale.
    test::TurkishLocale turkish;
    if (!turkish.active()) GTEST_SKIP() << test::TurkishLocale::kMissing;
    // A Turkish locale folds 'i' and 'I' to different letters, so strcasecmp tells "Driver" from
    // "DRIVER". If it does not, the locale cannot show what this test needs.
    ASSERT_NE(strcasecmp("Driver", "DRIVER"), 0) << "the locale does not fold as a Turkish one";
    // The driver by its section name, by the same name in lower case, and by its library path.
    for (const char* driver : {"Korvalo FreeTDS", "korvalo freetds", kDriverPath}) {
        SCOPED_TRACE(driver);
        ClientOptions options;
        options.odbcDriver = driver;
        auto client = MakeSqlServerClient(options);
        client->Login(login());
        expectEveryType(*client);
        RecordingSink sink;
        client->Select("SELECT * FROM utf8", {}, sink);
        ASSERT_EQ(sink.rows.size(), 1u);
        EXPECT_EQ(show(sink.rows[0][0]), show(elsewhere.rows[0][0]));
        // Compared directly instead of through show, which would print all 33,333 bytes on a
        // mismatch.
        EXPECT_TRUE(sink.rows[0][1] == elsewhere.rows[0][1]);
        // A change of database also goes through the driver under this locale.
        client->ChangeDatabase("Arsiv");
        CountingSink rows;
        client->Select("SELECT * FROM eski", {}, rows);
        EXPECT_EQ(rows.rows, 1u);
    }
}

TEST_F(SqlServerClientTest, UnderUtf8AsTheAnsiPageTextArrivesAsUtf8Whole) {
    // Sets the ANSI page to UTF-8 for this test. It puts Windows Turkish back when the guard
    // leaves scope, even after an ASSERT returns early.
    struct PageGuard {
        PageGuard() { SetAnsiCodePage(kUtf8CodePage); }
        ~PageGuard() { SetAnsiCodePage(kWindowsTurkish); }
    } guard;
    auto client = connected();
    RecordingSink sink;
    client->Select("SELECT * FROM utf8", {}, sink);
    ASSERT_EQ(sink.rows.size(), 1u);
    // kod arrives as its UTF-8 bytes. Under the Turkish page the same text arrives converted, as
    // turler's kod shows.
    EXPECT_EQ(show(sink.rows[0][0]), show(std::string("Tart\xC4\xB1l\xC4\xB1")));
    // A long value read in pieces must be joined whole, with none of the 2-byte characters that
    // straddle piece ends broken or dropped.
    EXPECT_TRUE(sink.rows[0][1] == Cell(kTurkishUtf8)) << "a long value must arrive whole, unbroken";
}

TEST_F(SqlServerClientTest, AHundredThousandRowsArriveWhole) {
    auto client = connected();
    CountingSink sink;
    client->Select("SELECT id, aciklama FROM hareket", {}, sink);
    EXPECT_EQ(sink.rows, 100'000u);
    EXPECT_EQ(sink.cells, 200'000u);
    EXPECT_EQ(sink.lastId, 100'000);  // sampleGenerator numbers rows from 1
}

// Names the driver by its section in the private odbcinst.ini.
TEST_F(SqlServerClientTest, DriverByNameFromOdbcinstIni) {
    ClientOptions options;
    options.odbcDriver = "Korvalo FreeTDS";
    auto client = MakeSqlServerClient(options);
    client->Login(login());
    CountingSink sink;
    // A three-part name reaches the second database without a change of database.
    client->Select("SELECT * FROM [Arsiv]..[eski]", {}, sink);
    EXPECT_EQ(sink.rows, 1u);
}

TEST_F(SqlServerClientTest, ADriverThatIsNotInstalledIsNamedWithTheInstalledOnes) {
    // A driver name that the private odbcinst.ini lacks, and a library path that does not exist.
    for (const char* driver : {"ODBC Driver 18 for SQL Server", "/usr/lib/x86_64-linux-gnu/odbc/libyok.so"}) {
        SCOPED_TRACE(driver);
        ClientOptions options;
        options.odbcDriver = driver;
        auto client = MakeSqlServerClient(options);
        // The message comes in the current language, so the language is set before each login that
        // raises it.
        SetLanguage(Language::English);
        const std::string message = errorOf([&] { client->Login(login()); }).Message();
        // Only the first line is compared; the message may go on after a newline.
        EXPECT_EQ(message.substr(0, message.find('\n')),
                  "The ODBC driver [sqlserver] odbc_driver = " + std::string(driver) +
                      " is not installed on this computer. Installed ODBC drivers: Korvalo FreeTDS. Name one of them "
                      "in odbc_driver in the settings file.");
        // Ends on Turkish, as the other tests that switch language do.
        SetLanguage(Language::Turkish);
        const std::string turkish = errorOf([&] { client->Login(login()); }).Message();
        EXPECT_NE(turkish.find("kurulu değil. Kurulu ODBC sürücüleri: Korvalo FreeTDS."), std::string::npos) << turkish;
    }
}

TEST_F(SqlServerClientTest, FailedLoginsRaiseTheServersTextAndLeaveTheClientClosed) {
    // A server that is started and at once stopped leaves a port that nobody listens on.
    tds::TdsTestServer closed(tds::Fixture{}, kUser, kPassword);
    closed.start();
    const std::uint16_t closedPort = closed.port();
    closed.stop();

    tds::TdsTestServer silent(tds::Fixture{}, kUser, kPassword);
    silent.start();
    // The silent server accepts the connection but never answers, so the login runs into its
    // timeout.
    silent.setSilent(true);

    struct Case {
        const char* name;
        std::uint16_t port;
        const char* database;
        const char* password;
        const char* text;  // part of the message; empty: any text
        int code;          // -1: any
    };
    // The wrong password also holds ';' and '}', so the check below would catch it if it leaked
    // into the message.
    const std::string wrong = "Wr0ng;pass}word";
    const Case cases[] = {
        {"wrong password",   server_->port(), "DorvikaWeb", wrong.c_str(), "[FreeTDS][SQL Server]Login failed for user 'sa'.", 18456},
        {"unknown database", server_->port(), "Yok",        kPassword,     "[FreeTDS][SQL Server]Cannot open database \"Yok\" requested by the login. The login failed.\n[FreeTDS][SQL Server]Login failed for user 'sa'.", 4060},
        {"closed port",      closedPort,      "DorvikaWeb", kPassword,     "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable or does not exist", 20009},
        {"silent server",    silent.port(),   "DorvikaWeb", kPassword,     "[FreeTDS][SQL Server]Timeout expired",             -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions options;
        // Two seconds bounds the wait on the silent server.
        options.loginTimeoutSeconds = 2;
        auto client = MakeSqlServerClient(options);
        LoginParams params = login(c.database);
        params.port = c.port;
        params.password = c.password;
        const EUniError e = errorOf([&] { client->Login(params); });
        const std::string message(e.Message());
        EXPECT_FALSE(message.empty());
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        if (c.code >= 0) {
            EXPECT_EQ(e.ErrorCode(), c.code);
        }
        // No message may carry the password or the PWD keyword, so the connection string is never
        // echoed.
        EXPECT_EQ(message.find(c.password), std::string::npos) << "password in: " << message;
        EXPECT_EQ(message.find("PWD"), std::string::npos) << message;

        // A failed login leaves the client closed. The next statement is refused with a fixed
        // message.
        const EUniError closedClient = errorOf([&] { client->Execute("SET NOCOUNT ON"); });
        EXPECT_EQ(closedClient.Message(), "The SQL Server connection is not open");
    }
}

TEST_F(SqlServerClientTest, StatementErrorsCarryTheServersTextAndNumber) {
    auto client = connected();
    RecordingSink sink;
    const EUniError missing = errorOf([&] { client->Select("SELECT * FROM X", {}, sink); });
    EXPECT_EQ(missing.Message(), "[FreeTDS][SQL Server]Invalid object name 'X'.");
    EXPECT_EQ(missing.ErrorCode(), 208);

    // DELETE fails on this server; only that the error carries a nonzero number is checked.
    const EUniError unknown = errorOf([&] { client->Execute("DELETE FROM turler"); });
    EXPECT_NE(unknown.ErrorCode(), 0);

    // The connection survives both.
    CountingSink rows;
    client->Select("SELECT COUNT(*) FROM turler", {}, rows);
    EXPECT_EQ(rows.rows, 1u);
}

TEST_F(SqlServerClientTest, ChangeDatabaseSwitchesOrRefuses) {
    auto client = connected();
    client->ChangeDatabase("Arsiv");
    RecordingSink sink;
    client->Select("SELECT * FROM eski", {}, sink);
    ASSERT_EQ(sink.rows.size(), 1u);
    EXPECT_EQ(show(sink.rows[0][0]), "int 7");

    const EUniError refused = errorOf([&] { client->ChangeDatabase("Yok"); });
    EXPECT_EQ(refused.ErrorCode(), 911);
    EXPECT_NE(refused.Message().find("Database 'Yok' does not exist."), std::string::npos) << refused.Message();

    // An empty name is refused, not taken as a return to the login's default.
    const EUniError empty = errorOf([&] { client->ChangeDatabase(""); });
    EXPECT_EQ(empty.Message(), "Changing database name to default value is not allowed");

    // Still in Arsiv after both refusals.
    CountingSink again;
    client->Select("SELECT * FROM eski", {}, again);
    EXPECT_EQ(again.rows, 1u);
}

TEST_F(SqlServerClientTest, LoginWithoutDatabaseLandsInTheServersDefault) {
    // An empty database name: turler's two rows show that the session landed in DorvikaWeb.
    auto client = connected("");
    CountingSink sink;
    client->Select("SELECT * FROM turler", {}, sink);
    EXPECT_EQ(sink.rows, 2u);
}

// The link dropped mid-result: the message says that the link was lost, then the driver's text.
TEST_F(SqlServerClientTest, ConnectionDroppedMidResultSaysTheLinkWasLost) {
    auto client = connected();
    CountingSink sink;
    const EUniError e = errorOf([&] { client->Select("SELECT * FROM kirik", {}, sink); });
    // The first line gives the address as server,port and says that the link broke while the
    // server was answering. The driver's own text follows on the next line.
    const std::string lost = "127.0.0.1," + std::to_string(server_->port()) +
                             " adresindeki SQL Server ile bağlantı, sunucu yanıt verirken koptu.\n";
    EXPECT_EQ(e.Message(), lost + "[FreeTDS][SQL Server]Unexpected EOF from the server");
    EXPECT_EQ(e.Kind(), Fault::LinkLost);
    // The link drops after 500 rows, so fewer than the table's 5,000 reach the sink.
    EXPECT_LT(sink.rows, 5'000u);

    // The next call on the dead link is also LinkLost, with the driver's text for a failed link
    // after the same first line.
    const EUniError after = errorOf([&] { client->Execute("SET NOCOUNT ON"); });
    EXPECT_EQ(after.Message(), lost + "[FreeTDS][SQL Server]Communication link failure");
    EXPECT_EQ(after.Kind(), Fault::LinkLost);
    // Logout on a lost link returns without throwing.
    client->Logout();
}

// A sink may refuse a row (a data set's type check); the rest of the result is cancelled and the
// connection stays usable.
TEST_F(SqlServerClientTest, ASinkThatThrowsLeavesTheConnectionUsable) {
    struct Refusing : CountingSink {
        void EndRow() override {
            // Throws at the tenth of hareket's 100,000 rows, while most of the result is still
            // unread.
            if (++rows == 10) throw std::runtime_error("refused");
        }
    } refusing;
    auto client = connected();
    EXPECT_THROW(client->Select("SELECT * FROM hareket", {}, refusing), std::runtime_error);

    CountingSink sink;
    // The query right after shows that the abandoned result no longer occupies the connection.
    client->Select("SELECT * FROM [Arsiv]..[eski]", {}, sink);
    EXPECT_EQ(sink.rows, 1u);
}

TEST_F(SqlServerClientTest, WhatThisClientDoesNotDoIsRefusedPlainly) {
    auto client = connected();
    RecordingSink sink;
    const Value one = std::int64_t{1};
    // The parameter is refused before any result starts, so the sink never receives Columns.
    EXPECT_NE(errorOf([&] { client->Select("SELECT * FROM turler WHERE id = ?", std::span(&one, 1), sink); })
                  .Message().find("parameters are not supported"),
              std::string::npos);
    EXPECT_EQ(sink.columnCalls, 0);
    const std::string column = "id";
    // Insert and Keys are refused with some message; only that a message is present is checked.
    EXPECT_FALSE(std::string(errorOf([&] { client->Insert("turler", std::span(&column, 1), std::span(&one, 1)); })
                                 .Message()).empty());
    EXPECT_FALSE(std::string(errorOf([&] { client->Keys("turler"); }).Message()).empty());
    // The name is bracketed and a closing bracket inside it is doubled; a blank needs no escape.
    EXPECT_EQ(client->QuoteName("a]b c"), "[a]]b c]");
}

TEST(SqlServerConnectionStringTest, ServerNotationsAndBracedValues) {
    struct Case {
        const char* server;
        std::int32_t port;
        const char* database;
        const char* password;
        const char* expected;  // the part between DRIVER= and ;TDS_Version
    };
    // A port of 0 becomes 1433. A ",port" in the server name wins over the port field, and blanks
    // around either part are trimmed. A named instance gets no Port at all, and an empty database
    // is left out. A value with ';', '}' or a blank is braced, with '}' kept single for FreeTDS.
    const Case cases[] = {
        {"db1",             0,    "Web",    "pw",     "Server=db1;Port=1433;Database=Web;UID=sa;PWD=pw"},
        {"db1",             2000, "Web",    "pw",     "Server=db1;Port=2000;Database=Web;UID=sa;PWD=pw"},
        {" db1 , 3000 ",    2000, "Web",    "pw",     "Server=db1;Port=3000;Database=Web;UID=sa;PWD=pw"},
        {"db1\\SQLEXPRESS", 2000, "Web",    "pw",     "Server=db1\\SQLEXPRESS;Database=Web;UID=sa;PWD=pw"},
        {"db1",             0,    "",       "pw",     "Server=db1;Port=1433;UID=sa;PWD=pw"},
        {"db1",             0,    "My Web", "a;b}c",  "Server=db1;Port=1433;Database={My Web};UID=sa;PWD={a;b}c}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        LoginParams params{c.server, c.database, "sa", c.password, c.port};
        ClientOptions options;
        options.odbcDriver = "FreeTDS";
        // Each FreeTDS string ends with TDS version 7.4, client charset CP1254 and, with default
        // options, Encryption=request.
        EXPECT_EQ(SqlServerConnectionString(options, params),
                  "DRIVER=FreeTDS;" + std::string(c.expected) +
                      ";TDS_Version=7.4;ClientCharset=CP1254;Encryption=request");
    }
    // A port after the comma that is not a number is refused.
    auto badPort = [] { return errorOf([] { SqlServerConnectionString({}, LoginParams{"db1,x", "", "sa", "pw", 0}); }); };
    // FreeTDS ends a braced value at the first "};": such a password cannot be passed at all.
    auto unsafe = [] { return errorOf([] { SqlServerConnectionString({}, LoginParams{"db1", "", "sa", "a};b", 0}); }); };
    SetLanguage(Language::English);
    EXPECT_EQ(badPort().Message(), "Invalid port number in server name 'db1,x'");
    EXPECT_EQ(unsafe().Message(), "The password contains \"};\", which the ODBC driver cannot take");
    SetLanguage(Language::Turkish);
    EXPECT_EQ(badPort().Message(), "Sunucu adındaki port numarası geçersiz: 'db1,x'");
    EXPECT_EQ(unsafe().Message(), "Parola \"};\" içeriyor; ODBC sürücüsü bunu alamıyor");
}

// Microsoft's drivers cannot run here: what they are sent is checked as text, against the keywords
// their documentation gives.
TEST(SqlServerConnectionStringTest, EachDriverFamilyIsToldTheEncryptionInItsOwnKeywords) {
    struct Case {
        const char* driver;
        SqlEncryption encryption;
        const char* tlsCa;
        const char* expected;
    };
    // FreeTDS keeps its Encryption keyword at each level and, when verifying against a CA file,
    // names the host with Servername. The ODBC Driver 17 and 18 families use Encrypt with
    // TrustServerCertificate and put the port after a comma. On verify, 18 adds
    // HostNameInCertificate, or Encrypt=strict and ServerCertificate when a file is given. The
    // plain "SQL Server" driver gets only Encrypt yes or no.
    const Case cases[] = {
        {"FreeTDS", SqlEncryption::Request, "", "DRIVER=FreeTDS;Server=db1;Port=1433;UID=sa;PWD=pw;TDS_Version=7.4;ClientCharset=CP1254;Encryption=request"},
        {"FreeTDS", SqlEncryption::Require, "", "DRIVER=FreeTDS;Server=db1;Port=1433;UID=sa;PWD=pw;TDS_Version=7.4;ClientCharset=CP1254;Encryption=require"},
        {"FreeTDS", SqlEncryption::Verify,  "/ca.pem", "DRIVER=FreeTDS;Servername=db1;Port=1433;UID=sa;PWD=pw;TDS_Version=7.4;ClientCharset=CP1254;Encryption=require"},
        {"ODBC Driver 18 for SQL Server", SqlEncryption::Request, "", "DRIVER={ODBC Driver 18 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=no"},
        {"ODBC Driver 18 for SQL Server", SqlEncryption::Require, "", "DRIVER={ODBC Driver 18 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes;TrustServerCertificate=yes"},
        {"ODBC Driver 18 for SQL Server", SqlEncryption::Verify,  "", "DRIVER={ODBC Driver 18 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes;TrustServerCertificate=no;HostNameInCertificate=db1"},
        {"ODBC Driver 18 for SQL Server", SqlEncryption::Verify,  "C:\\Korvalo\\sql server.cer", "DRIVER={ODBC Driver 18 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=strict;HostNameInCertificate=db1;ServerCertificate={C:\\Korvalo\\sql server.cer}"},
        {"ODBC Driver 17 for SQL Server", SqlEncryption::Request, "", "DRIVER={ODBC Driver 17 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=no"},
        {"ODBC Driver 17 for SQL Server", SqlEncryption::Require, "", "DRIVER={ODBC Driver 17 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes;TrustServerCertificate=yes"},
        {"ODBC Driver 17 for SQL Server", SqlEncryption::Verify,  "", "DRIVER={ODBC Driver 17 for SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes;TrustServerCertificate=no"},
        {"SQL Server", SqlEncryption::Request, "", "DRIVER={SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=no"},
        {"SQL Server", SqlEncryption::Require, "", "DRIVER={SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes"},
        {"SQL Server", SqlEncryption::Verify,  "", "DRIVER={SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes"},
        // A CA file means nothing below verify.
        {"SQL Server", SqlEncryption::Require, "/ca.pem", "DRIVER={SQL Server};Server=db1,1433;UID=sa;PWD=pw;AutoTranslate=no;Encrypt=yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + std::to_string(static_cast<int>(c.encryption)) + " " + c.tlsCa);
        ClientOptions options;
        options.odbcDriver = c.driver;
        options.sqlEncryption = c.encryption;
        options.sqlTlsCa = c.tlsCa;
        EXPECT_EQ(SqlServerConnectionString(options, LoginParams{"db1", "", "sa", "pw", 0}), c.expected);
    }
}

TEST(SqlServerConnectionStringTest, MicrosoftsDriversTakeAddressesAndBracedValuesTheirOwnWay) {
    struct Case {
        const char* server;
        std::int32_t port;
        const char* password;
        const char* expected;  // the part between DRIVER= and ;AutoTranslate
    };
    // These drivers take the port after a comma in Server. An instance name is kept only when no
    // port is given, and a port in the name drops the instance. A '}' inside a braced value is
    // doubled, so "};" can be carried.
    const Case cases[] = {
        {"db1\\SQLEXPRESS", 0,    "pw",        "Server=db1\\SQLEXPRESS;UID=sa;PWD=pw"},
        {"db1\\SQLEXPRESS,2000", 0, "pw",      "Server=db1,2000;UID=sa;PWD=pw"},
        {"db1",             3000, "a;b}c",     "Server=db1,3000;UID=sa;PWD={a;b}}c}"},
        // FreeTDS cannot carry "};" at all; these drivers can.
        {"db1",             0,    "a};b",      "Server=db1,1433;UID=sa;PWD={a}};b}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        ClientOptions options;
        options.odbcDriver = "ODBC Driver 18 for SQL Server";
        EXPECT_EQ(SqlServerConnectionString(options, LoginParams{c.server, "", "sa", c.password, c.port}),
                  "DRIVER={ODBC Driver 18 for SQL Server};" + std::string(c.expected) + ";AutoTranslate=no;Encrypt=no");
    }
}

TEST(SqlServerConnectionStringTest, ACertificateFileTheDriverCannotTakeIsRefusedWithWhatToDo) {
    ClientOptions options;
    options.sqlEncryption = SqlEncryption::Verify;
    options.sqlTlsCa = "C:\\Korvalo\\ca.pem";
    // These drivers cannot take a certificate file, so verify with one is refused with the steps
    // to add the authority to the Windows store instead.
    for (const char* driver : {"ODBC Driver 17 for SQL Server", "SQL Server", "SQL Server Native Client 11.0"}) {
        SCOPED_TRACE(driver);
        options.odbcDriver = driver;
        SetLanguage(Language::English);
        const std::string message =
            errorOf([&] { SqlServerConnectionString(options, LoginParams{"db1", "", "sa", "pw", 0}); }).Message();
        EXPECT_NE(message.find("checks the server's certificate against Windows' certificate store only. Add the "
                               "certificate authority to the store (certutil -addstore Root FILE)"),
                  std::string::npos)
            << message;
        SetLanguage(Language::Turkish);
    }
}

TEST(OdbcDriverFamilyTest, TheNameOrTheLibraryTellsTheFamily) {
    using F = OdbcDriverFamily;
    // The family comes from the name or the library file, without regard to case. Driver 19 counts
    // with 18, and 13 and the Native Client count with 17. The bare "SQL Server" name and
    // SQLSRV32.dll are the old Windows driver, and an unknown name has no family.
    const std::pair<const char*, std::optional<F>> cases[] = {
        {"FreeTDS",                                        F::FreeTds},
        {"Korvalo FreeTDS",                                F::FreeTds},
        {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",   F::FreeTds},
        {"ODBC Driver 18 for SQL Server",                  F::Microsoft18},
        {"odbc driver 19 for sql server",                  F::Microsoft18},
        {"/opt/microsoft/msodbcsql18/lib64/libmsodbcsql-18.3.so.2.1", F::Microsoft18},
        {"C:\\Windows\\system32\\msodbcsql18.dll",   F::Microsoft18},
        {"ODBC Driver 17 for SQL Server",                  F::Microsoft17},
        {"ODBC Driver 13 for SQL Server",                  F::Microsoft17},
        {"SQL Server Native Client 11.0",                  F::Microsoft17},
        {"SQL Server",                                     F::WindowsOld},
        {"C:\\Windows\\system32\\SQLSRV32.dll",      F::WindowsOld},
        {"Shop's driver",                                  std::nullopt},
    };
    for (const auto& [name, family] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OdbcDriverFamilyOf(name), family);
    }
    // A name of the site's own choosing is looked up among the installed drivers.
    const std::vector<InstalledOdbcDriver> installed = {{"Shop's driver", "/opt/microsoft/msodbcsql17/lib64/libmsodbcsql-17.10.so.6.1"}};
    // An unknown name takes its family from the library of the installed driver of that name,
    // matched without regard to case. A name that is not installed falls back to FreeTds.
    EXPECT_EQ(ResolveOdbcDriverFamily("shop's driver", installed), F::Microsoft17);
    EXPECT_EQ(ResolveOdbcDriverFamily("Another driver", installed), F::FreeTds);
}

}  // namespace
}  // namespace korvalo
