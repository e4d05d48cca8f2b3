/*
 * Encodes fixture columns and their text values as TDS token bytes: column entries for
 * COLMETADATA, row values, DONE tokens, ERROR/INFO messages, and B_VARCHAR and US_VARCHAR strings.
 * putValue parses each text value according to its ColumnType and rejects bad input with
 * FixtureError through bad(). valueLength walks bytes laid out the way putValue writes them to
 * find where one value ends. Character data goes through TextCodec: Windows-1254 for varchar, char
 * and text, and UTF-16LE for the national types. Length limits are checked after conversion.
 */
#include "tds/Wire.h"

#include "tds/TextCodec.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvalo::tds::wire {
namespace {

// TDS data type bytes, written first in each column's type info. The N types carry a size after
// them, so one byte serves several SQL types.
enum TypeByte : std::uint8_t {
    kImage = 0x22,
    kText = 0x23,
    kGuid = 0x24,
    kIntN = 0x26,
    kNText = 0x63,
    kBitN = 0x68,
    kDecimalN = 0x6A,
    kNumericN = 0x6C,
    kFloatN = 0x6D,
    kMoneyN = 0x6E,
    kDateTimeN = 0x6F,
    kBigVarChar = 0xA7,
    kBigChar = 0xAF,
    kNVarChar = 0xE7,
    kNChar = 0xEF,
};

// Two-byte max length that marks a (max) column in metadata.
constexpr std::uint16_t kVarMax = 0xFFFF;
// Two-byte value length meaning NULL for non-(max) character values.
constexpr std::uint16_t kNullLength = 0xFFFF;
// Eight-byte all-ones total length meaning NULL for PLP values.
constexpr std::uint64_t kPlpNull = ~std::uint64_t{0};

// Every parse failure ends here, quoting the raw value and the column type.
[[noreturn]] void bad(const ColumnType& type, std::string_view value, std::string_view why) {
    throw FixtureError("value \"" + std::string(value) + "\" does not fit " + type.toString() + ": " +
                       std::string(why));
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // All-blank text becomes empty, which every parser then rejects.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

long long parseInteger(const ColumnType& type, std::string_view text, long long min, long long max) {
    std::string_view s = trimmed(text);
    // std::from_chars accepts '-' but not '+', so a leading plus is dropped first: "+42" parses as
    // 42.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Empty text, trailing characters such as "12a", and values beyond long long all fail here as
    // "not an integer".
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) bad(type, text, "not an integer");
    // For example, "300" for tinyint (0..255) is out of range.
    if (v < min || v > max) bad(type, text, "out of range");
    return v;
}

// Decimal text to an integer scaled by 10^scale, rounding half away from zero as SQL Server does
// on conversion. Returns false on syntax errors; overflow is reported through `digits`.
bool parseScaled(std::string_view text, int scale, bool& negative, unsigned __int128& magnitude, int& digits) {
    std::string_view s = trimmed(text);
    negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    magnitude = 0;
    digits = 0;
    bool seenDigit = false, seenPoint = false, roundUp = false;
    int fraction = 0;
    for (char c : s) {
        // A second '.' falls through to the digit test and fails, so "1.2.3" is a syntax error.
        if (c == '.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        seenDigit = true;
        // Digits past `scale` are not added to the magnitude; only the first of them decides
        // rounding.
        if (seenPoint && fraction >= scale) {
            if (fraction == scale) roundUp = c >= '5';  // the first dropped digit decides
            ++fraction;
            continue;
        }
        if (seenPoint) ++fraction;
        // Leading zeros are not significant: "007" counts one digit.
        if (magnitude != 0 || c != '0') ++digits;
        // More than 38 significant digits stops early with true and digits at 39, which every
        // caller rejects as too many digits or out of range.
        if (digits > 38) return true;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    if (!seenDigit) return false;
    // Pads the missing fraction digits: "1.5" at scale 4 becomes 15000.
    for (; fraction < scale; ++fraction) {
        if (magnitude != 0) ++digits;
        magnitude *= 10;
    }
    // Rounding the magnitude makes it half away from zero: "-2.5" at scale 0 gives magnitude 3,
    // negative.
    if (roundUp) ++magnitude;
    // Recount digits so that rounding 9.995 up to 10.00 is measured correctly.
    digits = 0;
    // Trace of "9.995" at scale 2: the magnitude is 999, the dropped 5 sets roundUp, and the
    // result is 1000 with 4 digits.
    for (unsigned __int128 m = magnitude; m != 0; m /= 10) ++digits;
    return true;
}

long long parseMoney(const ColumnType& type, std::string_view text, long long min, long long max) {
    bool negative = false;
    unsigned __int128 magnitude = 0;
    int digits = 0;
    // Money values are integers in ten-thousandths: "1.5" becomes 15000.
    if (!parseScaled(text, 4, negative, magnitude, digits)) bad(type, text, "not a number");
    // This test runs before the cast, so the cast below only sees magnitudes that fit in long
    // long.
    if (digits > 19 || magnitude > static_cast<unsigned __int128>(std::numeric_limits<long long>::max()))
        bad(type, text, "out of range");
    const long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v < min || v > max) bad(type, text, "out of range");
    return v;
}

// Bytes of a decimal value including its sign byte. Precision 10, for example, gives 9: a sign
// byte and eight magnitude bytes.
int decimalStorage(int precision) {
    if (precision <= 9) return 5;
    if (precision <= 19) return 9;
    if (precision <= 28) return 13;
    return 17;
}

// Days since 1900-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
long long daysSince1900(int y, unsigned m, unsigned d) {
    const auto civil = [](int yy, unsigned mm, unsigned dd) {
        yy -= mm <= 2;
        const long long era = (yy >= 0 ? yy : yy - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(yy - era * 400);
        const unsigned doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + static_cast<long long>(doe) - 719468;
    };
    // Examples: 1900-03-01 gives 59, since 1900 is not a leap year. 1753-01-01 gives -53690 and
    // 9999-12-31 gives 2958463, the bounds the DateTime case checks.
    return civil(y, m, d) - civil(1900, 1, 1);
}

struct DateTime {
    long long days = 0;
    long long milliseconds = 0;  // since midnight
};

DateTime parseDateTime(const ColumnType& type, std::string_view text) {
    const std::string_view s = trimmed(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    // Parses exactly len characters at pos as a number; too-short text or any leftover character
    // fails.
    const auto number = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > s.size()) return false;
        const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
        return ec == std::errc{} && end == s.data() + pos + len;
    };
    // The date part "YYYY-MM-DD" is mandatory and fixed-width.
    bool ok = s.size() >= 10 && number(0, 4, year) && s[4] == '-' && number(5, 2, month) && s[7] == '-' &&
              number(8, 2, day);
    std::size_t pos = 10;
    // The time is optional and introduced by ' ' or 'T'. Seconds, then the fraction, are each
    // optional in turn.
    if (ok && pos < s.size()) {
        ok = (s[pos] == ' ' || s[pos] == 'T') && number(pos + 1, 2, hour) && pos + 3 < s.size() &&
             s[pos + 3] == ':' && number(pos + 4, 2, minute);
        pos += 6;
        if (ok && pos < s.size()) {
            ok = s[pos] == ':' && number(pos + 1, 2, second);
            pos += 3;
            if (ok && pos < s.size()) {
                // One to three fraction digits are allowed.
                ok = s[pos] == '.' && s.size() - pos - 1 >= 1 && s.size() - pos - 1 <= 3 &&
                     number(pos + 1, s.size() - pos - 1, millis);
                // Scales a short fraction to milliseconds: ".5" becomes 500, ".05" becomes 50.
                for (std::size_t n = s.size() - pos - 1; ok && n < 3; ++n) millis *= 10;
            }
        }
    }
    // February gets 29 here; the leap-year rule is checked just below.
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!ok || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || hour > 23 ||
        minute > 59 || second > 59)
        bad(type, text, "expected YYYY-MM-DD[ hh:mm[:ss[.fff]]]");
    // Gregorian rule: 1900-02-29 is rejected and 2000-02-29 is accepted.
    if (month == 2 && day == 29 && !(year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)))
        bad(type, text, "no such day");
    // Milliseconds since midnight: 01:00 gives 3600000.
    return {daysSince1900(year, static_cast<unsigned>(month), static_cast<unsigned>(day)),
            ((hour * 60LL + minute) * 60 + second) * 1000 + millis};
}

std::string parseGuid(const ColumnType& type, std::string_view text) {
    std::string_view s = trimmed(text);
    // The braced 38-character form is accepted by stripping the braces.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    std::string hex;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Dash positions are checked inside the loop, so a wrong character there reports the
        // format error before the length check.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') bad(type, text, "expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
            continue;
        }
        hex += s[i];
    }
    // A valid 36-character text leaves exactly 32 hex digits.
    if (s.size() != 36) bad(type, text, "expected xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
    std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
        if (ec != std::errc{} || end != hex.data() + 2 * i + 2) bad(type, text, "not hexadecimal");
        bytes[i] = static_cast<std::uint8_t>(v);
    }
    // The first three groups travel little-endian, the rest in text order.
    std::string out;
    // For example, "00112233-4455-6677-8899-aabbccddeeff" goes out as 33 22 11 00 55 44 77 66 88
    // 99 AA BB CC DD EE FF.
    for (int i : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}) out += static_cast<char>(bytes[i]);
    return out;
}

void putTableName(std::string& o, std::string_view tableName) {
    putU8(o, 1);  // one name part: the table
    putUsVarchar(o, tableName);
}

// Every character column gets the same five collation bytes from kTurkishCollation.
void putCollation(std::string& o) { o.append(reinterpret_cast<const char*>(kTurkishCollation), 5); }

void putPlp(std::string& o, std::string_view bytes) {
    // A PLP value with one chunk: the total length, then one length-prefixed chunk, then a zero
    // terminator. "abc" gives total 3, chunk 3, "abc", 0. Empty data gives total 0 and just the
    // terminator.
    putU64(o, bytes.size());
    if (!bytes.empty()) {
        putU32(o, static_cast<std::uint32_t>(bytes.size()));
        o.append(bytes);
    }
    putU32(o, 0);  // terminator chunk
}

// Character data: two-byte length, or partially length-prefixed chunks for the (max) types.
void putCharacterValue(std::string& o, std::string_view bytes, bool isMax) {
    if (isMax) {
        putPlp(o, bytes);
    } else {
        // The length is a byte count, not a character count: nvarchar "ab" writes 4.
        putU16(o, static_cast<std::uint16_t>(bytes.size()));
        o += bytes;
    }
}

void putTextPointerValue(std::string& o, std::string_view bytes) {
    // A text pointer and timestamp that clients only hand back for UPDATETEXT; any bytes will do.
    putU8(o, 16);
    // Layout: pointer length 16, a 16-byte pointer, an 8-byte timestamp, a four-byte data length,
    // then the data. valueLength reads back this same layout.
    o.append(16, '\x01');
    o.append(8, '\0');
    putU32(o, static_cast<std::uint32_t>(bytes.size()));
    o.append(bytes);
}

std::string characters(const ColumnType& type, std::string_view utf8) {
    std::string bytes = utf8ToCp1254(utf8);
    // Text and (max) columns have no length limit here.
    if (type.length != ColumnType::kMax && type.kind != SqlType::Text) {
        // After conversion each character is one byte, so the byte count is the character count:
        // varchar(3) accepts "çay".
        if (bytes.size() > static_cast<std::size_t>(type.length)) bad(type, utf8, "too long");
        // A char value is space-padded to the declared length: char(5) "ab" becomes "ab   ".
        if (type.kind == SqlType::Char) bytes.resize(static_cast<std::size_t>(type.length), ' ');
    }
    return bytes;
}

std::string unicodeCharacters(const ColumnType& type, std::string_view utf8) {
    std::string bytes = utf8ToUtf16le(utf8);
    if (type.length != ColumnType::kMax && type.kind != SqlType::NText) {
        // The limit is in UTF-16 units, so a supplementary character uses two of nvarchar(n)'s n.
        const std::size_t max = 2 * static_cast<std::size_t>(type.length);
        if (bytes.size() > max) bad(type, utf8, "too long");
        while (type.kind == SqlType::NChar && bytes.size() < max) bytes.append(" \0", 2);
    }
    return bytes;
}

}  // namespace

void putBVarchar(std::string& o, std::string_view utf8) {
    std::string units = utf8ToUtf16le(utf8);
    // B_VARCHAR has a one-byte character count, so the name is cut to 255 UTF-16 units.
    units.resize(std::min<std::size_t>(units.size(), 2 * 255));
    putU8(o, static_cast<std::uint8_t>(units.size() / 2));
    o += units;
}

void putUsVarchar(std::string& o, std::string_view utf8) {
    std::string units = utf8ToUtf16le(utf8);
    // US_VARCHAR has a two-byte count, so the text is cut to 65535 units.
    units.resize(std::min<std::size_t>(units.size(), 2 * 65535));
    putU16(o, static_cast<std::uint16_t>(units.size() / 2));
    o += units;
}

void putColumnMetadata(std::string& o, const Column& column, std::string_view tableName) {
    const ColumnType& t = column.type;
    putU32(o, 0);  // user type
    // 0x0001 marks nullable. An identity column gets 0x0010 instead of the updatable flag.
    std::uint16_t flags = 0;
    if (t.nullable) flags |= 0x0001;
    if (t.identity) flags |= 0x0010;
    else flags |= 0x0008;  // updatable
    putU16(o, flags);
    switch (t.kind) {
    // Fixed-size SQL types share an N type byte; the size byte that follows tells them apart, such
    // as IntN with 1, 2, 4 or 8.
    case SqlType::TinyInt: putU8(o, kIntN); putU8(o, 1); break;
    case SqlType::SmallInt: putU8(o, kIntN); putU8(o, 2); break;
    case SqlType::Int: putU8(o, kIntN); putU8(o, 4); break;
    case SqlType::BigInt: putU8(o, kIntN); putU8(o, 8); break;
    case SqlType::Bit: putU8(o, kBitN); putU8(o, 1); break;
    case SqlType::Real: putU8(o, kFloatN); putU8(o, 4); break;
    case SqlType::Float: putU8(o, kFloatN); putU8(o, 8); break;
    case SqlType::SmallMoney: putU8(o, kMoneyN); putU8(o, 4); break;
    case SqlType::Money: putU8(o, kMoneyN); putU8(o, 8); break;
    case SqlType::SmallDateTime: putU8(o, kDateTimeN); putU8(o, 4); break;
    case SqlType::DateTime: putU8(o, kDateTimeN); putU8(o, 8); break;
    case SqlType::UniqueIdentifier: putU8(o, kGuid); putU8(o, 16); break;
    case SqlType::Decimal:
    case SqlType::Numeric:
        putU8(o, t.kind == SqlType::Decimal ? kDecimalN : kNumericN);
        // Storage size, precision and scale: decimal(10,2) writes 9, 10, 2.
        putU8(o, static_cast<std::uint8_t>(decimalStorage(t.precision)));
        putU8(o, static_cast<std::uint8_t>(t.precision));
        putU8(o, static_cast<std::uint8_t>(t.scale));
        break;
    case SqlType::VarChar:
    case SqlType::Char:
        putU8(o, t.kind == SqlType::VarChar ? kBigVarChar : kBigChar);
        // The maximum length is in bytes; (max) columns send kVarMax.
        putU16(o, t.length == ColumnType::kMax ? kVarMax : static_cast<std::uint16_t>(t.length));
        putCollation(o);
        break;
    case SqlType::NVarChar:
    case SqlType::NChar:
        putU8(o, t.kind == SqlType::NVarChar ? kNVarChar : kNChar);
        // National types declare bytes, two per character: nvarchar(50) sends 100.
        putU16(o, t.length == ColumnType::kMax ? kVarMax : static_cast<std::uint16_t>(2 * t.length));
        putCollation(o);
        break;
    case SqlType::Text:
        putU8(o, kText);
        putU32(o, 0x7FFFFFFF);
        putCollation(o);
        // Text, ntext and image send a four-byte maximum length and the table name; image has no
        // collation.
        putTableName(o, tableName);
        break;
    case SqlType::NText:
        putU8(o, kNText);
        putU32(o, 0x7FFFFFFE);
        putCollation(o);
        putTableName(o, tableName);
        break;
    case SqlType::Image:
        putU8(o, kImage);
        putU32(o, 0x7FFFFFFF);
        putTableName(o, tableName);
        break;
    }
    // The column name comes last, as a B_VARCHAR.
    putBVarchar(o, column.name);
}

void putValue(std::string& o, const ColumnType& t, const Value& value) {
    const bool isMax = t.length == ColumnType::kMax;
    if (!value) {
        // A NULL in a column not declared nullable fails the fixture.
        if (!t.nullable) throw FixtureError("NULL in a NOT NULL column of type " + t.toString());
        switch (t.kind) {
        case SqlType::VarChar:
        case SqlType::Char:
        case SqlType::NVarChar:
        case SqlType::NChar:
            // NULL for (max) columns is the PLP all-ones length; other character columns use the
            // two-byte kNullLength.
            if (isMax) putU64(o, kPlpNull);
            else putU16(o, kNullLength);
            return;
        default:
            putU8(o, 0);  // zero length / no text pointer means NULL for every other type used here
            return;
        }
    }
    const std::string& v = *value;
    switch (t.kind) {
    case SqlType::TinyInt: putU8(o, 1); putU8(o, static_cast<std::uint8_t>(parseInteger(t, v, 0, 255))); return;
    // Negative values go out in two's complement: smallint -1 becomes 0xFFFF.
    case SqlType::SmallInt: putU8(o, 2); putU16(o, static_cast<std::uint16_t>(parseInteger(t, v, -32768, 32767))); return;
    case SqlType::Int:
        putU8(o, 4);
        putU32(o, static_cast<std::uint32_t>(parseInteger(t, v, std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max())));
        return;
    case SqlType::BigInt:
        putU8(o, 8);
        // The bounds equal long long's, so an overflowing text fails in from_chars as "not an
        // integer" instead.
        putU64(o, static_cast<std::uint64_t>(parseInteger(t, v, std::numeric_limits<long long>::min(),
                                                          std::numeric_limits<long long>::max())));
        return;
    case SqlType::Bit: {
        const std::string_view s = trimmed(v);
        bool bit = false;
        // "true" and "false" are matched through equalsIgnoreCase; anything else except "1" or "0"
        // is rejected.
        if (s == "1" || equalsIgnoreCase(s, "true")) bit = true;
        else if (!(s == "0" || equalsIgnoreCase(s, "false"))) bad(t, v, "expected 0, 1, true or false");
        putU8(o, 1);
        putU8(o, bit ? 1 : 0);
        return;
    }
    case SqlType::Real:
    case SqlType::Float: {
        const std::string_view s = trimmed(v);
        double d = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // Infinity and NaN are rejected. from_chars also accepts exponent forms such as "1e3".
        if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || !std::isfinite(d))
            bad(t, v, "not a number");
        if (t.kind == SqlType::Real) {
            putU8(o, 4);
            // A real column narrows the value to float first, then sends its bit pattern.
            putU32(o, std::bit_cast<std::uint32_t>(static_cast<float>(d)));
        } else {
            putU8(o, 8);
            putU64(o, std::bit_cast<std::uint64_t>(d));
        }
        return;
    }
    case SqlType::SmallMoney:
        putU8(o, 4);
        // In ten-thousandths, this allows -214748.3648 .. 214748.3647.
        putU32(o, static_cast<std::uint32_t>(parseMoney(t, v, -2147483648LL, 2147483647LL)));
        return;
    case SqlType::Money: {
        const auto m = static_cast<std::uint64_t>(
            parseMoney(t, v, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()));
        putU8(o, 8);
        // "12.5" is 125000, so the high half is 0 and the low half is 125000.
        putU32(o, static_cast<std::uint32_t>(m >> 32));  // money sends its high half first
        putU32(o, static_cast<std::uint32_t>(m));
        return;
    }
    case SqlType::Decimal:
    case SqlType::Numeric: {
        bool negative = false;
        unsigned __int128 magnitude = 0;
        int digits = 0;
        if (!parseScaled(v, t.scale, negative, magnitude, digits)) bad(t, v, "not a number");
        // Precision counts all significant digits after scaling: decimal(5,2) "1234.5" becomes
        // 123450, six digits, and is rejected.
        if (digits > t.precision) bad(t, v, "too many digits");
        const int size = decimalStorage(t.precision);
        putU8(o, static_cast<std::uint8_t>(size));
        // The sign byte is 1 for positive and 0 for negative. A negative zero such as "-0" is sent
        // as positive.
        putU8(o, negative && magnitude != 0 ? 0 : 1);
        // Magnitude bytes go low byte first: decimal(5,2) "-12.345" rounds to 1235 = 0x4D3, sent
        // as 00 D3 04 00 00.
        for (int i = 0; i < size - 1; ++i) {
            putU8(o, static_cast<std::uint8_t>(magnitude & 0xFF));
            magnitude >>= 8;
        }
        return;
    }
    case SqlType::DateTime: {
        const DateTime dt = parseDateTime(t, v);
        long long days = dt.days;
        // 1/300 s ticks, rounded; a value that rounds past midnight belongs to the next day.
        long long ticks = (dt.milliseconds * 3 + 5) / 10;
        if (ticks >= 300LL * 86400) {
            ticks -= 300LL * 86400;
            ++days;
        }
        if (days < -53690 || days > 2958463) bad(t, v, "outside 1753-01-01 .. 9999-12-31");
        putU8(o, 8);
        // Days before 1900-01-01 are negative and go out in two's complement.
        putU32(o, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)));
        putU32(o, static_cast<std::uint32_t>(ticks));
        return;
    }
    case SqlType::SmallDateTime: {
        const DateTime dt = parseDateTime(t, v);
        long long days = dt.days;
        // 23:59:45 gives (86385000 + 29999) / 60000 = 1440 minutes, so it moves to the next day at
        // minute 0.
        long long minutes = (dt.milliseconds + 29999) / 60000;  // SQL Server rounds at 29.999 s
        if (minutes >= 1440) {
            minutes -= 1440;
            ++days;
        }
        // Smalldatetime stores an unsigned 16-bit day count from 1900-01-01.
        if (days < 0 || days > 65535) bad(t, v, "outside 1900-01-01 .. 2079-06-06");
        putU8(o, 4);
        putU16(o, static_cast<std::uint16_t>(days));
        putU16(o, static_cast<std::uint16_t>(minutes));
        return;
    }
    case SqlType::UniqueIdentifier:
        putU8(o, 16);
        o += parseGuid(t, v);
        return;
    case SqlType::VarChar:
    // The stored bytes come from characters or unicodeCharacters, which have already checked the
    // length and applied padding.
    case SqlType::Char: putCharacterValue(o, characters(t, v), isMax); return;
    case SqlType::NVarChar:
    case SqlType::NChar: putCharacterValue(o, unicodeCharacters(t, v), isMax); return;
    case SqlType::Text: putTextPointerValue(o, characters(t, v)); return;
    case SqlType::NText: putTextPointerValue(o, unicodeCharacters(t, v)); return;
    case SqlType::Image: putTextPointerValue(o, v); return;
    }
}

// Returns how many bytes of data the value at its start occupies. data.at throws std::out_of_range
// when the bytes end too early.
std::size_t valueLength(const ColumnType& t, std::string_view data) {
    const auto u8at = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(data.at(at))); };
    const auto u16at = [&](std::size_t at) { return u8at(at) | (u8at(at + 1) << 8); };
    const auto u32at = [&](std::size_t at) { return u16at(at) | (u16at(at + 2) << 16); };
    switch (t.kind) {
    case SqlType::VarChar:
    case SqlType::Char:
    case SqlType::NVarChar:
    case SqlType::NChar: {
        if (t.length != ColumnType::kMax) {
            // Two length bytes plus the data, or just the two bytes for NULL.
            const std::size_t length = u16at(0);
            return length == kNullLength ? 2 : 2 + length;
        }
        // The all-ones total length is a PLP NULL.
        if (u32at(0) == 0xFFFFFFFF && u32at(4) == 0xFFFFFFFF) return 8;
        std::size_t at = 8;
        // Skips the eight-byte total, then each chunk until the zero one. For "abc", the chunk at
        // 8 holds 3 bytes, the terminator is at 15, and the result is 19.
        for (std::size_t chunk; (chunk = u32at(at)) != 0;) at += 4 + chunk;
        return at + 4;
    }
    case SqlType::Text:
    case SqlType::NText:
    case SqlType::Image: {
        const std::size_t pointer = u8at(0);
        // A zero pointer length is NULL.
        if (pointer == 0) return 1;
        // One length byte, the pointer, the 8-byte timestamp, the four-byte length and the data.
        return 1 + pointer + 8 + 4 + u32at(1 + pointer + 8);
    }
    default:
        // A NULL here is a lone zero byte, so it measures 1.
        return 1 + u8at(0);  // every other type here has a one-byte length prefix
    }
}

void putDone(std::string& o, std::uint16_t status, std::uint16_t curCmd, std::uint64_t rows) {
    // DONE token: status, current command, then an eight-byte row count.
    putU8(o, kDone);
    putU16(o, status);
    putU16(o, curCmd);
    putU64(o, rows);
}

void putMessage(std::string& o, bool isError, std::uint32_t number, std::uint8_t state, std::uint8_t severity,
                std::string_view text, std::string_view serverName) {
    // The body is built separately so that its length can be written before it.
    std::string body;
    putU32(body, number);
    putU8(body, state);
    putU8(body, severity);
    putUsVarchar(body, text);
    putBVarchar(body, serverName);
    putBVarchar(body, "");  // procedure
    putU32(body, 1);        // line number
    putU8(o, isError ? kError : kInfo);
    putU16(o, static_cast<std::uint16_t>(body.size()));
    o += body;
}

}  // namespace korvalo::tds::wire
