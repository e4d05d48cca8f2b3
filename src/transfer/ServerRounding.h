#pragma once

#include "dataset/Value.h"

#include <cstdint>
#include <string_view>

namespace korvalo {

// How a MariaDB column stores what is written to it, as its catalogue entry describes it.
struct ColumnStorage {
    enum class Kind {
        Other,    // kept as written, as far as a comparison can tell (dates, blobs, ...)
        Whole,    // TINYINT ... BIGINT, YEAR, BIT
        Decimal,  // DECIMAL(p,s) / NUMERIC
        Single,   // FLOAT
        Double,   // DOUBLE / REAL
        Text,     // CHAR, VARCHAR, TEXT kinds
    } kind = Kind::Other;
    int scale = 0;               // Decimal: digits after the point
    std::int64_t width = 0;      // Text: characters; 0 when unbounded or unknown
    bool fixedLength = false;    // CHAR: trailing blanks are not kept
};

// From information_schema.COLUMNS: DATA_TYPE, NUMERIC_SCALE and CHARACTER_MAXIMUM_LENGTH as text
// (empty for NULL).
ColumnStorage StorageOf(std::string_view dataType, std::string_view numericScale, std::string_view characterLength);

// What the column holds once the server (MariaDB 10.11) has stored `written` in it, in the terms a
// read-back through the binding gives:
//  - a double into a whole-number column: rounded half to even;
//  - a double into DECIMAL(p,s): the double's shortest round-trip decimal text, rounded half away
//    from zero to s digits (read back as the double nearest that decimal);
//  - a double into FLOAT: the nearest float; into DOUBLE: itself (neither keeps a negative zero);
//  - text: cut to the column's width in characters (code points on UTF-8 sites), and for CHAR
//    without its trailing blanks.
// Values of other kinds, and values the column would refuse, come back as written.
Value StoredValue(const Value& written, const ColumnStorage& storage);

// Whether what the column holds equals what writing `written` would make it hold.
bool SameStoredValue(const Value& written, const Value& held, const ColumnStorage& storage);

}  // namespace korvalo
