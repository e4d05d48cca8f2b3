// The comparison's prediction of what a column holds, held against what MariaDB itself stores:
// awkward values written through the real binding and read back, value by value.
#include "base/AnsiString.h"
#include "dataset/FieldDef.h"
#include "dataset/RowCollector.h"
#include "db/TUniTable.h"
#include "support/MariaDbServer.h"
#include "transfer/merge/CollationKeys.h"
#include "transfer/ServerQueries.h"
#include "transfer/ServerRounding.h"
#include "transfer/TableCatalogue.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <sstream>

namespace korvalo::test {
namespace {

// No flags for any field of the test tables.
constexpr FieldFlags kNone{};

// clang-format off
inline constexpr FieldDef kRoundingFields[] = {
    //  component name        column      kind               size  flags
    { "yuvarlamatam",         "tam",      FieldKind::Integer,   0, kNone },
    { "yuvarlamaondalik",     "ondalik",  FieldKind::Float,     0, kNone },
    { "yuvarlamaondalik0",    "ondalik0", FieldKind::Float,     0, kNone },
    { "yuvarlamaondalik3",    "ondalik3", FieldKind::Float,     0, kNone },
    { "yuvarlamatek",         "tek",      FieldKind::Float,     0, kNone },
    { "yuvarlamacift",        "cift",     FieldKind::Float,     0, kNone },
    { "yuvarlamametin",       "metin",    FieldKind::String,   20, kNone },
    { "yuvarlamasabit",       "sabit",    FieldKind::String,   20, kNone },
};
// Fields for the ENUM and SET columns and the FLOAT(7,2) and DOUBLE(12,3) columns of the second
// test.
inline constexpr FieldDef kMemberFields[] = {
    //  component name        column      kind               size  flags
    { "uyebirim",             "birim",    FieldKind::String,   20, kNone },
    { "uyetip",               "tip",      FieldKind::String,   20, kNone },
    { "uyetek",               "tek",      FieldKind::Float,     0, kNone },
    { "uyecift",              "cift",     FieldKind::Float,     0, kNone },
};
// clang-format on

std::string shown(const Value& v) {
    std::ostringstream out;
    // With 17 significant digits any two distinct doubles print differently, so a one-bit
    // difference shows in a failure message.
    out.precision(17);
    // NULL is tested first. The variant alternative then names the kind, so an int and a double of
    // equal value still print apart.
    if (IsNull(v)) out << "NULL";
    else if (const auto* i = std::get_if<std::int64_t>(&v)) out << "int " << *i;
    else if (const auto* d = std::get_if<double>(&v)) out << "double " << *d << (std::signbit(*d) ? " (negative)" : "");
    else if (const auto* a = std::get_if<AnsiString>(&v)) out << "text '" << AnsiToUtf8(*a) << "'";
    else out << "other";
    return out.str();
}

// Writes each case through the real binding, reads every row back, and checks the prediction of
// StoredValue and SameStoredValue against what the server stored.
TEST(ServerRounding, PredictsWhatMariaDbStores) {
    SetAnsiCodePage(1254);
    ScratchDatabase db;
    // tam2 has no FieldDef in kRoundingFields, so it is written and read apart from the table's
    // fields.
    db.connect().executeScript(
        "CREATE TABLE yuvarlama (id INT AUTO_INCREMENT PRIMARY KEY, tam INT, tam2 BIGINT, ondalik DECIMAL(16,2), "
        "ondalik0 DECIMAL(20,0), ondalik3 DECIMAL(10,3), tek FLOAT, cift DOUBLE, metin VARCHAR(5), sabit CHAR(5))");

    struct Case {
        const char* column;
        double number;     // for the number columns
        const char* text;  // for the text columns (UTF-8)
    };
    // 1e15 lies between 2^49 and 2^50, where doubles are 0.125 apart, so 1e15 + 0.5 is held
    // exactly and only the column's own rounding drops the half.
    const double big = 1e15 + 0.5;
    // 16777217 is 2^24 + 1, which a FLOAT cannot hold. The negative zeros check that the sign
    // survives or is dropped as predicted.
    const Case cases[] = {
        {"tam", 0.5, nullptr},          {"tam", 1.5, nullptr},         {"tam", 2.5, nullptr},
        {"tam", -2.5, nullptr},         {"tam", -0.5, nullptr},        {"tam", 2147483647.0, nullptr},
        {"tam", -2147483648.0, nullptr}, {"tam", 1.005, nullptr},
        {"tam2", 0.5, nullptr},         {"tam2", 2.5, nullptr},        {"tam2", -2.5, nullptr},
        {"tam2", 3.5, nullptr},         {"tam2", big, nullptr},        {"tam2", -0.0, nullptr},
        {"tam2", 9007199254740993.0, nullptr}, {"tam2", -9.2e18, nullptr},
        {"ondalik", 1.005, nullptr},    {"ondalik", 0.125, nullptr},   {"ondalik", 2.675, nullptr},
        {"ondalik", -2.5, nullptr},     {"ondalik", -1.005, nullptr},  {"ondalik", 0.005, nullptr},
        {"ondalik", -0.0, nullptr},     {"ondalik", 1.0 / 3, nullptr}, {"ondalik", 99999999999999.99, nullptr},
        {"ondalik", -99999999999999.99, nullptr}, {"ondalik", 0.1 + 0.2, nullptr}, {"ondalik", 1e-300, nullptr},
        {"ondalik0", big, nullptr},     {"ondalik0", 2.5, nullptr},    {"ondalik0", -2.5, nullptr},
        {"ondalik0", 0.5, nullptr},     {"ondalik0", 1e19, nullptr},
        {"ondalik3", 0.0005, nullptr},  {"ondalik3", 1.0005, nullptr}, {"ondalik3", 0.125, nullptr},
        {"ondalik3", -0.0, nullptr},
        {"tek", 0.1, nullptr},          {"tek", big, nullptr},         {"tek", FLT_MAX, nullptr},
        {"tek", -FLT_MAX, nullptr},     {"tek", 1.005, nullptr},       {"tek", FLT_MIN, nullptr},
        {"tek", -0.0, nullptr},         {"tek", 16777217.0, nullptr},
        {"cift", big, nullptr},         {"cift", DBL_MAX, nullptr},    {"cift", -DBL_MAX, nullptr},
        {"cift", DBL_MIN, nullptr},     {"cift", 1.005, nullptr},      {"cift", -0.0, nullptr},
        {"cift", 0.1 + 0.2, nullptr},
        {"metin", 0, "abcdefgh"},       {"metin", 0, "ab   "},         {"metin", 0, "ŞşĞğİıÇç"},
        {"metin", 0, ""},               {"sabit", 0, "ab   "},         {"sabit", 0, "abcdefgh"},
        {"sabit", 0, "  a"},
    };

    ClientOptions options;
    // A real connection to the scratch server as root, so the writes go through the same binding
    // the transfer uses.
    TUniConnection connection("MySQL", options);
    connection.SetServer("127.0.0.1");
    connection.SetPort(db.server().port());
    connection.SetUsername("root");
    connection.SetPassword(db.server().rootPassword());
    connection.SetDatabase(db.name());
    connection.Connect();
    // The server cuts text that is too long instead of refusing it, as a site without strict mode does.
    connection.Use([](Client& client) { client.Execute("SET SESSION sql_mode = ''"); });

    // Each case is appended as its own row, so the row with id i + 1 holds case i. The read-back
    // and the text query both rely on this.
    TUniTable table("yuvarlama", connection, "yuvarlama", kRoundingFields);
    table.OpenEmpty();
    std::vector<Value> written;
    for (const Case& c : cases) {
        // Records what each case meant to store, text as ANSI and numbers as doubles, in case
        // order, as the input to the prediction.
        written.push_back(c.text ? Value(Utf8ToAnsi(c.text)) : Value(c.number));
        // Written straight through the client with the double as it is, then skipped for the table
        // path.
        if (std::string_view(c.column) == "tam2") {
            // A double as it is, where the binding's whole-number field would round it first.
            const std::string column[] = {"tam2"};
            const Value value[] = {c.number};
            connection.Use([&](Client& client) { client.Insert("yuvarlama", column, value); });
            continue;
        }
        table.Append();
        // Only the case's own column is set on the appended row.
        TField& field = *table.FindField(c.column);
        if (c.text) field.SetAsString(Utf8ToAnsi(c.text));
        else field.SetAsFloat(c.number);
        table.Post();
    }

    // Each column's storage is built from the server's own catalogue: data type, numeric scale and
    // character length.
    std::map<std::string, ColumnStorage> storage;
    const Value name[] = {AnsiString("yuvarlama")};
    for (const auto& row : QueryRows(connection,
                                     "SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH FROM "
                                     "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                     name)) {
        storage[row[0]] = StorageOf(row[1], row[2], row[3]);
    }

    std::vector<std::string> columns;
    for (const FieldDef& f : kRoundingFields) columns.emplace_back(f.columnName);
    // Added last because it is not among the table's fields. The slot lookup below uses this
    // list's order.
    columns.emplace_back("tam2");
    RowCollector held(columns);
    connection.Use([&](Client& client) { client.Select("SELECT * FROM yuvarlama ORDER BY id", {}, held); });
    // One row per case is required, or the case indices would no longer line up with the rows.
    ASSERT_EQ(held.Rows().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Position of the case's column within the collected row.
        const std::size_t slot = static_cast<std::size_t>(
            std::find(columns.begin(), columns.end(), c.column) - columns.begin());
        const Value predicted = StoredValue(written[i], storage.at(c.column));
        const Value& actual = held.Rows()[i][slot];
        // The server's text form of the stored value, read over a second connection, appears only
        // in the trace message.
        const std::string text = *db.connect().scalar("SELECT " + std::string(c.column) +
                                                       " FROM yuvarlama WHERE id = " + std::to_string(i + 1));
        SCOPED_TRACE(std::string(c.column) + " <- " + (c.text ? c.text : shown(c.number)) + ", server text '" +
                     text + "'");
        // Compared through shown, so doubles match to the bit, int and double stay apart, and a
        // negative zero is flagged.
        EXPECT_EQ(shown(predicted), shown(actual));
        // SameStoredValue has to accept the actual value as matching what was written.
        EXPECT_TRUE(SameStoredValue(written[i], actual, storage.at(c.column)));
    }
}

// ENUM and SET take a member by the column's collation, FLOAT(m,d) and DOUBLE(m,d) round the
// fraction: the prediction, with the members learnt from the server's collation keys, against
// what the server stored.
TEST(ServerRounding, PredictsMembersAndScaledFloats) {
    SetAnsiCodePage(1254);
    ScratchDatabase db;
    db.connect().executeScript(
        "CREATE TABLE uye (id INT AUTO_INCREMENT PRIMARY KEY, "
        "birim ENUM('Adet','kg','İpek','ı','paket') CHARACTER SET utf8mb4 COLLATE utf8mb4_turkish_ci, "
        "tip SET('n','T','çay') CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci, tek FLOAT(7,2), cift DOUBLE(12,3))");
    struct Case {
        const char* column;
        double number;
        const char* text;
    };
    const Case cases[] = {
        {"birim", 0, "ADET"},   {"birim", 0, "adet "},   {"birim", 0, "KG"},     {"birim", 0, "ipek"},
        {"birim", 0, "İPEK"},   {"birim", 0, "I"},       {"birim", 0, "Paket"},  {"birim", 0, "paket"},
        {"tip", 0, "N"},        {"tip", 0, "t,N"},       {"tip", 0, "T,t,n"},    {"tip", 0, "ÇAY"},
        {"tip", 0, "cay"},      {"tip", 0, "n,t "},      {"tip", 0, ""},
        {"tek", 1.005, nullptr},   {"tek", 2.675, nullptr},  {"tek", 0.125, nullptr}, {"tek", -1.005, nullptr},
        {"tek", 12345.675, nullptr}, {"tek", -0.0, nullptr}, {"tek", 0.5, nullptr},
        {"cift", 1.0005, nullptr}, {"cift", 2.0625, nullptr}, {"cift", -2.0625, nullptr}, {"cift", 0.1 + 0.2, nullptr},
        {"cift", 123456.7895, nullptr}, {"cift", 1.0 / 3, nullptr},
    };

    ClientOptions options;
    TUniConnection connection("MySQL", options);
    connection.SetServer("127.0.0.1");
    connection.SetPort(db.server().port());
    connection.SetUsername("root");
    connection.SetPassword(db.server().rootPassword());
    connection.SetDatabase(db.name());
    connection.Connect();

    TUniTable table("uye", connection, "uye", kMemberFields);
    table.OpenEmpty();
    std::vector<Value> written;
    for (const Case& c : cases) {
        written.push_back(c.text ? Value(Utf8ToAnsi(c.text)) : Value(c.number));
        table.Append();
        TField& field = *table.FindField(c.column);
        if (c.text) field.SetAsString(Utf8ToAnsi(c.text));
        else field.SetAsFloat(c.number);
        table.Post();
    }

    // The catalogue also gives the full column type, from which StorageOf takes the ENUM and SET
    // members and the FLOAT and DOUBLE scale.
    const TableCatalogue catalogue = TableCatalogue::Read(table);
    std::map<std::string, ColumnStorage> storage;
    for (const FieldDef& f : kMemberFields) {
        const CatalogueColumn& column = *catalogue.Column(f.columnName);
        ColumnStorage& s = storage[column.name];
        s = StorageOf(column.dataType, column.numericScale, column.characterLength, column.columnType);
        // Gathers the member items of every case written to this column.
        std::vector<AnsiString> items;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (cases[i].column != column.name) continue;
            for (AnsiString& item : MemberItems(written[i], s)) items.push_back(std::move(item));
        }
        // Columns whose written values give no member items fetch no collation keys.
        if (items.empty()) continue;
        // The declared members come first and the written items after them, in the order the keys
        // are asked for.
        std::vector<Value> texts(s.members.begin(), s.members.end());
        texts.insert(texts.end(), items.begin(), items.end());
        // Asks the server, through the connection, for keys under this column's collation.
        // LearnMembers uses them to match each item to a member.
        CollationKeys keys(connection, column);
        LearnMembers(s, items, keys.Of(texts));
    }

    std::vector<std::string> columns;
    for (const FieldDef& f : kMemberFields) columns.emplace_back(f.columnName);
    RowCollector held(columns);
    connection.Use([&](Client& client) { client.Select("SELECT * FROM uye ORDER BY id", {}, held); });
    ASSERT_EQ(held.Rows().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::size_t slot = static_cast<std::size_t>(
            std::find(columns.begin(), columns.end(), c.column) - columns.begin());
        const Value predicted = StoredValue(written[i], storage.at(c.column));
        const Value& actual = held.Rows()[i][slot];
        // value_or gives "NULL" when the query returns no value, so the trace can always be built.
        const std::string text = db.connect().scalar("SELECT " + std::string(c.column) +
                                                     " FROM uye WHERE id = " + std::to_string(i + 1)).value_or("NULL");
        SCOPED_TRACE(std::string(c.column) + " <- " + (c.text ? c.text : shown(c.number)) + ", server text '" +
                     text + "'");
        EXPECT_EQ(shown(predicted), shown(actual));
        EXPECT_TRUE(SameStoredValue(written[i], actual, storage.at(c.column)));
    }
}

}  // namespace
}  // namespace korvalo::test
