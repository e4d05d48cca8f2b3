/*
 * Turns one product card of either source edition into the assignments of one urunler row. A
 * ProductEdition gives the source position of each role and three switches, and ProductRule reads
 * the row through SourceRow by those positions. The caller asks DuplicateNotice first, which looks
 * for the trimmed code in the target's barkod column. Build then returns nullopt for a blank code
 * or name, or otherwise an ordered list of values in which texts read only up to a NUL carry a cut
 * flag.
 */
#include "transfer/ProductRule.h"

#include "bindings/Bindings.h"
#include "db/TUniTable.h"

namespace korvalo {

namespace {

using bindings::FieldIndex;
using bindings::kSKartFields;
using bindings::kStokKartFields;
using bindings::kUrunlerFields;

// Evaluated during compilation, so every target position used below is a constant taken from
// kUrunlerFields and costs nothing per row.
consteval std::size_t target(std::string_view column) { return FieldIndex(kUrunlerFields, column); }

// The program's own words are Windows-1254 text whatever the machine's code page.
struct Words {
    AnsiString adetTitle = Win1254(u"Adet"), adet = Win1254(u"ADET");
    AnsiString kgUpper = Win1254(u"KG"), kgTitle = Win1254(u"Kg"), kgLower = Win1254(u"kg");
    AnsiString c62 = Win1254(u"C62"), kgm = Win1254(u"KGM"), t = Win1254(u"T");
    AnsiString weighed = Win1254(u"Tartılı"), normal = Win1254(u"Normal"), lira = Win1254(u"TRY");
};
// The words are built on the first call and shared afterwards. A function-local static is
// initialized once, even when several threads reach it first, so Win1254 runs only when a rule
// first needs them.
const Words& words() {
    static const Words w;
    return w;
}

// Matched by index with ProductEdition::salePrices: the i-th source price goes to the i-th urunler
// price column. Both hold five entries.
constexpr std::size_t kSalePriceFields[] = {
    target("satis_fiyati_1"), target("satis_fiyati_2"), target("satis_fiyati_3"),
    target("satis_fiyati_4"), target("satis_fiyati_5"),
};
// Build sets all seven of these currency columns to the same lira text, whatever the source row
// holds.
constexpr std::size_t kCurrencyFields[] = {
    target("alis_para_birimi"),    target("satis_para_birimi"),   target("satis_para_birimi_1"),
    target("satis_para_birimi_2"), target("satis_para_birimi_3"), target("satis_para_birimi_4"),
    target("satis_para_birimi_5"),
};

// barkod from the code as read: trimmed, in the ANSI code page.
AnsiString writtenCode(const AnsiString& code) { return WideToAnsi(Trim(AnsiToWide(code))); }

}  // namespace

// Reads the name as 8-bit text, writes stok_kodu as the code was read, and writes no tartili_urun.
const ProductEdition kWebEditionProducts{
    .code = FieldIndex(kStokKartFields, "STOK_BARKOD"),
    .name = FieldIndex(kStokKartFields, "STOK_AD"),
    .type = FieldIndex(kStokKartFields, "STOK_TIPI"),
    .buyPrice = FieldIndex(kStokKartFields, "ALIS_FIYAT"),
    .buyVat = FieldIndex(kStokKartFields, "ALIS_KDV_ORAN"),
    .saleVat = FieldIndex(kStokKartFields, "SATIS_KDV_ORAN"),
    .unit = FieldIndex(kStokKartFields, "BIRIM"),
    .salePrices = {FieldIndex(kStokKartFields, "SATIS_FIYAT_1"), FieldIndex(kStokKartFields, "SATIS_FIYAT_2"),
                   FieldIndex(kStokKartFields, "SATIS_FIYAT_3"), FieldIndex(kStokKartFields, "SATIS_FIYAT_4"),
                   FieldIndex(kStokKartFields, "SATIS_FIYAT_5")},
    .wideName = false,
    .trimmedStockCode = false,
    .weighedFlag = false,
};

// Differs from the web edition in all three switches: a wide name, a trimmed stok_kodu, and a
// tartili_urun derived from the stock type.
const ProductEdition k2008EditionProducts{
    .code = FieldIndex(kSKartFields, "Kodu"),
    .name = FieldIndex(kSKartFields, "Adi"),
    .type = FieldIndex(kSKartFields, "StokTipi"),
    .buyPrice = FieldIndex(kSKartFields, "AFiyat"),
    .buyVat = FieldIndex(kSKartFields, "AKdvOran"),
    .saleVat = FieldIndex(kSKartFields, "SKdvOran"),
    .unit = FieldIndex(kSKartFields, "Birim"),
    .salePrices = {FieldIndex(kSKartFields, "Fiyat1"), FieldIndex(kSKartFields, "Fiyat2"),
                   FieldIndex(kSKartFields, "Fiyat3"), FieldIndex(kSKartFields, "Fiyat4"),
                   FieldIndex(kSKartFields, "Fiyat5")},
    .wideName = true,
    .trimmedStockCode = true,
    .weighedFlag = true,
};

// Returns twelve positions in order: the seven single roles, then the five sale prices.
std::vector<std::size_t> ProductEdition::Fields() const {
    std::vector<std::size_t> fields{code, name, type, buyPrice, buyVat, saleVat, unit};
    fields.insert(fields.end(), salePrices.begin(), salePrices.end());
    return fields;
}

// Compares the whole unit text exactly. An empty unit, or one with surrounding blanks, yields no
// code, and Build then writes no birim_kodu.
std::optional<AnsiString> UnitCode(const AnsiString& unit) {
    const Words& w = words();
    if (unit == w.adetTitle || unit == w.adet) return w.c62;
    if (unit == w.kgUpper || unit == w.kgTitle || unit == w.kgLower) return w.kgm;
    return std::nullopt;
}

// A wide read keeps characters outside the ANSI code page until Build narrows the name. Otherwise
// the 8-bit text is widened.
WideString ProductRule::name(const SourceRow& row) const {
    return edition_.wideName ? row.Wide(edition_.name) : AnsiToWide(row.Ansi(edition_.name));
}

std::optional<WideString> ProductRule::DuplicateNotice(const SourceRow& row, TUniTable& urunler) const {
    const AnsiString code = row.Ansi(edition_.code);
    // The code is looked up as barkod will hold it: blanks around a code do not make another
    // product. Letter case does.
    if (!urunler.Locate("barkod", writtenCode(code))) return std::nullopt;
    // Code and name as read; a wide name keeps what the ANSI code page lacks.
    return AnsiToWide(code + " ") + name(row) + u" - Zaten mevcut";
}

// Code and name are trimmed before the blank test, so a code made only of spaces skips the row.
// The barcode is the trimmed code narrowed back to ANSI, which is the same text DuplicateNotice
// searches for.
std::optional<Assignments> ProductRule::Build(const SourceRow& row) const {
    const AnsiString code = row.Ansi(edition_.code);
    const WideString trimmedCode = Trim(AnsiToWide(code));
    const WideString trimmedName = Trim(name(row));
    if (trimmedCode.empty() || trimmedName.empty()) return std::nullopt;

    const AnsiString barcode = WideToAnsi(trimmedCode);
    const AnsiString type = row.Ansi(edition_.type);
    const AnsiString unit = row.Ansi(edition_.unit);

    Assignments a;
    // At most 23 assignments are made: ten fixed fields, tartili_urun, birim_kodu, five prices and
    // seven currencies.
    a.reserve(24);
    a.push_back({target("firma_id"), std::int64_t{1}});
    // Texts the source read stopped at a NUL byte count as cut.
    const bool codeCut = row.AnsiCut(edition_.code);
    // The code's cut flag goes to both barkod and stok_kodu, since both come from that one text.
    a.push_back({target("barkod"), barcode, codeCut});
    a.push_back({target("stok_kodu"), edition_.trimmedStockCode ? barcode : code, codeCut});
    // A name read as wide text was never read as 8-bit, so it is never marked cut.
    a.push_back({target("urun_adi"), WideToAnsi(trimmedName), !edition_.wideName && row.AnsiCut(edition_.name)});
    a.push_back({target("urun_tipi"), type, row.AnsiCut(edition_.type)});
    a.push_back({target("alis_fiyati"), row.Float(edition_.buyPrice)});
    if (edition_.weighedFlag) {
        // Only a type of exactly "T" marks the product as weighed. Any other type, empty included,
        // is written as normal.
        a.push_back({target("tartili_urun"), type == words().t ? words().weighed : words().normal});
    }
    a.push_back({target("alis_kdv_orani"), row.Integer(edition_.buyVat)});
    a.push_back({target("satis_kdv_orani"), row.Integer(edition_.saleVat)});
    // An empty unit is written as ADET, but UnitCode still sees the empty text, so such a row gets
    // no birim_kodu.
    a.push_back({target("birim"), unit.empty() ? words().adet : unit, row.AnsiCut(edition_.unit)});
    if (auto unitCode = UnitCode(unit)) a.push_back({target("birim_kodu"), std::move(*unitCode)});
    for (std::size_t i = 0; i < edition_.salePrices.size(); ++i) {
        a.push_back({kSalePriceFields[i], row.Float(edition_.salePrices[i])});
    }
    for (const std::size_t currency : kCurrencyFields) a.push_back({currency, words().lira});
    return a;
}

}  // namespace korvalo
