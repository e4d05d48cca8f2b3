#pragma once

#include "bindings/FieldTables.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace korvalo::bindings {

// A table binding as the main window declares it.
struct BindingDef {
    std::string_view name;   // also the prefix of its field-check messages
    std::string_view table;  // sent to the server unchanged
    std::span<const FieldDef> fields;
};

inline constexpr BindingDef kStokKart{"StokKart", "STOK_KART", kStokKartFields};
inline constexpr BindingDef kSKart{"SKart", "StokKart", kSKartFields};
inline constexpr BindingDef kKart{"Kart", "Kart", kKartFields};
inline constexpr BindingDef kUrunler{"urunler", "urunler", kUrunlerFields};
inline constexpr BindingDef kCariKart{"cari_kart", "cari_kart", kCariKartFields};

// The statements that empty a target table at the start of a run.
inline constexpr std::string_view kClearUrunler = "Truncate Table urunler;";
inline constexpr std::string_view kClearCariKart = "Truncate Table cari_kart;";

// The position of a declared field, found at compile time: a misspelt column name does not build.
consteval std::size_t FieldIndex(std::span<const FieldDef> fields, std::string_view column) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].columnName == column) return i;
    }
    throw "no declared field has this column name";
}

static_assert(std::size(kStokKartFields) == 16);
static_assert(std::size(kSKartFields) == 129);
static_assert(std::size(kKartFields) == 67);
static_assert(std::size(kUrunlerFields) == 25);
static_assert(std::size(kCariKartFields) == 33);

}  // namespace korvalo::bindings
