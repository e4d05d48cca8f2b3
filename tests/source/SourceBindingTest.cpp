// The three source bindings against the TDS test server, through TUniConnection, the SQL Server
// client and the real FreeTDS ODBC driver: what opens, what fails and how, and what reads give.
#include "bindings/Bindings.h"
#include "dataset/EDatabaseError.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "tds/OdbcClient.h"
#include "tds/TdsTestServer.h"
#include "tools/SampleData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace korvalo {
namespace {

using bindings::BindingDef;
using sample::SampleTable;

constexpr const char* kUser = "sa";
// The password holds non-ASCII letters, a blank and a semicolon. In an ODBC connection string a
// semicolon separates attributes, so a login succeeds only if the password reaches the server
// intact.
constexpr const char* kPassword = "Gizli şifre;1";

// The same options build the server's sample tables and the expected values, so each read is
// checked against SampleValue for this seed and these counts.
const sample::SampleOptions kSample{.seed = 2008, .products = 400, .accounts = 300};

// ---------------------------------------------------------------------------------------------
// Small tables that each show one fault or edge, built from the sample tables' columns.

using Changes = std::vector<std::pair<std::string_view, std::string_view>>;

// The columns of a sample table with some types changed; an empty type drops the column.
std::vector<tds::Column> columnsOf(SampleTable table, const Changes& changes = {}) {
    // A name listed twice takes its last type. Names match with letter case, and a changed column
    // is rebuilt from its name and the new type text.
    std::vector<tds::Column> out;
    for (const tds::Column& column : sample::SampleColumns(table)) {
        std::optional<std::string_view> changed;
        for (const auto& [name, type] : changes) {
            if (name == column.name) changed = type;
        }
        if (!changed) out.push_back(column);
        else if (!changed->empty()) out.emplace_back(column.name, *changed);
    }
    return out;
}

// NULL in every column except the given ones; an identity column takes the row number.
tds::Row rowOf(const std::vector<tds::Column>& columns, int number,
               const std::vector<std::pair<std::string_view, tds::Value>>& cells) {
    tds::Row row;
    for (const tds::Column& column : columns) {
        tds::Value value = column.type.identity ? tds::Value(std::to_string(number)) : std::nullopt;
        for (const auto& [name, given] : cells) {
            // Cells match column names ignoring case, and a later cell overrides an earlier one.
            // The identity value is the number passed in, which is how kdv_identity's rows get 1,
            // 10 and 20.
            if (tds::equalsIgnoreCase(name, column.name)) value = given;
        }
        row.push_back(value);
    }
    return row;
}

// Thirty digits, more than the 20 the binding declares for this code, to show that text is not cut
// to the declared size.
const std::string kLongCode = "123456789012345678901234567890";

tds::Fixture makeFixture() {
    // Starts from the full sample fixture so the sample databases are served too, then adds
    // databases that each show one fault or edge.
    tds::Fixture fixture = sample::SampleFixture(kSample);
    using T = SampleTable;

    // Finds or creates the database, so two tables can share one, as in kdv_bigint. It returns the
    // new table so that rows can be chained onto it.
    auto add = [&](std::string database, SampleTable table, std::vector<tds::Column> columns) -> tds::Table& {
        tds::Database* db = fixture.findDatabase(database);
        if (!db) db = &fixture.addDatabase(database);
        return db->addTable(std::string(sample::SampleTableName(table)), std::move(columns));
    };
    auto addWithRow = [&](std::string database, SampleTable table, const Changes& changes) {
        auto columns = columnsOf(table, changes);
        add(std::move(database), table, columns).addRow(rowOf(columns, 1, {}));
    };

    // Each of these breaks one binding: a missing column, 8-bit text where wide text is declared,
    // a 64-bit integer where a smaller one is declared, and wide text where 8-bit text is
    // declared.
    addWithRow("mensei_yok", T::StokKartWeb, {{"MENSEI", ""}});
    addWithRow("adi_varchar", T::StokKart, {{"Adi", "varchar(60)"}});
    addWithRow("kdv_bigint", T::StokKartWeb, {{"ALIS_KDV_ORAN", "bigint"}});
    addWithRow("kdv_bigint", T::StokKart, {{"AKdvOran", "bigint"}});
    addWithRow("kodu_nvarchar", T::Kart, {{"Kodu", "nvarchar(20)"}});

    // bos holds every sample table with its columns and no rows.
    for (SampleTable table : sample::kSampleTables) add("bos", table, columnsOf(table));

    {
        // ALIS_KDV_ORAN becomes the identity column, which rowOf fills with the row numbers given.
        auto columns = columnsOf(T::StokKartWeb, {{"ALIS_KDV_ORAN", "int identity"}});
        auto& t = add("kdv_identity", T::StokKartWeb, columns);
        for (int n : {1, 10, 20}) t.addRow(rowOf(columns, n, {}));
    }
    {
        // Column names in other letter case than declared: all lower, all upper.
        auto lower = columnsOf(T::StokKartWeb);
        for (auto& c : lower) std::transform(c.name.begin(), c.name.end(), c.name.begin(), ::tolower);
        add("harf", T::StokKartWeb, lower).addRow(rowOf(lower, 1, {{"STOK_BARKOD", "8690000000017"}, {"BIRIM", "Adet"}}));
        auto upper = columnsOf(T::StokKart);
        for (auto& c : upper) std::transform(c.name.begin(), c.name.end(), c.name.begin(), ::toupper);
        add("harf", T::StokKart, upper).addRow(rowOf(upper, 1, {{"KODU", "8690000000024"}, {"ADI", "Çiğ Köfte"}}));
    }
    {
        auto columns = columnsOf(T::StokKartWeb, {{"STOK_BARKOD", "varchar(30)"}, {"STOK_TIPI", "varchar(10)"},
                                                  {"BIRIM", "varchar(5)"}});
        // The first row exceeds declared sizes, with thirty digits and a seven-character type
        // text. BIRIM is narrowed to varchar(5). The second row holds only a code, for the NULL
        // test.
        add("genis", T::StokKartWeb, columns)
            .addRow(rowOf(columns, 1, {{"STOK_BARKOD", kLongCode}, {"STOK_TIPI", "Tartılı"}, {"BIRIM", "Adet"},
                                       {"ALIS_FIYAT", "12.75"}, {"ALIS_KDV_ORAN", "10"}}))
            .addRow(rowOf(columns, 2, {{"STOK_BARKOD", "8690000000031"}}));
        // Adi is narrowed to 40, and UlkeAdi is widened to 200, for the field size test.
        auto wide = columnsOf(T::StokKart, {{"Adi", "nvarchar(40)"}, {"UlkeAdi", "nvarchar(200)"}});
        add("genis", T::StokKart, wide).addRow(rowOf(wide, 1, {{"Adi", "Çay"}}));
    }
    {
        // Fixed-length columns lose their trailing blanks when fetched; variable-length ones keep theirs.
        auto columns = columnsOf(T::StokKartWeb, {{"STOK_BARKOD", "char(20)"}, {"BIRIM", "char(11)"}});
        // The values are shorter than their char widths, so the server pads them. Because the
        // std::string is built with an explicit length, it keeps the byte after the NUL, and only
        // the reader can cut the text there.
        add("sabit", T::StokKartWeb, columns)
            .addRow(rowOf(columns, 1, {{"STOK_BARKOD", "12345"}, {"BIRIM", " KG"}, {"STOK_AD", "  Şeker \t"},
                                       {"STOK_KOD", "A-1  "},
                                       {"TERAZI_ON_EK", std::string("27\0x", 4)}}));
        auto wide = columnsOf(T::StokKart, {{"Adi", "nchar(60)"}, {"Kodu", "char(20)"}});
        add("sabit", T::StokKart, wide).addRow(rowOf(wide, 1, {{"Adi", " Çay"}, {"Kodu", "12345"}}));
    }
    {
        auto columns = columnsOf(T::Kart);
        auto& t = add("yuvarla", T::Kart, columns);
        int n = 0;
        // Ties and near-ties, so that an integer read shows the rounding rule. Kodu holds the row
        // number.
        for (const char* borc : {"2.5", "3.5", "-2.5", "0.5", "1.5", "-3.5", "2.4999", "1000000.5"}) {
            t.addRow(rowOf(columns, ++n, {{"Kodu", std::to_string(n)}, {"Borc", borc}}));
        }
    }
    {
        // A table name that must be quoted to be named at all.
        auto columns = columnsOf(T::StokKartWeb);
        // Added by hand because add names each table after its sample table, while this one is
        // named "Stok Kart" and has the web columns.
        fixture.addDatabase("bosluk").addTable("Stok Kart", columns).addRow(rowOf(columns, 1, {{"STOK_BARKOD", "86900"}}));
    }
    {
        auto columns = columnsOf(T::StokKart);
        auto& t = add("degisen", T::StokKart, columns);
        // The row count test grows this table on the running server and then puts these three rows
        // back.
        for (int n = 1; n <= 3; ++n) t.addRow(rowOf(columns, n, {{"Kodu", "K" + std::to_string(n)}}));
    }
    return fixture;
}

// ---------------------------------------------------------------------------------------------

struct Failure {
    std::string className;  // "none" when nothing was raised
    std::string message;
};

// Turns an Exception into its class name and message so that a test can compare both. Any other
// exception escapes and fails the test on its own.
template <typename Call>
Failure failureOf(Call call) {
    try {
        call();
    } catch (const Exception& e) {
        return {std::string(e.ClassName()), e.Message()};
    }
    return {"none", ""};
}

class SourceBindingTest : public ::testing::Test {
protected:
    // One server, with the FreeTDS driver set up first, serves the whole suite, and every
    // connection goes to its port.
    static void SetUpTestSuite() {
        tds::test::useFreeTdsDriver();
        server_ = new tds::TdsTestServer(makeFixture(), kUser, kPassword);
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Settings as the connection panel leaves them; connected only when asked.
    static std::unique_ptr<TUniConnection> connection(const std::string& database, bool connect = true,
                                                      const std::string& password = kPassword) {
        // Each connection names the FreeTDS driver and a 5-second login timeout, so a login that
        // gets no answer fails within 5 s.
        ClientOptions options;
        options.odbcDriver = tds::test::kFreeTdsDriver;
        options.loginTimeoutSeconds = 5;
        auto c = std::make_unique<TUniConnection>("SQL Server", options);
        c->SetServer("127.0.0.1");
        c->SetPort(server_->port());
        c->SetUsername(kUser);
        c->SetPassword(password);
        c->SetDatabase(database);
        // Tests of implicit login pass false here and leave it to Open to connect.
        if (connect) c->Connect();
        return c;
    }

    static std::unique_ptr<TUniTable> binding(const BindingDef& def, TUniConnection& c) {
        // Builds a fresh binding over the given connection from the definition's name, table and
        // field list.
        return std::make_unique<TUniTable>(std::string(def.name), c, std::string(def.table), def.fields);
    }

    static tds::TdsTestServer* server_;
};

tds::TdsTestServer* SourceBindingTest::server_ = nullptr;

// Throws std::logic_error when the binding declares no such field, so a misspelt column aborts the
// test instead of passing silently.
TField& field(TUniTable& table, std::string_view column) {
    TField* f = table.FindField(column);
    if (!f) throw std::logic_error("no declared field " + std::string(column));
    return *f;
}

// ---------------------------------------------------------------------------------------------
// Reads as the transfers make them, written out so that a mismatch reads plainly.

enum class Read { Ansi, Wide, Integer, Float };

struct ReadField {
    std::string_view column;
    Read read;
};

// %.17g prints enough significant digits that two different doubles never print the same, so a
// read and an expected value match only when they are the same double.
std::string formatDouble(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Reads a field the way a transfer does. 8-bit text passes through AnsiToUtf8, wide text goes from
// UTF-16 to UTF-8, and numbers become decimal text.
std::string actual(const TField& f, Read read) {
    switch (read) {
        case Read::Ansi: return AnsiToUtf8(f.AsString());
        case Read::Wide: return ToUtf8(f.AsWideString());
        case Read::Integer: return std::to_string(f.AsInteger());
        case Read::Float: return formatDouble(f.AsFloat());
    }
    return {};
}

// What the generator's text must read as: NULL as empty or zero, doubles rounded halves to even
// when read as integers.
std::string expected(const tds::Value& v, Read read) {
    // An integer read of a double is expected to round with nearbyint, which under the default
    // rounding mode goes to the even neighbour: "2.5" gives 2 and "-3.5" gives -4.
    switch (read) {
        case Read::Ansi:
        case Read::Wide: return v.value_or("");
        case Read::Integer: return v ? std::to_string(static_cast<long long>(std::nearbyint(std::strtod(v->c_str(), nullptr)))) : "0";
        case Read::Float: return formatDouble(v ? std::strtod(v->c_str(), nullptr) : 0.0);
    }
    return {};
}

struct Edition {
    const BindingDef& binding;
    SampleTable table;
    std::vector<ReadField> reads;  // the fields the transfers read, the way they read them
};

// Pairs each binding with the sample table of its edition. Kart reads Borc and Alacak both as
// doubles and as integers, so both conversions are checked on the same data.
const std::vector<Edition>& editions() {
    using R = Read;
    static const std::vector<Edition> cases = {
        {bindings::kStokKart, SampleTable::StokKartWeb,
         {{"STOK_BARKOD", R::Ansi}, {"STOK_AD", R::Ansi}, {"STOK_TIPI", R::Ansi}, {"BIRIM", R::Ansi},
          {"ALIS_KDV_ORAN", R::Integer}, {"SATIS_KDV_ORAN", R::Integer}, {"ALIS_FIYAT", R::Float},
          {"SATIS_FIYAT_1", R::Float}, {"SATIS_FIYAT_2", R::Float}, {"SATIS_FIYAT_3", R::Float},
          {"SATIS_FIYAT_4", R::Float}, {"SATIS_FIYAT_5", R::Float}}},
        {bindings::kSKart, SampleTable::StokKart,
         {{"Kodu", R::Ansi}, {"StokTipi", R::Ansi}, {"Birim", R::Ansi}, {"Adi", R::Wide},
          {"AKdvOran", R::Integer}, {"SKdvOran", R::Integer}, {"AFiyat", R::Float}, {"Fiyat1", R::Float},
          {"Fiyat2", R::Float}, {"Fiyat3", R::Float}, {"Fiyat4", R::Float}, {"Fiyat5", R::Float}}},
        {bindings::kKart, SampleTable::Kart,
         {{"Kodu", R::Ansi}, {"Adresi", R::Ansi}, {"il", R::Ansi}, {"ilce", R::Ansi}, {"Tel1", R::Ansi},
          {"Adi", R::Wide}, {"Borc", R::Float}, {"Alacak", R::Float}, {"Borc", R::Integer}, {"Alacak", R::Integer}}},
    };
    return cases;
}

// Every listed field on every row is compared with the generator's value for that row and column.
// Only the first five mismatches are printed, but all of them are counted.
TEST_F(SourceBindingTest, EachBindingOpensOnItsEditionAndReadsEveryReadFieldAsTheDataHolds) {
    for (const Edition& e : editions()) {
        SCOPED_TRACE(e.binding.name);
        auto c = connection(std::string(sample::SampleDatabaseName(e.table)));
        auto t = binding(e.binding, *c);
        t->Open();
        ASSERT_TRUE(t->Active());
        const std::size_t rows = sample::SampleRowCount(e.table, kSample);
        ASSERT_EQ(t->RecordCount(), static_cast<std::int32_t>(rows));
        EXPECT_EQ(t->TableColumns().size(), e.binding.fields.size());

        int mismatches = 0;
        // A NULL is expected to read as empty or zero, so a binding that read nothing at all would
        // still match NULL rows. Counting non-empty reads per field catches that.
        std::vector<int> nonEmpty(e.reads.size(), 0);
        t->First();
        // Next sits in the loop header, so it runs after every row, the last included, while RecNo
        // must follow the zero-based row index.
        for (std::size_t row = 0; row < rows; ++row, t->Next()) {
            ASSERT_EQ(t->RecNo(), static_cast<std::int64_t>(row));
            for (std::size_t i = 0; i < e.reads.size(); ++i) {
                const ReadField& r = e.reads[i];
                const std::string got = actual(field(*t, r.column), r.read);
                const std::string want = expected(sample::SampleValue(e.table, kSample, row, r.column), r.read);
                if (got != want && ++mismatches <= 5) {
                    ADD_FAILURE() << "row " << row << " " << r.column << ": read \"" << got << "\", data \"" << want << "\"";
                }
                if (!got.empty() && got != "0") ++nonEmpty[i];
            }
        }
        EXPECT_EQ(mismatches, 0);
        for (std::size_t i = 0; i < e.reads.size(); ++i) {
            EXPECT_GT(nonEmpty[i], 0) << e.reads[i].column << " reads empty on every row";
        }
    }
}

TEST_F(SourceBindingTest, KeyColumnsOfTheEditionsAreAutoIncAndReadAsIntegers) {
    // Both key columns are in the 2008 sample database. After one Next, the key is the second
    // row's identity value, 2.
    for (const auto& [def, column] : {std::pair{&bindings::kSKart, "StokID"}, std::pair{&bindings::kKart, "Kartid"}}) {
        SCOPED_TRACE(column);
        auto c = connection(std::string(sample::kDatabase2008));
        auto t = binding(*def, *c);
        t->Open();
        const auto columns = t->TableColumns();
        const auto key = std::find_if(columns.begin(), columns.end(), [&](const ColumnInfo& ci) { return ci.name == column; });
        ASSERT_NE(key, columns.end());
        EXPECT_EQ(MessageName(key->kind), "AutoInc");
        t->Next();
        EXPECT_EQ(field(*t, column).AsInteger(), 2);
    }

    // An identity column also binds a declared integer that is not the key.
    auto c = connection("kdv_identity");
    auto t = binding(bindings::kStokKart, *c);
    t->Open();
    std::vector<std::int64_t> rates;
    // rowOf gave the identity column 1, 10 and 20, and they are read back in order.
    for (t->First(); !t->Eof(); t->Next()) rates.push_back(field(*t, "ALIS_KDV_ORAN").AsInteger());
    EXPECT_EQ(rates, (std::vector<std::int64_t>{1, 10, 20}));
}

// ---------------------------------------------------------------------------------------------

TEST_F(SourceBindingTest, AFailedOpenNamesTheFaultAndLeavesTheBindingClosedAndTheConnectionOpen) {
    // Each case opens on a good database, then points the same connection at a database where the
    // table is missing or where a column is missing or of another kind.
    struct Case {
        const BindingDef& binding;
        const char* goodDatabase;
        const char* badDatabase;
        const char* className;
        const char* message;
        bool exact;  // else: the message contains it
    };
    // Server errors arrive as EUniError and are matched as substrings. A missing or mismatched
    // column arrives as EDatabaseError, prefixed with the binding's name, and must match word for
    // word.
    const Case cases[] = {
        {bindings::kStokKart, "dorvikaweb", "dorvika2008", "EUniError", "Invalid object name 'STOK_KART'.", false},
        {bindings::kSKart, "dorvika2008", "dorvikaweb", "EUniError", "Invalid object name 'StokKart'.", false},
        {bindings::kStokKart, "dorvikaweb", "mensei_yok", "EDatabaseError", "StokKart: Field 'MENSEI' not found", true},
        {bindings::kSKart, "dorvika2008", "adi_varchar", "EDatabaseError",
         "SKart: Type mismatch for field 'Adi', expecting: WideString actual: String", true},
        {bindings::kStokKart, "dorvikaweb", "kdv_bigint", "EDatabaseError",
         "StokKart: Type mismatch for field 'ALIS_KDV_ORAN', expecting: Integer actual: LargeInt", true},
        {bindings::kSKart, "dorvika2008", "kdv_bigint", "EDatabaseError",
         "SKart: Type mismatch for field 'AKdvOran', expecting: SmallInt actual: LargeInt", true},
        {bindings::kKart, "dorvika2008", "kodu_nvarchar", "EDatabaseError",
         "Kart: Type mismatch for field 'Kodu', expecting: String actual: WideString", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.binding.name) + " on " + k.badDatabase);
        auto c = connection(k.goodDatabase);
        auto t = binding(k.binding, *c);
        // Rows of an earlier open must not survive a failed one.
        t->Open();
        ASSERT_GT(t->RecordCount(), 0);
        t->Close();
        c->SetDatabase(k.badDatabase);

        const Failure failure = failureOf([&] { t->Open(); });
        EXPECT_EQ(failure.className, k.className);
        if (k.exact) EXPECT_EQ(failure.message, k.message);
        else EXPECT_NE(failure.message.find(k.message), std::string::npos) << failure.message;

        // No values survive: field 0 reads 0 and field 5 reads empty, while the connection stays
        // connected for the next try.
        EXPECT_FALSE(t->Active());
        EXPECT_EQ(t->RecordCount(), 0);
        EXPECT_EQ(t->Field(0).AsInteger(), 0);
        EXPECT_TRUE(t->Field(5).AsString().empty());
        EXPECT_TRUE(c->Connected());

        // A read of a few columns checks every declared field first, word for word as a whole read.
        for (const std::vector<std::size_t>& fields : {std::vector<std::size_t>{5}, std::vector<std::size_t>{1, 0}}) {
            const Failure projected = failureOf([&] { t->Open(fields); });
            EXPECT_EQ(projected.className, failure.className);
            EXPECT_EQ(projected.message, failure.message);
            EXPECT_FALSE(t->Active());
        }

        // The next run's open goes through once the right database is selected again.
        c->SetDatabase(k.goodDatabase);
        t->Open();
        EXPECT_TRUE(t->Active());
    }
}

TEST_F(SourceBindingTest, AFailedImplicitLoginLeavesBindingAndConnectionClosed) {
    // The connection starts closed and has a wrong password, so Open has to log in by itself.
    auto c = connection(std::string(sample::kDatabaseWeb), false, "wrong password");
    int connects = 0;
    c->AfterConnect = [&](TUniConnection&) { ++connects; };
    auto t = binding(bindings::kStokKart, *c);

    // The failed login leaves the connection closed, and AfterConnect never fires.
    const Failure failure = failureOf([&] { t->Open(); });
    EXPECT_EQ(failure.className, "EUniError");
    EXPECT_NE(failure.message.find("Login failed for user 'sa'."), std::string::npos) << failure.message;
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(connects, 0);
}

TEST_F(SourceBindingTest, AClosedConnectionLogsInWithItsSettingsAndStaysOpenAfterTheBindingCloses) {
    // Open logs in to the database set on the connection, as AfterConnect reports. Closing the
    // binding leaves the connection open, so only one connect is recorded.
    auto c = connection(std::string(sample::kDatabaseWeb), false);
    std::vector<std::string> events;
    c->AfterConnect = [&](TUniConnection& sender) { events.push_back("connect " + sender.Database()); };
    c->AfterDisconnect = [&](TUniConnection&) { events.push_back("disconnect"); };
    auto t = binding(bindings::kStokKart, *c);

    t->Open();
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(t->RecordCount(), static_cast<std::int32_t>(kSample.products));
    t->Close();
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(events, std::vector<std::string>{"connect dorvikaweb"});

    // Closing the connection closes its bindings.
    t->Open();
    // Disconnect closes the open binding, drops its rows, and fires AfterDisconnect once.
    c->Disconnect();
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"connect dorvikaweb", "disconnect"}));
}

// ---------------------------------------------------------------------------------------------

TEST_F(SourceBindingTest, AnEmptyTableOpensWithoutRowsAndEveryFieldReadsEmpty) {
    // In bos every table has its columns but no rows.
    for (const BindingDef* def : {&bindings::kStokKart, &bindings::kSKart, &bindings::kKart}) {
        SCOPED_TRACE(def->name);
        auto c = connection("bos");
        auto t = binding(*def, *c);
        t->Open();
        EXPECT_TRUE(t->Active());
        EXPECT_EQ(t->RecordCount(), 0);
        t->First();
        EXPECT_TRUE(t->Eof());
        t->Next();
        t->Next();
        EXPECT_TRUE(t->Eof());
        // With no rows, extra Next calls keep Eof true and RecNo at -1.
        EXPECT_EQ(t->RecNo(), -1);
        // Every field reads as NULL, as empty text of both widths, and as zero for numeric kinds.
        for (std::size_t i = 0; i < t->FieldCount(); ++i) {
            const TField& f = t->Field(i);
            SCOPED_TRACE(f.FieldName());
            EXPECT_TRUE(f.IsNull());
            EXPECT_EQ(f.AsString(), "");
            EXPECT_EQ(f.AsWideString(), u"");
            if (f.Kind() == FieldKind::Integer || f.Kind() == FieldKind::Smallint || f.Kind() == FieldKind::Float) {
                EXPECT_EQ(f.AsInteger(), 0);
                EXPECT_EQ(f.AsFloat(), 0.0);
            }
        }
    }
}

TEST_F(SourceBindingTest, ColumnNamesDifferingOnlyInLetterCaseBind) {
    // harf's web table has all-lower column names and its 2008 table all-upper ones, and each
    // binding finds its declared fields regardless of case.
    auto c = connection("harf");
    auto web = binding(bindings::kStokKart, *c);
    web->Open();
    EXPECT_EQ(field(*web, "STOK_BARKOD").AsString(), "8690000000017");
    EXPECT_EQ(field(*web, "BIRIM").AsString(), "Adet");

    auto d2008 = binding(bindings::kSKart, *c);
    d2008->Open();
    EXPECT_EQ(field(*d2008, "Kodu").AsString(), "8690000000024");
    EXPECT_EQ(ToUtf8(field(*d2008, "Adi").AsWideString()), "Çiğ Köfte");
}

// The second row of genis holds only a code: its NULL text reads "", its price 0.0 and its rate 0.
TEST_F(SourceBindingTest, NullColumnsReadAsEmptyTextOrZero) {
    auto c = connection("genis");
    auto t = binding(bindings::kStokKart, *c);
    t->Open();
    t->Next();  // the second row holds nothing but its code
    EXPECT_TRUE(field(*t, "BIRIM").IsNull());
    EXPECT_EQ(field(*t, "BIRIM").AsString(), "");
    EXPECT_EQ(field(*t, "ALIS_FIYAT").AsFloat(), 0.0);
    EXPECT_EQ(field(*t, "ALIS_KDV_ORAN").AsInteger(), 0);
    EXPECT_EQ(field(*t, "STOK_AD").AsString(), "");
}

// Each case reads the first row of its table. Text longer than its declared size comes back whole,
// and only padding of a fixed-length column is removed.
TEST_F(SourceBindingTest, TextIsDeliveredWholeAndOnlyFixedLengthPaddingIsTrimmed) {
    struct Case {
        const BindingDef& binding;
        const char* database;
        const char* column;
        Read read;
        const char* value;  // UTF-8
    };
    const Case cases[] = {
        {bindings::kStokKart, "genis", "STOK_BARKOD", Read::Ansi, kLongCode.c_str()},  // varchar(30), declared 20
        {bindings::kStokKart, "genis", "STOK_TIPI", Read::Ansi, "Tartılı"},             // varchar(10), declared 2
        {bindings::kStokKart, "sabit", "STOK_BARKOD", Read::Ansi, "12345"},             // char(20)
        {bindings::kStokKart, "sabit", "BIRIM", Read::Ansi, " KG"},                     // char(11): leading blank stays
        {bindings::kStokKart, "sabit", "STOK_AD", Read::Ansi, "  Şeker \t"},            // varchar: kept as stored
        {bindings::kStokKart, "sabit", "STOK_KOD", Read::Ansi, "A-1  "},
        {bindings::kStokKart, "sabit", "TERAZI_ON_EK", Read::Ansi, "27"},               // up to the first NUL
        {bindings::kSKart, "sabit", "Kodu", Read::Ansi, "12345"},                       // char(20)
        {bindings::kSKart, "sabit", "Adi", Read::Wide, " Çay"},                         // nchar(60)
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.database) + " " + k.column);
        auto c = connection(k.database);
        auto t = binding(k.binding, *c);
        t->Open();
        EXPECT_EQ(actual(field(*t, k.column), k.read), k.value);
    }
}

// Before Open a field has the size its binding declares. Open sets 8-bit text to the column's
// width, wider or narrower, but only narrows wide text, so UlkeAdi in nvarchar(200) keeps 100.
TEST_F(SourceBindingTest, TextFieldSizesFollowTheColumns) {
    struct Case {
        const BindingDef& binding;
        const char* database;
        const char* column;
        std::int32_t declared;
        std::int32_t opened;
    };
    const Case cases[] = {
        {bindings::kStokKart, "genis", "STOK_BARKOD", 20, 30},  // 8-bit: the column's width, wider
        {bindings::kStokKart, "genis", "STOK_TIPI", 2, 10},
        {bindings::kStokKart, "genis", "BIRIM", 11, 5},         // or narrower
        {bindings::kStokKart, "sabit", "STOK_BARKOD", 20, 20},
        {bindings::kSKart, "genis", "Adi", 60, 40},             // wide: narrowed to the column
        {bindings::kSKart, "genis", "UlkeAdi", 100, 100},       // never widened
        {bindings::kSKart, "genis", "Stokid1", 38, 38},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.database) + " " + k.column);
        auto c = connection(k.database);
        auto t = binding(k.binding, *c);
        EXPECT_EQ(field(*t, k.column).Size(), k.declared);
        t->Open();
        EXPECT_EQ(field(*t, k.column).Size(), k.opened);
    }
}

// The same rule that expected assumes: ties go to the even integer, so 0.5 gives 0 and 1.5 gives
// 2, while 2.4999 is no tie and gives 2. Alacak is NULL in every row and reads 0.
TEST_F(SourceBindingTest, ADoubleReadAsIntegerRoundsHalvesToEven) {
    auto c = connection("yuvarla");
    auto t = binding(bindings::kKart, *c);
    t->Open();
    std::vector<std::int64_t> rounded;
    for (t->First(); !t->Eof(); t->Next()) {
        rounded.push_back(field(*t, "Borc").AsInteger());
        EXPECT_EQ(field(*t, "Alacak").AsInteger(), 0);  // NULL
    }
    // 2.5, 3.5, -2.5, 0.5, 1.5, -3.5, 2.4999, 1000000.5
    EXPECT_EQ(rounded, (std::vector<std::int64_t>{2, 4, -2, 0, 2, -4, 2, 1000000}));
}

// Two more Next calls than there are rows leave the binding on the last row, with RecNo at count -
// 1, and its fields still read that row.
TEST_F(SourceBindingTest, NextPastTheEndStaysOnTheLastRow) {
    auto c = connection(std::string(sample::kDatabaseWeb));
    auto t = binding(bindings::kStokKart, *c);
    t->Open();
    const std::int32_t count = t->RecordCount();
    for (std::int32_t i = 0; i < count + 2; ++i) t->Next();
    EXPECT_TRUE(t->Eof());
    EXPECT_EQ(t->RecNo(), count - 1);
    EXPECT_EQ(AnsiToUtf8(field(*t, "STOK_KOD").AsString()),
              sample::SampleValue(SampleTable::StokKartWeb, kSample, static_cast<std::size_t>(count - 1), "STOK_KOD"));
}

// Rows are fetched at Open, so two rows added on the server afterwards change neither the count
// nor the walk.
TEST_F(SourceBindingTest, TheRowCountStaysWhileTheTableChangesOnTheServer) {
    auto c = connection("degisen");
    auto t = binding(bindings::kSKart, *c);
    t->Open();
    ASSERT_EQ(t->RecordCount(), 3);

    const auto columns = columnsOf(SampleTable::StokKart);
    // change(true) appends K4 and K5. change(false) clears the table and puts K1 to K3 back, so
    // later tests on the shared server see the table as it was built.
    auto change = [&](bool grow) {
        server_->updateFixture([&](tds::Fixture& f) {
            tds::Table* table = f.findDatabase("degisen")->findTable("StokKart");
            if (!grow) {
                table->clearRows();
                for (int n = 1; n <= 3; ++n) table->addRow(rowOf(columns, n, {{"Kodu", "K" + std::to_string(n)}}));
                return;
            }
            table->addRow(rowOf(columns, 4, {{"Kodu", "K4"}})).addRow(rowOf(columns, 5, {{"Kodu", "K5"}}));
        });
    };
    change(true);
    std::vector<std::string> codes;
    for (t->First(); !t->Eof(); t->Next()) codes.push_back(field(*t, "Kodu").AsString());
    EXPECT_EQ(t->RecordCount(), 3);
    EXPECT_EQ(codes, (std::vector<std::string>{"K1", "K2", "K3"}));

    // Only a new open sees the change.
    t->Close();
    t->Open();
    EXPECT_EQ(t->RecordCount(), 5);
    change(false);
}


// ---------------------------------------------------------------------------------------------
// Reading only some columns.

// Everything a field reads as, in one text, so that two opens compare value by value.
std::string readings(const TField& f) {
    // Joins the null flag, both text reads, and a numeric or boolean field's number or truth value
    // with "|", so one string comparison covers every way a field is read.
    std::string s = f.IsNull() ? "null" : "set";
    s += "|" + AnsiToUtf8(f.AsString()) + "|" + ToUtf8(f.AsWideString());
    switch (f.Kind()) {
        case FieldKind::Integer:
        case FieldKind::Smallint:
        case FieldKind::Float: s += "|" + std::to_string(f.AsInteger()) + "|" + formatDouble(f.AsFloat()); break;
        case FieldKind::Boolean: s += f.AsBoolean() ? "|true" : "|false"; break;
        default: break;
    }
    return s;
}

// A projected open must report the same columns and field sizes as a whole open, and each selected
// field must read the same on every row.
TEST_F(SourceBindingTest, AProjectedOpenReadsExactlyWhatAWholeOpenReadsForEveryFieldKind) {
    for (const Edition& e : editions()) {
        SCOPED_TRACE(e.binding.name);
        auto c = connection(std::string(sample::SampleDatabaseName(e.table)));
        auto whole = binding(e.binding, *c);
        whole->Open();
        // Every field but the first, which covers every kind the bindings declare; and a few out of
        // order, one of them twice.
        std::vector<std::size_t> allButFirst;
        for (std::size_t f = 1; f < e.binding.fields.size(); ++f) allButFirst.push_back(f);
        // The second list is out of order and names field 4 twice, so the binding needs at least
        // five declared fields.
        const std::size_t last = e.binding.fields.size() - 1;
        for (const std::vector<std::size_t>& fields : {allButFirst, std::vector<std::size_t>{last, 4, 2, 4}}) {
            auto projected = binding(e.binding, *c);
            projected->Open(fields);
            ASSERT_EQ(projected->RecordCount(), whole->RecordCount());
            EXPECT_EQ(projected->TableColumns().size(), e.binding.fields.size());
            for (std::size_t f = 0; f < e.binding.fields.size(); ++f) {
                // Sizes are compared for every declared field, including fields that were not
                // selected.
                EXPECT_EQ(projected->Field(f).Size(), whole->Field(f).Size()) << e.binding.fields[f].columnName;
            }
            int mismatches = 0;
            whole->First();
            // whole advances in step with projected, so each row is compared with the same row of
            // the other open.
            for (projected->First(); !projected->Eof(); projected->Next(), whole->Next()) {
                for (const std::size_t f : fields) {
                    const std::string got = readings(projected->Field(f));
                    const std::string want = readings(whole->Field(f));
                    if (got != want && ++mismatches <= 5) {
                        ADD_FAILURE() << "row " << projected->RecNo() << " " << e.binding.fields[f].columnName
                                      << ": projected \"" << got << "\", whole \"" << want << "\"";
                    }
                }
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

// Open with a list selects only those fields. Any read of another field, even IsNull, throws
// std::logic_error, on an empty table as on a full one.
TEST_F(SourceBindingTest, ReadingAFieldThatWasNotSelectedFailsLoudly) {
    for (const char* database : {"dorvika2008", "bos"}) {
        SCOPED_TRACE(database);
        auto c = connection(database);
        auto t = binding(bindings::kSKart, *c);
        // FieldIndex gives Kodu's position in the binding's declared field list.
        const std::vector<std::size_t> code{bindings::FieldIndex(bindings::kSKartFields, "Kodu")};
        t->Open(code);
        EXPECT_NO_THROW(field(*t, "Kodu").AsString());
        const TField& name = field(*t, "Adi");
        const TField& price = field(*t, "Fiyat1");
        EXPECT_THROW(name.AsWideString(), std::logic_error);
        EXPECT_THROW(name.AsString(), std::logic_error);
        EXPECT_THROW(name.IsNull(), std::logic_error);
        EXPECT_THROW(price.AsFloat(), std::logic_error);
        EXPECT_THROW(price.AsInteger(), std::logic_error);
        EXPECT_THROW(field(*t, "AktifPasif").AsBoolean(), std::logic_error);
        // A whole open reads every field again.
        t->Close();
        // The TField references taken earlier stay usable after the new whole open.
        t->Open();
        EXPECT_NO_THROW(name.AsWideString());
    }
}

// The binding is built directly on the table named "Stok Kart", and both the whole and the
// projected query must name that table correctly despite the blank.
TEST_F(SourceBindingTest, ATableNameThatNeedsQuotingOpensWholeAndProjected) {
    auto c = connection("bosluk");
    TUniTable t("StokKart", *c, "Stok Kart", bindings::kStokKartFields);
    t.Open();
    EXPECT_EQ(field(t, "STOK_BARKOD").AsString(), "86900");
    t.Close();
    const std::vector<std::size_t> code{bindings::FieldIndex(bindings::kStokKartFields, "STOK_BARKOD")};
    t.Open(code);
    EXPECT_EQ(field(t, "STOK_BARKOD").AsString(), "86900");
}

}  // namespace
}  // namespace korvalo
