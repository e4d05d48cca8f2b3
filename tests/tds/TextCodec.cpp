/*
 * Converts text between the UTF-8 of fixture files and the two encodings the wire carries:
 * Windows-1254 and UTF-16LE, with a lenient path back from UTF-16LE. Every UTF-8 reader goes
 * through nextCodePoint. The throwing converters wrap it in decodeOrThrow, so one bad fixture byte
 * stops the conversion with FixtureError. utf16leToUtf8 never throws and replaces what it cannot
 * pair. Output accumulates in std::string byte buffers, and appendUnit writes each UTF-16 unit low
 * byte first.
 */
#include "tds/TextCodec.h"

#include "tds/Fixture.h"

#include <array>
#include <cstdint>

namespace korvalo::tds {
namespace {

// Windows-1254 bytes 0x80..0xFF as Unicode code points; 0 marks the bytes the code page leaves
// undefined. Generated once from Python's cp1254 codec; 0x00..0x7F are ASCII.
constexpr std::array<char16_t, 128> kCp1254High = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x0000, 0x0000,  // 0x88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x0000, 0x0178,  // 0x98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // 0xB8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // 0xC0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // 0xC8
    0x011E, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // 0xD0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0130, 0x015E, 0x00DF,  // 0xD8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // 0xE0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // 0xE8
    0x011F, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // 0xF0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0131, 0x015F, 0x00FF,  // 0xF8
};

// Decodes one code point; returns false on malformed input.
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    int extra = 0;
    // An ASCII byte is its own code point and consumes one byte.
    if (b0 < 0x80) { cp = b0; i += 1; return true; }
    // The lead byte's high bits give the sequence length: 110xxxxx takes one continuation byte,
    // 1110xxxx two, 11110xxx three. A stray continuation byte or 0xF8..0xFF is rejected.
    if ((b0 & 0xE0) == 0xC0) { cp = b0 & 0x1F; extra = 1; }
    else if ((b0 & 0xF0) == 0xE0) { cp = b0 & 0x0F; extra = 2; }
    else if ((b0 & 0xF8) == 0xF0) { cp = b0 & 0x07; extra = 3; }
    else return false;
    // The last continuation byte sits at i + extra, so that index must be below s.size(). A
    // sequence cut off at the end of the string fails here instead of reading past it.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: C3 A7 gives (0x03 << 6) | 0x27 = 0xE7.
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values past U+10FFFF and the surrogate range. For example, C0 80
    // decodes to 0, which is below the two-byte minimum 0x80.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // i advances only on success, so after a failure it still points at the sequence's lead byte.
    i += extra + 1;
    return true;
}

char32_t decodeOrThrow(std::string_view s, std::size_t& i) {
    char32_t cp = 0;
    // The byte offset in the message is the lead byte of the bad sequence, because nextCodePoint
    // leaves i untouched on failure.
    if (!nextCodePoint(s, i, cp))
        throw FixtureError("malformed UTF-8 at byte " + std::to_string(i) + " of \"" + std::string(s) + "\"");
    return cp;
}

void appendUnit(std::string& out, char16_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

}  // namespace

std::string utf8ToCp1254(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = decodeOrThrow(utf8, i);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        // Code points absent from the table stay '?'.
        char mapped = '?';
        // Reverse lookup over the 128 high entries: a match at index k is the byte 0x80 + k. Zero
        // entries are skipped, and cp is at least 0x80 here anyway.
        for (std::size_t k = 0; k < kCp1254High.size(); ++k) {
            if (kCp1254High[k] != 0 && kCp1254High[k] == cp) {
                mapped = static_cast<char>(0x80 + k);
                break;
            }
        }
        out += mapped;
    }
    return out;
}

std::string utf8ToUtf16le(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() * 2);
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t cp = decodeOrThrow(utf8, i);
        if (cp < 0x10000) {
            appendUnit(out, static_cast<char16_t>(cp));
        } else {
            // A supplementary code point becomes a surrogate pair. For U+1F600, v = 0xF600, so the
            // high unit is 0xD800 | 0x3D = 0xD83D and the low unit is 0xDC00 | 0x200 = 0xDE00.
            const char32_t v = cp - 0x10000;
            appendUnit(out, static_cast<char16_t>(0xD800 | (v >> 10)));
            appendUnit(out, static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
        }
    }
    return out;
}

std::string utf16leToUtf8(std::string_view utf16le) {
    std::string out;
    out.reserve(utf16le.size() / 2);
    const auto unitAt = [&](std::size_t k) {
        return static_cast<char16_t>(static_cast<unsigned char>(utf16le[k]) |
                                     (static_cast<unsigned char>(utf16le[k + 1]) << 8));
    };
    // Only whole two-byte units are read; an odd trailing byte is ignored.
    for (std::size_t i = 0; i + 1 < utf16le.size(); i += 2) {
        const char16_t u = unitAt(i);
        // A high surrogate is combined only when a full second unit follows and that unit is a low
        // surrogate. Otherwise it falls through to the replacement below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < utf16le.size()) {
            const char16_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Unpaired high or low surrogates become U+FFFD; every other unit is its own code point.
        appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
    }
    return out;
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    // Supplementary code points count two units, as their surrogate pair would. Malformed UTF-8
    // throws here as in the converters.
    for (std::size_t i = 0; i < utf8.size();) units += decodeOrThrow(utf8, i) >= 0x10000 ? 2 : 1;
    return units;
}

// Chooses the shortest form by range. For example, U+0800 becomes E0 A0 80: (0x800 >> 12) = 0,
// (0x800 >> 6) & 0x3F = 0x20, and 0x800 & 0x3F = 0.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace korvalo::tds
