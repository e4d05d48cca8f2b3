/*
 * Gives each field kind and column kind the word used in type-mismatch messages, and sorts both
 * into families. Qualifies in the header pairs a declared field with a server column only when
 * both land in the same family and that family is not Alone. For example, Integer with AutoInc
 * gives Integer and Integer, so it qualifies, while Float with Single gives Double and Alone, so
 * it does not. The mapping is fixed per kind and keeps no state.
 */
#include "dataset/FieldKinds.h"

namespace korvalo {

std::string_view MessageName(FieldKind kind) {
    switch (kind) {
        case FieldKind::String: return "String";
        case FieldKind::WideString: return "WideString";
        case FieldKind::Integer: return "Integer";
        // The field kind is spelled Smallint, but its message word is "SmallInt", the same word
        // the SmallInt column kind uses.
        case FieldKind::Smallint: return "SmallInt";
        case FieldKind::Float: return "Float";
        case FieldKind::Boolean: return "Boolean";
        case FieldKind::DateTime: return "DateTime";
        case FieldKind::Guid: return "Guid";
        case FieldKind::Memo: return "Memo";
    }
    // Only a value outside the enumerators gets here, because every FieldKind has a case above.
    return "Unknown";
}

std::string_view MessageName(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::String: return "String";
        case ColumnKind::FixedChar: return "FixedChar";
        case ColumnKind::Guid: return "Guid";
        case ColumnKind::WideString: return "WideString";
        case ColumnKind::FixedWideChar: return "FixedWideChar";
        case ColumnKind::Integer: return "Integer";
        case ColumnKind::SmallInt: return "SmallInt";
        case ColumnKind::ShortInt: return "ShortInt";
        case ColumnKind::Byte: return "Byte";
        case ColumnKind::Word: return "Word";
        case ColumnKind::AutoInc: return "AutoInc";
        case ColumnKind::Float: return "Float";
        case ColumnKind::Currency: return "Currency";
        case ColumnKind::DateTime: return "DateTime";
        case ColumnKind::Date: return "Date";
        case ColumnKind::Time: return "Time";
        case ColumnKind::Boolean: return "Boolean";
        case ColumnKind::Memo: return "Memo";
        case ColumnKind::WideMemo: return "WideMemo";
        case ColumnKind::Blob: return "Blob";
        case ColumnKind::LargeInt: return "LargeInt";
        case ColumnKind::LongWord: return "LongWord";
        case ColumnKind::BCD: return "BCD";
        case ColumnKind::FMTBcd: return "FMTBcd";
        case ColumnKind::Single: return "Single";
        case ColumnKind::Extended: return "Extended";
        case ColumnKind::TimeStamp: return "TimeStamp";
        case ColumnKind::Bytes: return "Bytes";
        case ColumnKind::VarBytes: return "VarBytes";
    }
    return "Unknown";
}

// A Guid field shares AnsiText with String, so it qualifies for String, FixedChar and Guid columns
// alike. Alone is returned only for a value outside the enumerators, and Qualifies rejects Alone
// anyway.
KindFamily FamilyOf(FieldKind kind) {
    switch (kind) {
        case FieldKind::String:
        case FieldKind::Guid: return KindFamily::AnsiText;
        case FieldKind::WideString: return KindFamily::WideText;
        case FieldKind::Integer:
        case FieldKind::Smallint: return KindFamily::Integer;
        case FieldKind::Float: return KindFamily::Double;
        case FieldKind::Boolean: return KindFamily::Boolean;
        case FieldKind::DateTime: return KindFamily::DateTime;
        case FieldKind::Memo: return KindFamily::Memo;
    }
    return KindFamily::Alone;
}

// A Memo field takes Memo, WideMemo and Blob columns. Currency counts as Double, and Date and Time
// count as DateTime.
KindFamily FamilyOf(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::String:
        case ColumnKind::FixedChar:
        case ColumnKind::Guid: return KindFamily::AnsiText;
        case ColumnKind::WideString:
        case ColumnKind::FixedWideChar: return KindFamily::WideText;
        case ColumnKind::Integer:
        case ColumnKind::SmallInt:
        case ColumnKind::ShortInt:
        case ColumnKind::Byte:
        case ColumnKind::Word:
        case ColumnKind::AutoInc: return KindFamily::Integer;
        case ColumnKind::Float:
        case ColumnKind::Currency: return KindFamily::Double;
        case ColumnKind::DateTime:
        case ColumnKind::Date:
        case ColumnKind::Time: return KindFamily::DateTime;
        case ColumnKind::Boolean: return KindFamily::Boolean;
        case ColumnKind::Memo:
        case ColumnKind::WideMemo:
        case ColumnKind::Blob: return KindFamily::Memo;
        // LargeInt through VarBytes fall here. Alone makes them qualify for no declared field.
        default: return KindFamily::Alone;
    }
}

}  // namespace korvalo
