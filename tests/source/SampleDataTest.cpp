// The sample data generator: the schema it promises, the content that makes transfers interesting,
// and the fixture text that must describe the very same rows.
#include "tds/Fixture.h"
#include "tools/SampleData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

namespace korvalo::sample {
namespace {

// Writes the fixture text for the given options into a string, so two renderings can be compared
// byte for byte.
std::string fixtureText(const SampleOptions& options) {
    std::ostringstream out;
    WriteSampleFixture(out, options);
    return out.str();
}

// Strips spaces and tabs from both ends only. A string of blanks alone gives an empty result,
// which the product test counts as a blank code or name.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// The check digit weighs 1, and the digits to its left alternate 3, 1. For "12345670" the sum is
// 1*3 + 2 + 3*3 + 4 + 5*3 + 6 + 7*3 + 0 = 60, which ends in 0, so the code passes.
bool validEan(const std::string& code) {
    if (code.size() != 8 && code.size() != 13) return false;
    int sum = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code[i] < '0' || code[i] > '9') return false;
        const int weight = (code.size() - 1 - i) % 2 == 1 ? 3 : 1;  // from the right, after the check digit
        sum += (code[i] - '0') * weight;
    }
    return sum % 10 == 0;
}

// The counts pin down each table's full column list. An identity column reads as its base type
// followed by "identity", and a column name may hold non-ASCII UTF-8 bytes.
TEST(SampleDataTest, ColumnsAreEveryDeclaredColumnWithTheEditionsTypes) {
    EXPECT_EQ(SampleColumns(SampleTable::StokKart).size(), 129u);
    EXPECT_EQ(SampleColumns(SampleTable::Kart).size(), 67u);
    EXPECT_EQ(SampleColumns(SampleTable::StokKartWeb).size(), 16u);

    struct Case {
        SampleTable table;
        const char* column;
        const char* type;
    };
    const Case cases[] = {
        {SampleTable::StokKart, "StokID", "int identity"},     {SampleTable::StokKart, "Stokid1", "uniqueidentifier"},
        {SampleTable::StokKart, "SubeID", "smallint"},         {SampleTable::StokKart, "AKdvOran", "smallint"},
        {SampleTable::StokKart, "AktifPasif", "bit"},          {SampleTable::StokKart, "Kodu", "varchar(20)"},
        {SampleTable::StokKart, "Birim", "varchar(7)"},        {SampleTable::StokKart, "Adi", "nvarchar(60)"},
        {SampleTable::StokKart, "UlkeAdi", "nvarchar(100)"},   {SampleTable::StokKart, "Aciklama", "text"},
        {SampleTable::StokKart, "AFiyat", "float"},            {SampleTable::StokKart, "DevirTutar", "money"},
        {SampleTable::StokKart, "SonAlisTarihi", "datetime"},  {SampleTable::Kart, "Kartid", "int identity"},
        {SampleTable::Kart, "Kartid1", "uniqueidentifier"},    {SampleTable::Kart, "Adi", "nvarchar(70)"},
        {SampleTable::Kart, "Borc", "float"},                  {SampleTable::Kart, "Metin", "text"},
        {SampleTable::Kart, "G\xC3\xB6revi", "varchar(50)"},  {SampleTable::StokKartWeb, "STOK_BARKOD", "varchar(20)"},
        {SampleTable::StokKartWeb, "ALIS_KDV_ORAN", "int"},   {SampleTable::StokKartWeb, "SATIS_FIYAT_1", "float"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        const auto columns = SampleColumns(c.table);
        const auto it = std::find_if(columns.begin(), columns.end(), [&](const tds::Column& col) { return col.name == c.column; });
        ASSERT_NE(it, columns.end());
        EXPECT_EQ(it->type.toString(), c.type);
    }
}

// Equal options must give identical text, and changing only the seed must change it.
TEST(SampleDataTest, TheSameSeedGivesTheSameBytesAndAnotherSeedOthers) {
    const SampleOptions a{.seed = 3, .products = 50, .accounts = 20};
    SampleOptions b = a;
    b.seed = 4;
    EXPECT_EQ(fixtureText(a), fixtureText(a));
    EXPECT_NE(fixtureText(a), fixtureText(b));
}

// The text, parsed by the server's own parser, must hold exactly the rows the library builds.
TEST(SampleDataTest, FixtureTextDescribesTheSameRowsAsTheLibrary) {
    // Each table is checked for its row count, its column names and type texts in order, and then
    // each row's encoded bytes, so any drift between the text writer and the row builder stops the
    // test at the first differing row.
    const SampleOptions options{.seed = 11, .products = 300, .accounts = 200};
    const tds::Fixture parsed = tds::Fixture::parse(fixtureText(options), "sample");
    const tds::Fixture built = SampleFixture(options, RowStorage::Stored);
    for (SampleTable table : kSampleTables) {
        SCOPED_TRACE(SampleTableName(table));
        const tds::Table* fromText = parsed.findDatabase(SampleDatabaseName(table))->findTable(SampleTableName(table));
        const tds::Table* fromLibrary = built.findDatabase(SampleDatabaseName(table))->findTable(SampleTableName(table));
        ASSERT_TRUE(fromText && fromLibrary);
        ASSERT_EQ(fromText->storedRowCount(), SampleRowCount(table, options));
        ASSERT_EQ(fromText->columns().size(), fromLibrary->columns().size());
        for (std::size_t c = 0; c < fromText->columns().size(); ++c) {
            EXPECT_EQ(fromText->columns()[c].name, fromLibrary->columns()[c].name);
            EXPECT_EQ(fromText->columns()[c].type.toString(), fromLibrary->columns()[c].type.toString());
        }
        for (std::size_t r = 0; r < fromText->storedRowCount(); ++r) {
            ASSERT_EQ(fromText->encodedRow(r), fromLibrary->encodedRow(r)) << "row " << r;
        }
    }
}

TEST(SampleDataTest, TheCommandWritesTheLibrarysText) {
    const SampleOptions options{.seed = 5, .products = 7, .accounts = 4};
    // The macro expands to a string literal that joins the argument text by literal concatenation.
    // The command's output is read to its end in 4096-byte chunks, and it must match the library's
    // text with exit status 0.
    FILE* pipe = ::popen(KORVALO_SAMPLE_DATA_EXE " --seed 5 --products 7 --accounts 4", "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, fixtureText(options));
}

// What the product rules must cope with is there, in about the promised shares.
TEST(SampleDataTest, ProductsHoldTheCasesTheTransfersMeet) {
    const SampleOptions options;  // the command's defaults
    for (SampleTable table : {SampleTable::StokKart, SampleTable::StokKartWeb}) {
        SCOPED_TRACE(SampleTableName(table));
        const bool web = table == SampleTable::StokKartWeb;
        // Takes the column name of the edition being checked, so one loop applies the same rules
        // to both product tables.
        const auto value = [&](std::size_t row, const char* d2008, const char* dweb) {
            return SampleValue(table, options, row, web ? dweb : d2008);
        };
        std::string names;
        std::map<std::string, int> codes;
        int blankCodes = 0, paddedCodes = 0, blankNames = 0, badCodes = 0, badPrices = 0;
        std::set<std::string> units, types, rates;
        // A code that trims to empty counts as blank. Any other code counts toward repeats, counts
        // as padded if trimming changed it, and counts as bad if its check digit fails.
        for (std::size_t r = 0; r < options.products; ++r) {
            const tds::Value code = value(r, "Kodu", "STOK_BARKOD");
            const std::string bare = trimmed(code.value_or(""));
            if (bare.empty()) ++blankCodes;
            else {
                ++codes[bare];
                if (bare != *code) ++paddedCodes;
                if (!validEan(bare)) ++badCodes;
            }
            const tds::Value name = value(r, "Adi", "STOK_AD");
            if (trimmed(name.value_or("")).empty()) ++blankNames;
            names += name.value_or("");
            // value_or turns a missing value into the text NULL, so the sets keep NULL apart from
            // an empty string.
            units.insert(value(r, "Birim", "BIRIM").value_or("NULL"));
            types.insert(value(r, "StokTipi", "STOK_TIPI").value_or("NULL"));
            rates.insert(value(r, "AKdvOran", "ALIS_KDV_ORAN").value_or("NULL"));
            for (const char* price : {"AFiyat", "Fiyat1", "Fiyat3"}) {
                const tds::Value p = value(r, price, price == std::string("AFiyat") ? "ALIS_FIYAT" : "SATIS_FIYAT_1");
                // A price with a point needs exactly two digits after it. "12.75" has size 5 with
                // its point at 2, giving 3, but "12.5" gives 2 and counts as bad. A price without
                // a point passes.
                if (p && p->find('.') != std::string::npos && p->size() - p->find('.') != 3) ++badPrices;
            }
        }
        int repeated = 0;
        // A code seen n times adds n - 1, so three rows sharing one code add 2.
        for (const auto& [code, count] : codes) repeated += count - 1;

        // The names, joined together, must contain each of these letters in lower and upper case.
        for (const char* letter : {"ç", "ğ", "ı", "İ", "ö", "ş", "ü", "Ç", "Ğ", "Ö", "Ş", "Ü"}) {
            EXPECT_NE(names.find(letter), std::string::npos) << letter;
        }
        EXPECT_EQ(badCodes, 0);
        EXPECT_EQ(badPrices, 0);
        EXPECT_GT(repeated, 50);   // about 2% of 5000
        EXPECT_LT(repeated, 150);
        EXPECT_GT(blankCodes, 0);
        EXPECT_GT(paddedCodes, 0);
        EXPECT_GT(blankNames, 0);
        EXPECT_EQ(units, (std::set<std::string>{"Adet", "ADET", "adet", "KG", "Kg", "kg", "LT", "", "NULL"}));
        EXPECT_EQ(types, (std::set<std::string>{"T", "N", "t", ""}));
        EXPECT_EQ(rates, (std::set<std::string>{"1", "10", "20", "NULL"}));
    }
}

// Over the default accounts, the provinces must include the three named ones. More than 50 debit
// or credit amounts must end in .50, some must be NULL, and more than half the phone numbers must
// reach 11 bytes.
TEST(SampleDataTest, AccountsHoldTurkishPlacesPhonesAndHalfAmounts) {
    const SampleOptions options;
    std::set<std::string> provinces;
    int halves = 0, nulls = 0, phones = 0;
    for (std::size_t r = 0; r < options.accounts; ++r) {
        const auto v = [&](const char* column) { return SampleValue(SampleTable::Kart, options, r, column); };
        if (const tds::Value il = v("il")) provinces.insert(*il);
        for (const char* column : {"Borc", "Alacak"}) {
            const tds::Value amount = v(column);
            if (!amount) ++nulls;
            else if (amount->ends_with(".50")) ++halves;
        }
        if (const tds::Value tel = v("Tel1"); tel && tel->size() >= 11) ++phones;
        EXPECT_LE(v("Adresi").value_or("").size(), 100u * 2);  // 100 characters, at most two bytes each
    }
    EXPECT_TRUE(provinces.count("İstanbul") && provinces.count("Şanlıurfa") && provinces.count("Iğdır"));
    EXPECT_GT(halves, 50);
    EXPECT_GT(nulls, 0);
    EXPECT_GT(phones, options.accounts / 2);
}

}  // namespace
}  // namespace korvalo::sample
