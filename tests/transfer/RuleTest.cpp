/*
 * Checks the record rules that turn stock-card source rows into assignments for the product
 * table's columns. MapRow serves a row from a map, so a case sets only the fields it cares about
 * and every other field reads as empty or zero. RecordingRow answers every read with a non-blank
 * value and notes which field indices were read, which the first test compares with each rule's
 * SourceFields list. assigned finds a column's value in a Build result by the column's index in
 * kUrunlerFields. Tests that convert text set ANSI code page 1254 first.
 */
#include "bindings/Bindings.h"
#include "transfer/ProductRule.h"
#include "transfer/TransferCommands.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace korvalo {
namespace {

using bindings::FieldIndex;
using bindings::kSKartFields;
using bindings::kUrunlerFields;

// A source row held in memory; absent fields read as NULL does.
class MapRow : public SourceRow {
public:
    // Keyed by field index. The variant alternative stored must match the accessor that reads it,
    // since std::get throws std::bad_variant_access otherwise.
    std::map<std::size_t, Value> values;
    AnsiString Ansi(std::size_t f) const override {
        auto it = values.find(f);
        return it == values.end() ? AnsiString() : std::get<AnsiString>(it->second);
    }
    WideString Wide(std::size_t f) const override {
        auto it = values.find(f);
        return it == values.end() ? WideString() : std::get<WideString>(it->second);
    }
    std::int64_t Integer(std::size_t f) const override {
        auto it = values.find(f);
        return it == values.end() ? 0 : std::get<std::int64_t>(it->second);
    }
    double Float(std::size_t f) const override {
        auto it = values.find(f);
        return it == values.end() ? 0.0 : std::get<double>(it->second);
    }
};

// Finds the column's index in kUrunlerFields, then returns the value of the first assignment to
// that field. The result is nullopt when the rule assigned nothing to the column. An unknown
// column name gives the index size_t(-1).
std::optional<Value> assigned(const Assignments& a, std::string_view column) {
    const std::size_t field = [&] {
        for (std::size_t i = 0; i < std::size(kUrunlerFields); ++i)
            if (kUrunlerFields[i].columnName == column) return i;
        return std::size_t(-1);
    }();
    for (const Assignment& x : a)
        if (x.field == field) return x.value;
    return std::nullopt;
}

// Code, type and unit go from UTF-8 through Win1254 into AnsiString fields, and the name is stored
// as wide text. Fields not set here read as empty or zero through MapRow.
MapRow stokKart(std::string code, std::u16string name, std::string type, std::string unit) {
    MapRow row;
    row.values[FieldIndex(kSKartFields, "Kodu")] = Win1254(FromUtf8(code));
    row.values[FieldIndex(kSKartFields, "Adi")] = std::move(name);
    row.values[FieldIndex(kSKartFields, "StokTipi")] = Win1254(FromUtf8(type));
    row.values[FieldIndex(kSKartFields, "Birim")] = Win1254(FromUtf8(unit));
    return row;
}

// A row whose every field holds something, recording which fields are read.
class RecordingRow : public SourceRow {
public:
    // Mutable because the accessors that fill it are const.
    mutable std::set<std::size_t> read;
    // The comma operator records the read before returning the value. Every accessor answers with
    // something non-blank, so a rule that rejects blank codes or names still builds.
    AnsiString Ansi(std::size_t f) const override { return note(f), AnsiString("1"); }
    WideString Wide(std::size_t f) const override { return note(f), WideString(u"Ad"); }
    std::int64_t Integer(std::size_t f) const override { return note(f), 1; }
    double Float(std::size_t f) const override { return note(f), 1.0; }

private:
    void note(std::size_t f) const { read.insert(f); }
};

// The source is read with a rule's own list of fields: the list holds every field the rule reads,
// and nothing it does not.
TEST(RecordRules, ReadExactlyTheFieldsTheyList) {
    SetAnsiCodePage(1254);
    for (const CommandDef& command : Commands()) {
        SCOPED_TRACE(command.name);
        RecordingRow row;
        // Build must yield assignments here, so that the set of fields read comes from a whole
        // build.
        ASSERT_TRUE(command.rule->Build(row));
        const std::vector<std::size_t> listed = command.rule->SourceFields();
        // Compared as sets, so the order of the list and any repeats in it do not count.
        EXPECT_EQ(row.read, std::set<std::size_t>(listed.begin(), listed.end()));
        // Each listed index must also lie inside the command's source field table.
        for (const std::size_t f : listed) EXPECT_LT(f, command.source.fields.size());
    }
}

TEST(ProductRule, UnitUnitCodeAndWeighedFlagFollowTheSourceAsRead) {
    SetAnsiCodePage(1254);
    struct Case {
        const char* unit;
        const char* type;
        const char* birim;
        std::optional<const char*> birimKodu;
        const char* tartili;
    };
    // Only "Adet" or "KG" in those exact casings, unpadded, get a unit code, for example "ADET"
    // gives C62 and "kG" none. Only the exact type "T" gives Tartılı, while "t" and "T " give
    // Normal. An empty unit is written as "ADET" but gets no code, and "  " is kept as it is.
    const Case cases[] = {
        {"Adet", "T", "Adet", "C62", "Tartılı"}, {"ADET", "N", "ADET", "C62", "Normal"},
        {"KG", "t", "KG", "KGM", "Normal"},      {"Kg", "", "Kg", "KGM", "Normal"},
        {"kg", "T ", "kg", "KGM", "Normal"},     {"adet", "T", "adet", std::nullopt, "Tartılı"},
        {"kG", "T", "kG", std::nullopt, "Tartılı"}, {"KGM", "T", "KGM", std::nullopt, "Tartılı"},
        {" KG", "T", " KG", std::nullopt, "Tartılı"}, {"", "T", "ADET", std::nullopt, "Tartılı"},
        {"  ", "T", "  ", std::nullopt, "Tartılı"},
    };
    const ProductRule rule(k2008EditionProducts);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.unit) + "|" + c.type);
        const auto a = rule.Build(stokKart("1", u"Ad", c.type, c.unit));
        ASSERT_TRUE(a);
        EXPECT_EQ(assigned(*a, "birim"), Value(Win1254(FromUtf8(c.birim))));
        if (c.birimKodu) {
            EXPECT_EQ(assigned(*a, "birim_kodu"), Value(AnsiString(*c.birimKodu)));
        } else {
            // The column must be absent from the assignments, not assigned a NULL.
            EXPECT_FALSE(assigned(*a, "birim_kodu"));
        }
        EXPECT_EQ(assigned(*a, "tartili_urun"), Value(Win1254(FromUtf8(c.tartili))));
    }
    // Pins the code-page bytes of the weighed label, so the expectations above do not rest only on
    // the same conversion the rule uses.
    EXPECT_EQ(Win1254(u"Tartılı"), "\x54\x61\x72\x74\xFD\x6C\xFD");
}

TEST(ProductRule, AssignsInMappingOrderAndSkipsBlankCodesOrNames) {
    const ProductRule rule(k2008EditionProducts);
    // The padded code and name come back trimmed, " 8690001 " as "8690001" and " Çay " as "Çay".
    const auto a = rule.Build(stokKart(" 8690001 ", u" Çay ", "T", "Adet"));
    ASSERT_TRUE(a);
    std::vector<std::string_view> order;
    // Maps each assignment's field index back to its column name, to check the order in which they
    // were assigned.
    for (const Assignment& x : *a) order.push_back(kUrunlerFields[x.field].columnName);
    const std::vector<std::string_view> expected = {
        "firma_id", "barkod", "stok_kodu", "urun_adi", "urun_tipi", "alis_fiyati", "tartili_urun",
        "alis_kdv_orani", "satis_kdv_orani", "birim", "birim_kodu", "satis_fiyati_1", "satis_fiyati_2",
        "satis_fiyati_3", "satis_fiyati_4", "satis_fiyati_5", "alis_para_birimi", "satis_para_birimi",
        "satis_para_birimi_1", "satis_para_birimi_2", "satis_para_birimi_3", "satis_para_birimi_4",
        "satis_para_birimi_5"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(assigned(*a, "stok_kodu"), Value(AnsiString("8690001")));
    EXPECT_EQ(assigned(*a, "urun_adi"), Value(Win1254(u"Çay")));

    for (const auto& [code, name] : std::vector<std::pair<std::string, std::u16string>>{
             {"", u"Ad"}, {" \t\r\n", u"Ad"}, {"1", u""}, {"1", u" \t "}}) {
        EXPECT_FALSE(rule.Build(stokKart(code, name, "", ""))) << code;
    }
    // A no-break space is not taken as blank, so this name still builds.
    EXPECT_TRUE(rule.Build(stokKart("1", u"\u00A0", "", "")));
}

}  // namespace
}  // namespace korvalo
