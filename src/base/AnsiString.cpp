/*
 * Converts text between UTF-16, UTF-8 and single-byte code pages, with the current ANSI page held
 * process-wide in an atomic. Decoding a single-byte page looks each byte up in its table. Encoding
 * uses an Encoder built once per page from that table's reverse map and cached under a mutex; it
 * tries an exact byte, then a decomposed base letter, then a listed look-alike, then '?'. UTF-8
 * and UTF-16 surrogates are coded by hand, and malformed input becomes U+FFFD.
 */
#include "base/AnsiString.h"

#include "base/CodePageTables.h"
#include "base/Exception.h"
#include "base/Language.h"
#include "base/Platform.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace korvalo {

namespace {

// Starts on the Turkish page until SetAnsiCodePage changes it; being atomic, readers on other
// threads never see a torn value.
std::atomic<int> gAnsiCodePage{kWindowsTurkish};

// Letters that Unicode does not decompose but that have an obvious plain look-alike.
constexpr std::pair<char16_t, char16_t> kExtraLookAlikes[] = {
    {u'ł', u'l'}, {u'Ł', u'L'}, {u'ø', u'o'}, {u'Ø', u'O'}, {u'đ', u'd'}, {u'Đ', u'D'},
    {u'ħ', u'h'}, {u'Ħ', u'H'}, {u'ı', u'i'}, {u'ŧ', u't'}, {u'Ŧ', u'T'},
};

class Encoder {
public:
    // Reads exactly 256 entries, so the table must hold one character for every byte value.
    explicit Encoder(const char16_t* table) {
        for (int b = 0; b < 256; ++b) {
            // The first byte wins where a page maps two bytes to one character.
            reverse_.emplace(table[b], static_cast<char>(b));
        }
    }

    bool exact(char32_t c, std::string& out) const {
        // Characters beyond the BMP cannot appear in a char16_t table, so they never map exactly.
        if (c > 0xFFFF) return false;
        const auto it = reverse_.find(static_cast<char16_t>(c));
        if (it == reverse_.end()) return false;
        out += it->second;
        return true;
    }

    void bestFit(char32_t c, std::string& out) const {
        if (exact(c, out)) return;
        std::string lookAlike;
        if (decomposesInto(c, lookAlike)) {
            out += lookAlike;
            return;
        }
        // A look-alike is written only when the page itself has it; a page lacking 'l' for 'ł'
        // still falls through to '?'.
        for (const auto& [from, to] : kExtraLookAlikes) {
            if (from == c && exact(to, out)) return;
        }
        out += '?';
    }

private:
    // Builds into a local string so that out is untouched on failure; every part that is not a
    // non-spacing mark must map exactly. A decomposition made only of marks leaves mapped empty
    // and is refused.
    bool decomposesInto(char32_t c, std::string& out) const {
        std::u32string decomposed;
        if (!platform::Decompose(c, decomposed)) return false;
        std::string mapped;
        for (const char32_t part : decomposed) {
            if (platform::IsNonSpacingMark(part)) continue;  // accents the page lacks
            if (!exact(part, mapped)) return false;
        }
        if (mapped.empty()) return false;
        out += mapped;
        return true;
    }

    std::unordered_map<char16_t, char> reverse_;
};

// The lock covers both lookup and construction, and references stay valid because entries hold
// unique_ptr and are never erased. The Encoder reads the table unchecked, so callers must first
// make sure it exists, as WideToAnsi does through tableOrThrow.
const Encoder& encoderFor(int codePage) {
    static std::mutex mutex;
    static std::unordered_map<int, std::unique_ptr<Encoder>> encoders;
    std::lock_guard lock(mutex);
    auto& slot = encoders[codePage];
    if (!slot) slot = std::make_unique<Encoder>(codepages::byteTable(codePage));
    return *slot;
}

const char16_t* tableOrThrow(int codePage) {
    const char16_t* table = codepages::byteTable(codePage);
    if (!table) {
        throw EConvertError(Say(std::to_string(codePage) + " kod sayfası için tablo yok",
                                "No table for code page " + std::to_string(codePage)));
    }
    return table;
}

// Decodes one code point of UTF-16; a lone surrogate stands for itself.
char32_t nextCodePoint(std::u16string_view text, std::size_t& i) {
    const char16_t u = text[i++];
    // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        return 0x10000 + ((u - 0xD800) << 10) + (text[i++] - 0xDC00);
    }
    return u;
}

void appendUtf16(char32_t c, std::u16string& out) {
    if (c >= 0x10000) {
        // The inverse of nextCodePoint: 0x1F600 - 0x10000 = 0xF600 splits into 0x3D high and 0x200
        // low, giving D83D DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<char16_t>(c);
    }
}

}  // namespace

int AnsiCodePage() { return gAnsiCodePage.load(); }

bool IsSupportedCodePage(int codePage) {
    return codePage == kUtf8CodePage || codepages::byteTable(codePage) != nullptr;
}

void SetAnsiCodePage(int codePage) {
    if (!IsSupportedCodePage(codePage)) {
        throw EConvertError(Say(std::to_string(codePage) + " kod sayfası desteklenmiyor",
                                "Code page " + std::to_string(codePage) + " is not supported"));
    }
    gAnsiCodePage = codePage;
}

// Except for UTF-8, each byte becomes one code unit, so the result has as many units as text has
// bytes.
WideString AnsiToWide(std::string_view text, int codePage) {
    if (codePage == kUtf8CodePage) return FromUtf8(text);
    const char16_t* table = tableOrThrow(codePage);
    WideString out;
    out.reserve(text.size());
    for (const unsigned char b : text) out += table[b];
    return out;
}

AnsiString WideToAnsi(std::u16string_view text, int codePage) {
    if (codePage == kUtf8CodePage) return ToUtf8(text);
    // Called only for its throw: an unknown page must not reach encoderFor.
    tableOrThrow(codePage);
    const Encoder& encoder = encoderFor(codePage);
    AnsiString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char16_t u = text[i];
        if (u < 0x80) {  // every Windows page is ASCII below 0x80
            out += static_cast<char>(u);
            ++i;
            continue;
        }
        encoder.bestFit(nextCodePoint(text, i), out);
    }
    return out;
}

AnsiString Win1254(std::u16string_view text) { return WideToAnsi(text, kWindowsTurkish); }

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = nextCodePoint(text, i);
        // Lone surrogates, which nextCodePoint passes through, cannot be written as UTF-8 and
        // become U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

WideString FromUtf8(std::string_view text) {
    WideString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte sets the continuation count: 110xxxxx gives 1, 1110xxxx gives 2, 11110xxx
        // gives 3. A stray continuation byte or a byte from F8 up gives -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool valid = extra >= 0;
        for (int k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size()) {
                valid = false;
                break;
            }
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont >> 6) != 2) valid = false;
            c = (c << 6) | (cont & 0x3F);
        }
        // Only the lead byte is skipped on a bad or truncated sequence, so decoding resumes at the
        // very next byte.
        if (!valid) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        appendUtf16(c, out);
        i += 1 + extra;
    }
    return out;
}

// Control characters count as blank too, since everything at or below the space is cut from both
// ends.
WideString Trim(std::u16string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] <= u' ') ++begin;
    while (end > begin && text[end - 1] <= u' ') --end;
    return WideString(text.substr(begin, end - begin));
}

// Uses the current page, not a parameter. A single-byte page has one byte per character. For UTF-8
// the code counts lead bytes and returns the offset of the one after the last wanted character.
// Example: "çay", with ç taking two bytes, and 2 characters returns 3.
std::size_t AnsiPrefixBytes(std::string_view text, std::size_t characters) {
    if (text.size() <= characters) return text.size();
    if (AnsiCodePage() != kUtf8CodePage) return characters;
    std::size_t started = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && started++ == characters) return i;
    }
    return text.size();
}

// Decodes with the current page and encodes back, so blanks are judged per character rather than
// per byte.
AnsiString TrimAnsi(std::string_view text) { return WideToAnsi(Trim(AnsiToWide(text))); }

bool IsBlank(std::u16string_view text) {
    for (const char16_t c : text) {
        if (c > u' ') return false;
    }
    return true;
}

bool SameName(std::string_view a, std::string_view b) {
    // Column and table names are nearly always ASCII: fold those here, and only hand names with
    // other letters to Unicode case folding.
    bool ascii = true;
    for (const char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    for (const char c : b) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (AsciiLower(a[i]) != AsciiLower(b[i])) {
                return false;
            }
        }
        return true;
    }
    // Both names are taken as UTF-8 whatever the current ANSI page is.
    return platform::EqualFolded(FromUtf8(a), FromUtf8(b));
}

}  // namespace korvalo
