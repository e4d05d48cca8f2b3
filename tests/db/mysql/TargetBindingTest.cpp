/*
 * Tests TUniTable bindings on MySQL target tables: inserts through Append and Post with their
 * read-back, Locate, cutting of text under code page 1254 and under UTF-8, checks of field kinds
 * against column types, quoted table names, clearing statements and a lost link. Every test starts
 * from the fixture's scratch database with the reference targets loaded and one shared connection,
 * conn_, to which each bound table is tied. Rows are checked through a separate session with query
 * and scalar, so a test sees what the server stored, not what the binding holds.
 */
#include "MySqlFixture.h"

#include "bindings/Bindings.h"
#include "dataset/EDatabaseError.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"

#include <random>

namespace korvalo {
namespace {

using bindings::kUrunler;
using test::Cell;

// Loads the reference target tables only after the base SetUp, which creates the scratch database
// they go into. No table is opened here: each test binds its own through urunler() or with its own
// field list.
class TargetBinding : public MySqlTest {
protected:
    void SetUp() override {
        MySqlTest::SetUp();
        db_->loadReferenceTargets();
        // connection() does not log in; the first Open on conn_ does, and after a lost link a
        // later Open logs in again.
        conn_ = connection();
    }

    std::unique_ptr<TUniTable> urunler() {
        // The first argument is the name that prefixes the binding's error messages, the third is
        // the table on the server, and kUrunler.fields gives the bound columns.
        return std::make_unique<TUniTable>("urunler", *conn_, "urunler", kUrunler.fields);
    }

    // Appends a product with the required fields set.
    static void appendProduct(TUniTable& t, const std::string& code) {
        t.Append();
        t.FindField("firma_id")->SetAsInteger(1);
        t.FindField("barkod")->SetAsString(code);
        // substr(0, 20) takes the whole code when it is shorter. For a 60-character code stok_kodu
        // gets 20 characters and adds no cut, as the cut count of 2 in the NUL test shows.
        t.FindField("stok_kodu")->SetAsString(code.substr(0, 20));
        t.FindField("urun_adi")->SetAsString("Ürün " + code);
        t.FindField("birim")->SetAsString("ADET");
    }

    // Reads through a session of its own, so the value is what the server holds, whatever the
    // binding's record says.
    Cell scalar(const std::string& sql) { return db_->connect().scalar(sql); }

    // Every table a test binds shares this connection. The UTF-8 test replaces it after switching
    // the code page.
    std::unique_ptr<TUniConnection> conn_;
};

TEST_F(TargetBinding, PostInsertsReadsBackAndLocateFindsItAfterwards) {
    auto t = urunler();
    t->Open();
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_FALSE(t->Locate("barkod", "8690001"));
    appendProduct(*t, "8690001");
    t->FindField("alis_fiyati")->SetAsFloat(12.34);
    t->FindField("satis_fiyati_1")->SetAsInteger(15);
    t->FindField("alis_kdv_orani")->SetAsInteger(20);
    // An empty string is sent as a value: urun_tipi reads back as "", while birim_kodu, which is
    // never assigned, stays NULL.
    t->FindField("urun_tipi")->SetAsString("");
    t->Post();

    // After Post the table leaves insert mode and the new row is current, so Locate and the fields
    // can see the posted values.
    EXPECT_FALSE(t->InInsertMode());
    EXPECT_EQ(t->RecordCount(), 1);
    EXPECT_TRUE(t->Locate("barkod", "8690001"));
    // Compared exactly: 12.34 goes out and comes back as the same double, both in the binding and
    // as the server's text "12.34".
    EXPECT_EQ(t->FindField("alis_fiyati")->AsFloat(), 12.34);
    const auto rows = query(
        "SELECT firma_id, barkod, alis_fiyati, satis_fiyati_1, alis_kdv_orani, urun_tipi, birim_kodu, "
        "alis_para_birimi FROM urunler");
    ASSERT_EQ(rows.size(), 1u);
    // The last column's expected value is taken from the row itself, so that column's default is
    // not spelled out here.
    const test::Row expected = {"1", "8690001", "12.34", "15", "20", "", std::nullopt, rows[0][7]};
    EXPECT_EQ(rows[0], expected);  // unassigned columns keep the table's defaults
}

TEST_F(TargetBinding, RequiredFieldWithoutValueSendsNothing) {
    auto t = urunler();
    t->Open();
    appendProduct(*t, "1");
    // Cancel drops the first appended record, so the next Append starts clean and stok_kodu keeps
    // no value from it.
    t->Cancel();
    t->Append();
    t->FindField("firma_id")->SetAsInteger(1);
    t->FindField("barkod")->SetAsString("");  // empty is a value, not null
    try {
        // The required-field check fails before any insert reaches the server. The row count stays
        // 0 and insert mode is kept, so the record can still be completed.
        t->Post();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Field 'stok_kodu' must have a value");
    }
    EXPECT_TRUE(t->InInsertMode());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM urunler"), "0");
}

TEST_F(TargetBinding, TextIsCutToTheColumnAtTheFirstNulAndEmptyStaysEmpty) {
    auto t = urunler();
    t->Open();
    // A 60-character code: barkod is cut to 50 characters, its width in the expected row.
    // stok_kodu takes 20 characters without a cut.
    appendProduct(*t, std::string(60, '7'));
    // Five bytes with a NUL at index 2. Only "ab" is written, and the binding counts that as a cut
    // of its own.
    t->FindField("urun_tipi")->SetAsString(std::string("ab\0cd", 5));
    t->FindField("birim_kodu")->SetAsString("");
    t->Post();
    EXPECT_EQ(query("SELECT barkod, urun_tipi, birim_kodu FROM urunler")[0],
              (test::Row{std::string(50, '7'), "ab", ""}));
    EXPECT_EQ(t->CutCount(), 2u) << "the cut to the width and the cut at the NUL";
}

// Under UTF-8 a column's width counts characters: a text is cut after its last whole character
// that fits, exactly where the server itself cuts it, and the session carries 4-byte characters.
TEST_F(TargetBinding, Utf8TextIsCutByCharactersWhereTheServerCutsIt) {
    // The page is switched first and conn_ is rebuilt afterwards, so that the connection is made
    // under UTF-8.
    SetAnsiCodePage(kUtf8CodePage);
    conn_ = connection();
    // The server's own cut of the same text, for comparison: a column like birim, filled by a
    // session that lets the server cut instead of refusing.
    exec("CREATE TABLE server_cut (id INT PRIMARY KEY, birim VARCHAR(20)) DEFAULT CHARSET=utf8mb4");
    auto times = [](const std::string& text, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += text;
        return out;
    };
    const std::string s2 = "\xC5\x9E", s3 = "\xE4\xB8\xAD", s4 = "\xF0\x9F\x98\x80";  // Ş, 中, 😀
    struct Case {
        const char* what;
        std::string unit;  // into birim VARCHAR(20)
        bool cut;
    };
    // birim holds 20 characters, and the byte length does not matter. For example, 20 four-byte
    // characters are 80 bytes and fit. 21 two-byte characters are one character over, so exactly
    // one cut is expected.
    const Case cases[] = {
        {"11 characters, 21 bytes", "a" + times(s2, 10), false},
        {"2-byte characters, just fitting", times(s2, 20), false},
        {"2-byte characters, one over", times(s2, 21), true},
        {"3-byte characters, just fitting", times(s3, 20), false},
        {"3-byte characters, one over", "a" + times(s3, 20), true},
        {"4-byte characters, just fitting", times(s4, 20), false},
        {"4-byte characters, one over", times(s4, 21), true},
        {"a 4-byte character last, just fitting", std::string(19, 'x') + s4, false},
        {"a 4-byte character last, one over", std::string(20, 'x') + s4, true},
        {"a 2-byte character last, one over", std::string(20, 'x') + s2, true},
    };
    auto t = urunler();
    t->Open();
    test::MariaDbSession lenient = db_->connect();
    // An empty sql_mode drops strict mode for this session only. Its insert into server_cut is cut
    // by the server with a warning instead of being refused.
    lenient.execute("SET SESSION sql_mode = ''");
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        // CutCount adds up across posts, so each case checks only its own difference.
        const std::size_t cutsBefore = t->CutCount();
        appendProduct(*t, "U" + std::to_string(id));
        t->FindField("birim")->SetAsString(c.unit);
        t->Post();
        EXPECT_EQ(t->CutCount() - cutsBefore, c.cut ? 1u : 0u);
        lenient.execute("INSERT INTO server_cut VALUES (" + std::to_string(id) + ", '" + c.unit + "')");
        const test::Cell written = scalar("SELECT birim FROM urunler WHERE barkod = 'U" + std::to_string(id) + "'");
        EXPECT_EQ(written, scalar("SELECT birim FROM server_cut WHERE id = " + std::to_string(id)));
        // LEFT counts characters, so for a cut case the expected value is the first 20 whole
        // characters of the unit, the same as the server's cut.
        EXPECT_EQ(written, c.cut ? scalar("SELECT LEFT('" + c.unit + "', 20)") : test::Cell(c.unit));
        EXPECT_EQ(t->FindField("birim")->AsString(), *written) << "the binding holds what the table holds";
    }
    // Every check in the loop is an EXPECT, so a failing case does not skip this restore of the
    // fixture's page.
    SetAnsiCodePage(1254);
}

TEST_F(TargetBinding, LocateIsExactCaseSensitiveAndUntrimmed) {
    auto t = urunler();
    t->Open();
    for (const char* code : {"abc", "123", "Ürün"}) {
        appendProduct(*t, code);
        t->Post();
    }
    struct Case {
        const char* key;
        bool found;
    };
    // A change of case, even of a non-ASCII letter, or one added leading or trailing blank makes
    // the key miss. Locate neither trims nor folds case.
    for (const Case& c : {Case{"abc", true}, Case{"ABC", false}, Case{"123 ", false}, Case{" 123", false},
                          Case{"123", true}, Case{"Ürün", true}, Case{"ürün", false}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(t->Locate("barkod", c.key), c.found);
    }
}

TEST_F(TargetBinding, LocateAgreesWithAPlainScan) {
    auto t = urunler();
    t->Open();
    // A fixed seed gives the same draws on every run. The codes fall in 0..149, so 200 draws
    // repeat many of them and Locate is tried on keys that are both present and absent.
    std::mt19937 random(42);
    std::vector<std::string> posted;
    for (int i = 0; i < 200; ++i) {
        const std::string code = std::to_string(random() % 150);
        // Only a code that Locate does not find is posted. posted therefore holds each code once
        // and mirrors the table.
        if (!t->Locate("barkod", code)) {
            appendProduct(*t, code);
            t->Post();
            posted.push_back(code);
        }
        EXPECT_TRUE(t->Locate("barkod", code));
        EXPECT_EQ(t->FindField("barkod")->AsString(), code);
    }
    // Keys 150..199 can never be drawn, so Locate must miss all of them. For 0..149 it must agree
    // with the list.
    for (int k = 0; k < 200; ++k) {
        const std::string code = std::to_string(k);
        const bool scanned = std::find(posted.begin(), posted.end(), code) != posted.end();
        EXPECT_EQ(t->Locate("barkod", code), scanned) << code;
    }
}

TEST_F(TargetBinding, ServerRefusalKeepsInsertModeAndCancelRestores) {
    // With a unique key the server refuses the second code. Its collation takes "abc" as equal to
    // "ABC", although Locate tells the two apart.
    exec("ALTER TABLE urunler ADD UNIQUE KEY barkod_u (barkod)");
    auto t = urunler();
    t->Open();
    appendProduct(*t, "ABC");
    t->Post();
    appendProduct(*t, "abc");
    try {
        t->Post();
        FAIL();
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Message(), "Duplicate entry 'abc' for key 'barkod_u'");
        // The server's error number comes through along with its text.
        EXPECT_EQ(e.ErrorCode(), 1062);
    }
    EXPECT_TRUE(t->InInsertMode());
    EXPECT_EQ(t->FindField("barkod")->AsString(), "abc");
    // Cancel drops the refused record. One record remains, and "abc" is not found locally either.
    t->Cancel();
    EXPECT_FALSE(t->InInsertMode());
    EXPECT_EQ(t->RecordCount(), 1);
    EXPECT_FALSE(t->Locate("barkod", "abc"));
}

// The read-back finds the new row by the auto-increment column, else the primary key, else every
// indexed column, else every column that is not a memo.
TEST_F(TargetBinding, ReadBackChoosesItsKeyColumns) {
    struct Case {
        const char* what;
        const char* ddl;
        std::string error;  // empty: the post succeeds
    };
    // Only the last case fails. With no key the read-back matches on every column, but the server
    // has filled d with 5, a value the binding never wrote, so no row matches even though the
    // insert took place.
    const Case cases[] = {
        {"primary key without auto-increment",
         "CREATE TABLE k (code VARCHAR(20) NOT NULL PRIMARY KEY, name VARCHAR(20), d INT DEFAULT 5)", ""},
        {"auto-increment inside a composite key",
         "CREATE TABLE k (id INT AUTO_INCREMENT, code VARCHAR(20) NOT NULL, name VARCHAR(20), d INT DEFAULT 5,"
         " PRIMARY KEY (code, id), KEY (id))",
         ""},
        {"an index only", "CREATE TABLE k (code VARCHAR(20), name VARCHAR(20), d INT DEFAULT 5, KEY (code))", ""},
        {"no key, every column null or written", "CREATE TABLE k (code VARCHAR(20), name VARCHAR(20), d INT)", ""},
        {"no key, a default in an unwritten column",
         "CREATE TABLE k (code VARCHAR(20), name VARCHAR(20), d INT DEFAULT 5)", "Refresh failed. Found 0 records"},
    };
    // The binding covers only code and name. d is never written, which is why the default of d
    // decides the last case.
    static constexpr FieldDef fields[] = {{"kcode", "code", FieldKind::String, 20, {}},
                                          {"kname", "name", FieldKind::String, 20, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DROP TABLE IF EXISTS k");
        exec(c.ddl);
        // A new binding is made for each case, because each case drops and recreates k.
        TUniTable t("k", *conn_, "k", fields);
        t.Open();
        t.Append();
        t.FindField("code")->SetAsString("A1");
        t.FindField("name")->SetAsString("Ali");
        if (c.error.empty()) {
            t.Post();
            EXPECT_EQ(t.RecordCount(), 1);
        } else {
            try {
                t.Post();
                FAIL();
            } catch (const EDatabaseError& e) {
                EXPECT_EQ(e.Message(), c.error);
            }
            EXPECT_TRUE(t.InInsertMode());
        }
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM k"), "1");  // inserted either way
    }
}

// Every statement the binding builds names the table as the server quotes it: a reserved word
// with a blank and a backtick in it opens, checks, empties, posts and reads back.
TEST_F(TargetBinding, ATableNameThatNeedsQuotingWorksInEveryStatement) {
    // In SQL the name is select `k`: inside a backtick-quoted identifier a doubled backtick stands
    // for one.
    exec("CREATE TABLE `select ``k``` (id INT AUTO_INCREMENT PRIMARY KEY, code VARCHAR(20))");
    // id is flagged kRequiredReadOnly. The binding never writes it, and after the post it holds
    // the auto-increment value 1 that the server gave.
    static constexpr FieldDef fields[] = {{"kid", "id", FieldKind::Integer, 0, kRequiredReadOnly},
                                          {"kcode", "code", FieldKind::String, 20, {}}};
    TUniTable t("k", *conn_, "select `k`", fields);
    t.VerifyFields();
    t.OpenEmpty();
    t.Append();
    t.FindField("code")->SetAsString("A1");
    t.Post();
    EXPECT_EQ(t.FindField("id")->AsInteger(), 1);
    t.Close();
    t.Open();
    EXPECT_EQ(t.RecordCount(), 1);
    t.Close();
    const std::vector<std::size_t> code{1};
    // Opens with a list of field indices. Index 1 is the code binding, which must read A1.
    t.Open(code);
    EXPECT_EQ(t.FindField("code")->AsString(), "A1");
}

TEST_F(TargetBinding, MySqlColumnTypesQualifyOrFailByFamily) {
    struct Case {
        FieldKind kind;
        const char* type;
        const char* actual;  // nullptr: qualifies
    };
    // Each column type is tried against one field kind. Where actual is set, the open fails and
    // names the kind that the column maps to. For example, INT UNSIGNED maps to LongWord and so
    // fails as Integer, and TINYINT(1) qualifies as Boolean but fails as Integer.
    const Case cases[] = {
        {FieldKind::String, "VARCHAR(10)", nullptr},  {FieldKind::String, "CHAR(8)", nullptr},
        {FieldKind::String, "ENUM('a','b')", nullptr}, {FieldKind::String, "SET('a','b')", nullptr},
        {FieldKind::String, "TEXT", "Memo"},          {FieldKind::String, "INT", "Integer"},
        {FieldKind::Integer, "INT", nullptr},         {FieldKind::Integer, "MEDIUMINT", nullptr},
        {FieldKind::Integer, "SMALLINT UNSIGNED", nullptr}, {FieldKind::Integer, "TINYINT(4)", nullptr},
        {FieldKind::Integer, "YEAR", nullptr},        {FieldKind::Integer, "INT UNSIGNED", "LongWord"},
        {FieldKind::Integer, "BIGINT", "LargeInt"},   {FieldKind::Integer, "BIT(1)", "LargeInt"},
        {FieldKind::Integer, "TINYINT(1)", "Boolean"}, {FieldKind::Float, "DOUBLE", nullptr},
        {FieldKind::Float, "FLOAT", nullptr},         {FieldKind::Float, "DECIMAL(12,2)", nullptr},
        {FieldKind::Float, "INT", "Integer"},         {FieldKind::Float, "BIGINT", "LargeInt"},
        {FieldKind::Boolean, "TINYINT(1)", nullptr},  {FieldKind::Boolean, "TINYINT(4)", "ShortInt"},
        {FieldKind::DateTime, "DATETIME", nullptr},   {FieldKind::DateTime, "TIMESTAMP NULL", nullptr},
        {FieldKind::DateTime, "DATE", nullptr},       {FieldKind::DateTime, "TIME", nullptr},
        {FieldKind::DateTime, "YEAR", "SmallInt"},    {FieldKind::Memo, "TEXT", nullptr},
        {FieldKind::Memo, "BLOB", nullptr},           {FieldKind::Memo, "VARCHAR(10)", "String"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(MessageName(c.kind)) + " on " + c.type);
        exec("DROP TABLE IF EXISTS v");
        exec(std::string("CREATE TABLE v (c ") + c.type + ")");
        // Only String fields carry a width. It is 10, which every string column type here fits.
        const FieldDef fields[] = {{"vc", "c", c.kind, c.kind == FieldKind::String ? 10 : 0, {}}};
        TUniTable t("v", *conn_, "v", fields);
        if (!c.actual) {
            EXPECT_NO_THROW(t.Open());
            continue;
        }
        try {
            t.Open();
            FAIL() << "opened";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message(), "v: Type mismatch for field 'c', expecting: " + std::string(MessageName(c.kind)) +
                                       " actual: " + c.actual);
        }
        // A failed type check leaves the table closed.
        EXPECT_FALSE(t.Active());
    }
}

TEST_F(TargetBinding, MissingColumnNamesTheBinding) {
    exec("ALTER TABLE urunler DROP COLUMN birim_kodu");
    auto t = urunler();
    try {
        t->Open();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "urunler: Field 'birim_kodu' not found");
    }
    EXPECT_FALSE(t->Active());
    // A missing column closes only the table; the connection stays up.
    EXPECT_TRUE(conn_->Connected());
}

TEST_F(TargetBinding, ClearingStatementEmptiesOrReportsTheServer) {
    auto t = urunler();
    t->Open();
    appendProduct(*t, "1");
    t->Post();
    // A query on the same connection runs the bindings' clearing statements.
    TUniQuery q("UniQuery1", *conn_);
    q.Close();
    q.SetSQL(std::string(bindings::kClearUrunler));
    q.Execute();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM urunler"), "0");

    // A child table whose foreign key refers to cari_kart makes the server refuse to empty
    // cari_kart. The server's number and text come through in the EUniError.
    exec("CREATE TABLE child (cid INT, FOREIGN KEY (cid) REFERENCES cari_kart (cari_id))");
    q.SetSQL(std::string(bindings::kClearCariKart));
    try {
        q.Execute();
        FAIL();
    } catch (const EUniError& e) {
        EXPECT_EQ(e.ErrorCode(), 1701);
        EXPECT_NE(e.Message().find("Cannot truncate a table referenced in a foreign key constraint"),
                  std::string::npos);
    }
}

// A lost link closes the connection, and with it the binding: the next open logs in afresh.
TEST_F(TargetBinding, LostConnectionDuringPostClosesTheConnection) {
    auto t = urunler();
    t->Open();
    appendProduct(*t, "1");
    // Kills every other session on the scratch database, the binding's among them. The session
    // running the kill excludes itself by its CONNECTION_ID().
    for (const auto& row : server().query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
                                          db_->name() + "' AND ID <> CONNECTION_ID()")) {
        server().execute("KILL " + *row[0]);
    }
    try {
        // The post finds the link gone. Both the connection and the table close, as the checks
        // below show.
        t->Post();
        FAIL() << "posted on a killed connection";
    } catch (const EUniError& e) {
        EXPECT_EQ(e.Kind(), Fault::LinkLost) << e.Message();
    }
    EXPECT_FALSE(t->Connection().Connected());
    EXPECT_FALSE(t->Active());
    // Open logs in again on the same connection object.
    t->Open();
    EXPECT_TRUE(t->Connection().Connected());
}

}  // namespace
}  // namespace korvalo
