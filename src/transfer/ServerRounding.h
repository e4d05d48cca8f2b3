#pragma once

#include "base/AnsiString.h"
#include "dataset/Value.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
        Enum,     // ENUM: one of its members
        Set,      // SET: some of its members
    } kind = Kind::Other;
    int scale = -1;              // Decimal, and FLOAT(m,d) / DOUBLE(m,d): digits after the point; else -1
    std::int64_t width = 0;      // Text: characters; 0 when unbounded or unknown
    bool fixedLength = false;    // CHAR: trailing blanks are not kept
    std::vector<AnsiString> members;  // Enum, Set: as declared, in the session's 8-bit text
    // Enum, Set: a text (a SET's item) → the member the column stores for it, as the column's
    // collation matches them (LearnMembers); a text missing here is refused by the server.
    std::unordered_map<AnsiString, AnsiString> memberOf;
};

// From information_schema.COLUMNS: DATA_TYPE, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH and
// COLUMN_TYPE as text (empty for NULL).
ColumnStorage StorageOf(std::string_view dataType, std::string_view numericScale, std::string_view characterLength,
                        std::string_view columnType = {});

// Enum and Set: the texts whose member the column must know (LearnMembers) to store `written`:
// the text, or each item of a SET's comma-separated list.
std::vector<AnsiString> MemberItems(const Value& written, const ColumnStorage& storage);
// Enum and Set: records which member each item is stored as, given the collation keys of the
// members followed by those of the items (CollationKeys::Of of both, in one call).
void LearnMembers(ColumnStorage& storage, std::span<const AnsiString> items, std::span<const std::string> keys);

// What the column holds once the server (MariaDB 10.11) has stored `written` in it, in the terms a
// read-back through the binding gives:
//  - a double into a whole-number column: rounded half to even;
//  - a double into DECIMAL(p,s): the double's shortest round-trip decimal text, rounded half away
//    from zero to s digits (read back as the double nearest that decimal);
//  - a double into FLOAT: the nearest float; into DOUBLE: itself (neither keeps a negative zero);
//  - a double into FLOAT(m,d) or DOUBLE(m,d): its fraction rounded half to even to d digits,
//    then as into FLOAT or DOUBLE;
//  - text into ENUM: the member the column's collation holds equal to it; into SET: the members of
//    its items, in the order the column declares them;
//  - text: cut to the column's width in characters (code points on UTF-8 sites), and for CHAR
//    without its trailing blanks.
// Values of other kinds, and values the column would refuse, come back as written.
Value StoredValue(const Value& written, const ColumnStorage& storage);

// Whether what the column holds equals what writing `written` would make it hold.
bool SameStoredValue(const Value& written, const Value& held, const ColumnStorage& storage);

}  // namespace korvalo
