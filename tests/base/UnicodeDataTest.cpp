// Best fit and the comparison of names rest on Unicode data: ICU's in the Linux build, Windows' own
// (NormalizeString, its character types and lower case) in the Windows build. Both must give the
// same bytes for every character, so unicode_digests.txt holds a digest of each block of 256
// characters' best fit into each code page, taken from the Linux build; a block that differs is
// printed whole, to be held against the same block on the other system. Running the Linux build
// with KORVALO_RECORD_UNICODE_DIGESTS=FILE writes the file anew.

#include "base/AnsiString.h"
#include "base/CombiningMarks.h"
#include "base/NumberText.h"
#include "base/Platform.h"
#include "support/TurkishLocale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace korvalo {
namespace {

constexpr int kPages[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};
// The Basic Multilingual Plane and the next two, where the letters that have look-alikes live
// (mathematical letters, enclosed and full-width forms among them).
constexpr char32_t kLast = 0x2FFFF;

std::u16string utf16(char32_t c) {
    if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
    return {static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)), static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
}

// What a block's characters become in a page, one line a character that does not become "?".
std::string blockText(int page, char32_t block) {
    std::string text;
    for (char32_t c = block; c < block + 256; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || c < 0x80) continue;
        const std::string bytes = WideToAnsi(utf16(c), page);
        if (bytes == "?") continue;
        char line[64];
        std::snprintf(line, sizeof line, "U+%04X ->", static_cast<unsigned>(c));
        text += line;
        for (const unsigned char b : bytes) {
            std::snprintf(line, sizeof line, " %02X", b);
            text += line;
        }
        text += '\n';
    }
    return text;
}

std::string digestOf(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

using Digests = std::map<std::pair<int, char32_t>, std::string>;

Digests digestsNow() {
    Digests digests;
    for (const int page : kPages) {
        for (char32_t block = 0; block <= kLast; block += 256) {
            const std::string text = blockText(page, block);
            if (!text.empty()) digests[{page, block}] = digestOf(text);
        }
    }
    return digests;
}

TEST(UnicodeData, BestFitGivesTheSameBytesOnEverySystem) {
    const Digests now = digestsNow();
    if (const auto record = platform::Environment("KORVALO_RECORD_UNICODE_DIGESTS")) {
        std::ofstream out(platform::PathOf(*record), std::ios::binary);
        out << "# page block digest: best fit of each block of 256 characters (tests/base/UnicodeDataTest.cpp)\n";
        for (const auto& [key, digest] : now) {
            char line[64];
            std::snprintf(line, sizeof line, "%d %05X %s\n", key.first, static_cast<unsigned>(key.second), digest.c_str());
            out << line;
        }
        GTEST_SKIP() << "recorded " << now.size() << " digests in " << *record;
    }
    Digests recorded;
    std::ifstream in(platform::PathOf(KORVALO_UNICODE_DIGESTS));
    ASSERT_TRUE(in) << KORVALO_UNICODE_DIGESTS;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("fold ", 0) == 0) continue;
        std::istringstream fields(line);
        int page = 0;
        std::string block, digest;
        fields >> page >> block >> digest;
        recorded[{page, static_cast<char32_t>(std::stoul(block, nullptr, 16))}] = digest;
    }
    EXPECT_EQ(now.size(), recorded.size());
    int shown = 0;
    for (const auto& [key, digest] : recorded) {
        const auto found = now.find(key);
        if (found != now.end() && found->second == digest) continue;
        ADD_FAILURE() << "code page " << key.first << ", block U+" << std::hex << static_cast<unsigned>(key.second)
                      << (shown++ < 5 ? ":\n" + blockText(key.first, key.second) : std::string(" differs"));
    }
    for (const auto& [key, digest] : now) {
        if (!recorded.count(key)) {
            ADD_FAILURE() << "code page " << key.first << ", block U+" << std::hex << static_cast<unsigned>(key.second) << " is new";
        }
    }
}

TEST(UnicodeData, TheMarksThatDecompositionsHoldAreKnown) {
    std::string wrong;
    for (char32_t c = 0x80; c <= kLast; ++c) {
        std::u32string parts;
        if ((c >= 0xD800 && c <= 0xDFFF) || !platform::Decompose(c, parts)) continue;
        for (const char32_t part : parts) {
            if (platform::IsNonSpacingMark(part) == IsDecompositionMark(part)) continue;
            char text[32];
            std::snprintf(text, sizeof text, "U+%04X ", static_cast<unsigned>(part));
            if (wrong.find(text) == std::string::npos) wrong += text;
        }
    }
    EXPECT_EQ(wrong, "") << "these marks are told apart differently from CombiningMarks.h";
}

TEST(UnicodeData, NamesCompareUnderUnicodeCaseFolding) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"\xC3\x87" "ARPAN",   "\xC3\xA7" "arpan",   true},   // Ç ç
        {"A\xC3\x87IKLAMA",    "a\xC3\xA7iklama",     true},   // I folds to i
        {"A\xC3\x87IKLAMA",    "a\xC3\xA7\xC4\xB1klama", false},  // ... not to dotless ı
        {"\xC4\xB0L",          "il",                  false},  // İ folds to i and a combining dot
        {"\xC4\xB0L",          "i\xCC\x87l",          true},
        {"STRA\xC3\x9F" "E",   "strasse",             true},   // ß
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82", true},  // ΣΟΦΟΣ σοφος
        {"\xC2\xB5m",          "\xCE\xBCm",           true},   // micro sign and mu
        {"\xD0\x98\xD0\x9C\xD0\xAF", "\xD0\xB8\xD0\xBC\xD1\x8F", true},  // ИМЯ имя
        {"\xC5\x9E" "EKER",    "\xC5\x9F" "eker",     true},   // Ş ş
        {"\xC4\x9E",           "\xC4\x9F",            true},   // Ğ ğ
        {"\xC3\x96",           "o",                   false},
    };
    for (const auto& [a, b, same] : cases) {
        SCOPED_TRACE(std::string(a) + " / " + b);
        EXPECT_EQ(SameName(a, b), same);
        EXPECT_EQ(SameName(b, a), same);
    }
}

// The desktop's locale is not the servers': under a Turkish one the C library takes 'I' for the
// capital of 'ı' and writes and reads a decimal comma. Names compare and numbers travel as they do
// everywhere else.
TEST(UnicodeData, ATurkishLocaleChangesNoNameComparisonAndNoNumberText) {
    test::TurkishLocale turkish;
    if (!turkish.active()) GTEST_SKIP() << test::TurkishLocale::kMissing;
    const std::tuple<const char*, const char*, bool> names[] = {
        {"ID", "id", true}, {"KDV_ORANI", "kdv_orani", true}, {"Birim", "BIRIM", true}, {"I", "\xC4\xB1", false},
    };
    for (const auto& [a, b, same] : names) {
        SCOPED_TRACE(std::string(a) + " / " + b);
        EXPECT_EQ(SameName(a, b), same);
        EXPECT_EQ(SameName(b, a), same);
    }
    EXPECT_EQ(AsciiLowered("DRIVER=Iı"), "driver=iı");
    EXPECT_EQ(GeneralText(12.5, 17), "12.5");
    EXPECT_EQ(GeneralText(0.1, 17), "0.10000000000000001");
    EXPECT_EQ(GeneralText(-1e300, 15), "-1e+300");
    EXPECT_EQ(FixedText(1.25, 3), "1.250");
    EXPECT_EQ(DoubleOf("12.50"), 12.5);
    EXPECT_EQ(DoubleOf(" +0.125"), 0.125);
    EXPECT_EQ(DoubleOf("-3.75e2"), -375.0);
    EXPECT_EQ(DoubleOf("abc"), 0.0);
}

// Which characters of the code pages fold together, one line a pair.
std::string foldedPairs() {
    std::set<char16_t> letters;
    for (const int page : kPages) {
        for (int byte = 0x80; byte < 0x100; ++byte) letters.insert(AnsiToWide(std::string(1, static_cast<char>(byte)), page)[0]);
    }
    std::string text;
    for (auto a = letters.begin(); a != letters.end(); ++a) {
        for (auto b = std::next(a); b != letters.end(); ++b) {
            if (!platform::EqualFolded(std::u16string(1, *a), std::u16string(1, *b))) continue;
            char line[32];
            std::snprintf(line, sizeof line, "U+%04X U+%04X\n", static_cast<unsigned>(*a), static_cast<unsigned>(*b));
            text += line;
        }
    }
    return text;
}

TEST(UnicodeData, TheCodePagesLettersFoldTogetherAlikeOnEverySystem) {
    const std::string pairs = foldedPairs();
    if (const auto record = platform::Environment("KORVALO_RECORD_UNICODE_DIGESTS")) {
        std::ofstream(platform::PathOf(*record), std::ios::app | std::ios::binary) << "fold " << digestOf(pairs) << "\n";
        GTEST_SKIP() << "recorded";
    }
    std::ifstream in(platform::PathOf(KORVALO_UNICODE_DIGESTS));
    std::string recorded;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("fold ", 0) == 0) recorded = line.substr(5);
    }
    EXPECT_EQ(digestOf(pairs), recorded) << pairs;
}

}  // namespace
}  // namespace korvalo
