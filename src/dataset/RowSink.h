#pragma once

#include "dataset/FieldKinds.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvalo {

// What a server tells about one result column.
struct ColumnInfo {
    std::string name;            // UTF-8
    ColumnKind kind = ColumnKind::String;
    std::int32_t width = 0;      // characters, for text kinds
    bool autoIncrement = false;
};

// Fixed-length text arrives padded; the program sees it without its trailing blanks and NULs.
inline std::string_view WithoutTrailingPad(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
    return text;
}
inline std::u16string_view WithoutTrailingPad(std::u16string_view text) {
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\0')) text.remove_suffix(1);
    return text;
}

// Receives a result from a database client: the columns once, then every row cell by cell in
// column order. The client converts values to the sink's terms: 8-bit text in the ANSI code page
// (date-times as text, memos and blobs as their bytes), wide text as UTF-16, integers, doubles.
class RowSink {
public:
    virtual ~RowSink() = default;
    virtual void Columns(std::span<const ColumnInfo> columns) = 0;
    virtual void Null(std::size_t column) = 0;
    virtual void Integer(std::size_t column, std::int64_t value) = 0;
    virtual void Double(std::size_t column, double value) = 0;
    virtual void Boolean(std::size_t column, bool value) = 0;
    virtual void Text(std::size_t column, std::string_view bytes) = 0;
    virtual void Wide(std::size_t column, std::u16string_view text) = 0;
    virtual void EndRow() = 0;
};

}  // namespace korvalo
