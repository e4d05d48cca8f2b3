#pragma once

#include <cstdint>
#include <string_view>

namespace korvalo {

// The kind a declared field is declared with.
enum class FieldKind : std::uint8_t {
    String,      // TStringField: 8-bit text in the ANSI code page
    WideString,  // TWideStringField: UTF-16 text
    Integer,     // TIntegerField
    Smallint,    // TSmallintField
    Float,       // TFloatField
    Boolean,     // TBooleanField
    DateTime,    // TDateTimeField
    Guid,        // TGuidField: 38-character text
    Memo,        // TMemoField: long 8-bit text
};

// The kind a server column is delivered as.
enum class ColumnKind : std::uint8_t {
    String, FixedChar, Guid,
    WideString, FixedWideChar,
    Integer, SmallInt, ShortInt, Byte, Word, AutoInc,
    Float, Currency,
    DateTime, Date, Time,
    Boolean,
    Memo, WideMemo, Blob,
    // Kinds that qualify for no declared field.
    LargeInt, LongWord, BCD, FMTBcd, Single, Extended, TimeStamp, Bytes, VarBytes,
};

enum class KindFamily : std::uint8_t {
    AnsiText, WideText, Integer, Double, DateTime, Boolean, Memo, Alone,
};

// The word the type-mismatch message uses.
std::string_view MessageName(FieldKind kind);
std::string_view MessageName(ColumnKind kind);

KindFamily FamilyOf(FieldKind kind);
KindFamily FamilyOf(ColumnKind kind);

inline bool Qualifies(FieldKind field, ColumnKind column) {
    const KindFamily family = FamilyOf(column);
    return family != KindFamily::Alone && family == FamilyOf(field);
}

inline bool IsTextKind(FieldKind kind) {
    return kind == FieldKind::String || kind == FieldKind::WideString || kind == FieldKind::Guid;
}

inline bool IsFixedLength(ColumnKind kind) {
    return kind == ColumnKind::FixedChar || kind == ColumnKind::FixedWideChar;
}

}  // namespace korvalo
