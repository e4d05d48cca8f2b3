#pragma once

#include "transfer/RecordRule.h"

#include <array>

namespace korvalo {

// Where the product rule finds each role in its source table, and how the two editions differ.
struct ProductEdition {
    std::size_t code, name, type, buyPrice, buyVat, saleVat, unit;
    std::array<std::size_t, 5> salePrices;
    bool wideName;          // the name is read as wide text (else 8-bit, converted)
    bool trimmedStockCode;  // stok_kodu takes the trimmed code (else the code as read)
    bool weighedFlag;       // tartili_urun is written

    // The fields above, each once: what the rule reads of a card.
    std::vector<std::size_t> Fields() const;
};

// The web edition's STOK_KART ("Dweb Stok Aktar") and the 2008 edition's StokKart
// ("D2008  Stok Aktar").
extern const ProductEdition kWebEditionProducts;
extern const ProductEdition k2008EditionProducts;

// A product card becomes one urunler row; a code already written in this run is reported instead.
class ProductRule final : public RecordRule {
public:
    explicit ProductRule(const ProductEdition& edition) : edition_(edition) {}
    std::optional<WideString> DuplicateNotice(const SourceRow& row, TUniTable& target) const override;
    std::optional<Assignments> Build(const SourceRow& row) const override;
    std::vector<std::size_t> SourceFields() const override { return edition_.Fields(); }

private:
    WideString name(const SourceRow& row) const;
    const ProductEdition& edition_;
};

// birim_kodu from the source unit as read: UN/ECE codes C62 (piece) and KGM (kilogram), or none.
std::optional<AnsiString> UnitCode(const AnsiString& unit);

}  // namespace korvalo
