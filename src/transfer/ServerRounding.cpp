/*
 * Predicts what a MariaDB column holds once a value has been written to it, so that a comparison
 * with a value read back can tell whether a write would change anything. StorageOf turns a
 * column's catalogue entry into a ColumnStorage. For ENUM and SET columns, MemberItems lists the
 * texts that need matching, and LearnMembers, given the collation keys of the members followed by
 * those of the items, fills memberOf; StoredValue needs that map before it can map such text.
 * StoredValue applies the server's rounding, cutting and member mapping for each kind, and
 * SameStoredValue compares its result with the held value, with a path that avoids copies for
 * 8-bit text.
 */
#include "transfer/ServerRounding.h"
#include "base/NumberText.h"

#include "base/AnsiString.h"
#include "dataset/RowSink.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace korvalo {

namespace {

// Reads only the leading decimal digits and stops at the first other character: "12abc" gives 12,
// and an empty text (a NULL) gives 0.
std::int64_t digitsOf(std::string_view text) {
    std::int64_t n = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') break;
        n = n * 10 + (ch - '0');
    }
    return n;
}

// The decimal the server makes of a double for DECIMAL(p,s): it starts from the double's shortest
// round-trip digits, not from its exact binary value, so 1.005 (really 1.00499999...) becomes 1.01.
double decimalOf(double value, int scale) {
    // NaN and the infinities come back unchanged.
    if (!std::isfinite(value)) return value;
    char buffer[64];
    // Scientific to_chars without a precision gives the shortest text that reads back as the same
    // double, such as "1.005e+00".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const bool negative = text.front() == '-';
    const std::size_t e = text.find('e');
    std::string digits;
    // Takes the mantissa's digits without its sign and point: "1005" for 1.005, with exponent 0.
    for (const char ch : text.substr(0, e)) {
        if (ch >= '0' && ch <= '9') digits += ch;
    }
    int exponent = 0;
    // from_chars does not accept a leading '+', so it is stepped over; a '-' it reads itself.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    // digits[i] stands for 10^(exponent - i); keep those down to 10^-scale.
    const long keep = static_cast<long>(exponent) + 1 + scale;
    std::string kept;
    bool up = false;
    // A negative keep means the first digit lies below half of the last kept place, so the result
    // is zero; with 0.0009 at scale 2, keep is -4+1+2 = -1.
    if (keep < 0) {
        kept = "0";
    } else {
        kept = digits.substr(0, std::min<std::size_t>(static_cast<std::size_t>(keep), digits.size()));
        // When the digits run out before 10^-scale, zeros fill the gap: 1.5 at scale 3 has keep 4,
        // so "15" becomes "1500".
        kept.append(static_cast<std::size_t>(keep) - kept.size(), '0');
        // Rounding looks only at the first dropped digit and works on the magnitude, so halves go
        // away from zero. For 1.005 at scale 2, keep is 3, kept is "100" and digits[3] is '5', so
        // the last digit goes up.
        up = static_cast<std::size_t>(keep) < digits.size() && digits[static_cast<std::size_t>(keep)] >= '5';
        if (kept.empty()) kept = "0";
    }
    if (up) {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i == 0) kept.insert(kept.begin(), '1');
        else ++kept[i - 1];
    }
    // Back to text with the point in place, read as the binding reads a DECIMAL.
    if (kept.size() <= static_cast<std::size_t>(scale)) kept.insert(0, static_cast<std::size_t>(scale) + 1 - kept.size(), '0');
    // For 1.005 at scale 2, "101" splits into "1" and ".01". At scale 0 no point is added.
    std::string decimal = (negative ? "-" : "") + kept.substr(0, kept.size() - static_cast<std::size_t>(scale));
    if (scale > 0) decimal += "." + kept.substr(kept.size() - static_cast<std::size_t>(scale));
    // A DECIMAL has no negative zero.
    const double result = DoubleOf(decimal);
    // A value that rounds to zero, such as -0.001 at scale 2 ("-0.00"), compares equal to 0 and
    // comes back as +0.0.
    return result == 0 ? 0.0 : result;
}

// Integers, doubles and bools count as numbers, bools as 1 or 0. Text and the other kinds give
// nothing, so they are never compared as numbers.
std::optional<double> numberOf(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

// The first `width` characters of 8-bit text in the ANSI code page.
std::string_view cutTo(std::string_view text, std::int64_t width) {
    // A width of 0 means unbounded or unknown, so the text stays whole.
    if (width <= 0) return text;
    if (AnsiCodePage() != kUtf8CodePage) {
        // In a single-byte code page each byte is one character.
        return text.substr(0, std::min<std::size_t>(text.size(), static_cast<std::size_t>(width)));
    }
    std::int64_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes (10xxxxxx) do not start a character. The cut falls at the lead
        // byte of character width+1: "aéb" at width 2 keeps "aé", three bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters++ == width) return text.substr(0, i);
    }
    return text;
}

std::u16string_view cutTo(std::u16string_view text, std::int64_t width) {
    if (width <= 0) return text;
    std::int64_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Low surrogates are skipped, so a surrogate pair counts as one character and is never
        // split.
        if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) continue;
        if (characters++ == width) return text.substr(0, i);
    }
    return text;
}

// The members of "enum('a','b''c')" or "set(...)", as the catalogue (UTF-8) writes them, in 8-bit text.
std::vector<AnsiString> membersOf(std::string_view columnType) {
    std::vector<AnsiString> members;
    std::size_t at = columnType.find('(');
    if (at == std::string_view::npos) return members;
    std::string member;
    bool quoted = false;
    for (++at; at < columnType.size(); ++at) {
        const char ch = columnType[at];
        if (!quoted) {
            if (ch == '\'') quoted = true;
            else if (ch == ')') break;
            continue;
        }
        if (ch == '\'' && at + 1 < columnType.size() && columnType[at + 1] == '\'') {
            member += '\'';
            ++at;
        } else if (ch == '\'') {
            members.push_back(Utf8ToAnsi(member));
            member.clear();
            quoted = false;
        } else {
            member += ch;
        }
    }
    return members;
}

// FLOAT(m,d) and DOUBLE(m,d): the server keeps the whole part and rounds the fraction alone to d
// digits, half to even (rint).
double fixedScale(double value, int scale) {
    // A scale of -1, meaning the column has no (m,d), leaves the value as it is.
    if (scale < 0 || !std::isfinite(value)) return value;
    const double unit = std::pow(10.0, scale);
    // floor makes the fraction non-negative for negative values too. For -1.25 at scale 1, whole
    // is -2, the fraction times 10 is 7.5, nearbyint makes it 8, and the result is -1.2. For 2.25,
    // 2.5 goes to 2, giving 2.2.
    const double whole = std::floor(value);
    return whole + std::nearbyint((value - whole) * unit) / unit;
}

}  // namespace

ColumnStorage StorageOf(std::string_view dataType, std::string_view numericScale, std::string_view characterLength,
                        std::string_view columnType) {
    static constexpr std::string_view whole[] = {"tinyint", "smallint", "mediumint", "int",
                                                 "integer", "bigint",   "year",      "bit"};
    static constexpr std::string_view text[] = {"char", "varchar", "tinytext", "text", "mediumtext", "longtext"};
    ColumnStorage s;
    // DATA_TYPE is matched exactly as given, in lower case. A type matched by no branch stays
    // Other, with scale -1 and no width.
    if (std::find(std::begin(whole), std::end(whole), dataType) != std::end(whole)) {
        s.kind = ColumnStorage::Kind::Whole;
    } else if (dataType == "decimal" || dataType == "numeric") {
        s.kind = ColumnStorage::Kind::Decimal;
        // The scale is capped at 38, and a NULL NUMERIC_SCALE reads as scale 0.
        s.scale = static_cast<int>(std::min<std::int64_t>(digitsOf(numericScale), 38));
    } else if (dataType == "float" || dataType == "double" || dataType == "real") {
        s.kind = dataType == "float" ? ColumnStorage::Kind::Single : ColumnStorage::Kind::Double;
        // A FLOAT or DOUBLE gets a scale only when NUMERIC_SCALE is not NULL, capped at 30;
        // otherwise it stays -1 and fixedScale leaves the value alone.
        if (!numericScale.empty()) s.scale = static_cast<int>(std::min<std::int64_t>(digitsOf(numericScale), 30));
    } else if (std::find(std::begin(text), std::end(text), dataType) != std::end(text)) {
        s.kind = ColumnStorage::Kind::Text;
        // An empty CHARACTER_MAXIMUM_LENGTH gives width 0, which cutTo treats as unbounded.
        s.width = digitsOf(characterLength);
        s.fixedLength = dataType == "char";
    } else if (dataType == "enum" || dataType == "set") {
        s.kind = dataType == "enum" ? ColumnStorage::Kind::Enum : ColumnStorage::Kind::Set;
        // When COLUMN_TYPE is left at its empty default, the column has no members, so no text can
        // be mapped.
        s.members = membersOf(columnType);
    }
    return s;
}

std::vector<AnsiString> MemberItems(const Value& written, const ColumnStorage& storage) {
    const auto* text = std::get_if<AnsiString>(&written);
    // Values that are not 8-bit text, and kinds other than Enum and Set, need no members learned.
    if (!text) return {};
    if (storage.kind == ColumnStorage::Kind::Enum) return {*text};
    if (storage.kind != ColumnStorage::Kind::Set) return {};
    std::vector<AnsiString> items;
    std::string_view rest = *text;
    // Every comma splits the text, with no quoting: "a,,b" gives a, an empty item and b.
    for (;;) {
        const std::size_t comma = rest.find(',');
        items.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

void LearnMembers(ColumnStorage& storage, std::span<const AnsiString> items, std::span<const std::string> keys) {
    const std::size_t members = storage.members.size();
    // The item at index i has its key at members+i. The loop stops early if keys holds fewer
    // entries than members plus items.
    for (std::size_t i = 0; i < items.size() && members + i < keys.size(); ++i) {
        for (std::size_t m = 0; m < members; ++m) {
            // The first member whose key equals the item's key wins. emplace leaves in place an
            // item that was learned earlier.
            if (keys[m] != keys[members + i]) continue;
            storage.memberOf.emplace(items[i], storage.members[m]);
            break;
        }
    }
}

Value StoredValue(const Value& written, const ColumnStorage& storage) {
    // NULL is stored as NULL in every kind.
    if (IsNull(written)) return written;
    switch (storage.kind) {
        case ColumnStorage::Kind::Other: return written;
        case ColumnStorage::Kind::Whole: {
            if (const auto* d = std::get_if<double>(&written)) {
                // The default rounding mode sends halves to even, as the server's rint() does.
                const double rounded = std::nearbyint(*d);
                // Out-of-range results and NaN, for which both comparisons are false, come back as
                // the written double. The range is -2^63 inclusive to 2^63 exclusive, so the cast
                // never overflows.
                if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return written;
                return static_cast<std::int64_t>(rounded);
            }
            if (const auto* b = std::get_if<bool>(&written)) return std::int64_t{*b ? 1 : 0};
            return written;
        }
        case ColumnStorage::Kind::Enum: {
            if (const auto* a = std::get_if<AnsiString>(&written)) {
                const auto found = storage.memberOf.find(*a);
                // Text with no learned member is one the server refuses, so it comes back as
                // written.
                return found != storage.memberOf.end() ? Value(found->second) : written;
            }
            return written;
        }
        case ColumnStorage::Kind::Set: {
            const auto* text = std::get_if<AnsiString>(&written);
            // An empty text stores the empty set.
            if (!text || text->empty()) return written;
            // Members are marked in declared order, so the stored text follows the column's order
            // and an item given twice appears once. One unknown item makes the whole value come
            // back as written.
            std::vector<std::uint8_t> chosen(storage.members.size(), 0);
            for (const AnsiString& item : MemberItems(written, storage)) {
                const auto found = storage.memberOf.find(item);
                if (found == storage.memberOf.end()) return written;
                for (std::size_t m = 0; m < chosen.size(); ++m) {
                    if (storage.members[m] == found->second) chosen[m] = 1;
                }
            }
            AnsiString stored;
            for (std::size_t m = 0; m < chosen.size(); ++m) {
                // With members a, b, c, writing "c,a" gives "a,c".
                if (chosen[m]) stored += (stored.empty() ? "" : ",") + storage.members[m];
            }
            return stored;
        }
        case ColumnStorage::Kind::Decimal: {
            // Only doubles are rounded to the scale. Integers and bools become doubles unchanged,
            // and text comes back as written.
            if (const auto* d = std::get_if<double>(&written)) return decimalOf(*d, storage.scale);
            if (const auto n = numberOf(written)) return *n;
            return written;
        }
        // Neither keeps a negative zero.
        case ColumnStorage::Kind::Single: {
            if (auto n = numberOf(written)) {
                *n = fixedScale(*n, storage.scale);
                // The fraction is rounded first, then narrowed to float and widened back, as a
                // FLOAT reads back. A zero of either sign comes back as +0.
                return *n == 0 ? 0.0 : static_cast<double>(static_cast<float>(*n));
            }
            return written;
        }
        case ColumnStorage::Kind::Double: {
            if (auto n = numberOf(written)) {
                *n = fixedScale(*n, storage.scale);
                return *n == 0 ? 0.0 : *n;
            }
            return written;
        }
        case ColumnStorage::Kind::Text: {
            if (const auto* a = std::get_if<AnsiString>(&written)) {
                // The text is cut to the width first, and only then, for CHAR, loses its trailing
                // pad.
                std::string_view kept = cutTo(*a, storage.width);
                if (storage.fixedLength) kept = WithoutTrailingPad(kept);
                return AnsiString(kept);
            }
            if (const auto* w = std::get_if<WideString>(&written)) {
                std::u16string_view kept = cutTo(*w, storage.width);
                if (storage.fixedLength) kept = WithoutTrailingPad(kept);
                return WideString(kept);
            }
            return written;
        }
    }
    return written;
}

bool SameStoredValue(const Value& written, const Value& held, const ColumnStorage& storage) {
    // The common case, 8-bit text on both sides, without a copy of either.
    if (storage.kind == ColumnStorage::Kind::Text) {
        const auto* w = std::get_if<AnsiString>(&written);
        const auto* h = std::get_if<AnsiString>(&held);
        if (w && h) {
            std::string_view kept = cutTo(*w, storage.width);
            if (storage.fixedLength) kept = WithoutTrailingPad(kept);
            return kept == *h;
        }
    }
    const Value stored = StoredValue(written, storage);
    // NULL equals only NULL.
    if (IsNull(stored) || IsNull(held)) return IsNull(stored) && IsNull(held);
    // Both integers: no detour through double, which would lose digits beyond 2^53.
    if (std::holds_alternative<std::int64_t>(stored) && std::holds_alternative<std::int64_t>(held)) {
        return std::get<std::int64_t>(stored) == std::get<std::int64_t>(held);
    }
    // Numbers are compared with numbers as doubles, and a number never equals text.
    const auto a = numberOf(stored);
    const auto b = numberOf(held);
    if (a && b) return *a == *b;
    if (a || b) return false;
    // Fixed-length text comes back without the blanks that pad it.
    const auto* sa = std::get_if<AnsiString>(&stored);
    const auto* ha = std::get_if<AnsiString>(&held);
    if (sa && ha) return *sa == *ha;
    // What remains is compared as text. If only one side is 8-bit, both sides are compared as
    // UTF-16, the 8-bit one converted first.
    const WideString sw = sa ? AnsiToWide(*sa) : std::get<WideString>(stored);
    const WideString hw = ha ? AnsiToWide(*ha) : std::get<WideString>(held);
    return sw == hw;
}

}  // namespace korvalo
