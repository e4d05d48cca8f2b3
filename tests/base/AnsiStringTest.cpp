/*
 * Checks the 8-bit text helpers: conversion between UTF-16 and Windows code pages in both
 * directions, best-fit replacement of characters a page lacks, round trips of every byte, NUL
 * handling, UTF-8 conversion, and trimming of wide and 8-bit text.
 */
#include "base/AnsiString.h"

#include <gtest/gtest.h>

namespace korvalo {
namespace {

// Builds a byte string from unsigned values, so bytes above 0x7F need no casts or escapes.
std::string bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

TEST(AnsiConversion, TurkishLettersRoundTripThroughWindows1254) {
    const std::u16string letters = u"ğĞüÜşŞıİöÖçÇ€…“”–—";
    const std::string encoded = WideToAnsi(letters, 1254);
    EXPECT_EQ(encoded, bytes({0xF0, 0xD0, 0xFC, 0xDC, 0xFE, 0xDE, 0xFD, 0xDD, 0xF6, 0xD6, 0xE7, 0xC7,
                              0x80, 0x85, 0x93, 0x94, 0x96, 0x97}));
    EXPECT_EQ(AnsiToWide(encoded, 1254), letters);
    EXPECT_EQ(Win1254(u"Tartılı"), bytes({0x54, 0x61, 0x72, 0x74, 0xFD, 0x6C, 0xFD}));
}

TEST(AnsiConversion, BestFitGivesLookAlikesOrQuestionMarks) {
    struct Case {
        std::u16string wide;
        int page;
        std::string expected;
    };
    // A letter the page lacks becomes a plain look-alike, and a character with no look-alike
    // becomes a single '?'.
    const Case cases[] = {
        {u"é", 1254, "\xE9"},          // the page has it
        {u"é", 1251, "e"},             // Cyrillic page lacks it: accent dropped
        {u"ş", 1252, "s"},
        {u"Ａ１", 1254, "A1"},          // fullwidth forms become plain
        {u"ﬁ", 1254, "fi"},            // compatibility ligature
        {u"中", 1254, "?"},
        {u"a中b", 1252, "a?b"},
        {u"😀", 1254, "?"},            // one question mark per character, not per code unit
        {u"ł", 1254, "l"},
        {u"ğ", 1252, "g"},
        {u"ı", 1252, "i"},
    };
    for (const Case& c : cases) {
        // Labels a failure with the case's text and page, since inside a loop the assertion's line
        // alone cannot tell the cases apart.
        SCOPED_TRACE(ToUtf8(c.wide) + " @" + std::to_string(c.page));
        const std::string got = WideToAnsi(c.wide, c.page);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.find('\x1A'), std::string::npos);
    }
}

// Bytes that page 1254 leaves undefined map to the code points of the same value and back, so no
// byte is lost.
TEST(AnsiConversion, UndefinedBytesBecomeC1ControlsAndComeBack) {
    const std::string undefined = bytes({0x81, 0x8D, 0x8E, 0x8F, 0x90, 0x9D, 0x9E});
    const std::u16string wide = AnsiToWide(undefined, 1254);
    EXPECT_EQ(wide, u"\u0081\u008D\u008E\u008F\u0090\u009D\u009E");
    EXPECT_EQ(WideToAnsi(wide, 1254), undefined);
}

TEST(AnsiConversion, EveryByteOfEveryPageRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // ASSERT stops the checks for a page as soon as it is unsupported; 437 must then be reported
    // as unsupported.
    for (int page : {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(IsSupportedCodePage(page));
        EXPECT_EQ(WideToAnsi(AnsiToWide(all, page), page), all);
    }
    EXPECT_FALSE(IsSupportedCodePage(437));
}

// Conversion keeps all 5 code units, including the NUL; UpToNul stops at the first NUL and gives
// "ab".
TEST(AnsiConversion, NulIsKeptByConversionAndCutByStoring) {
    const std::string withNul("ab\0cd", 5);
    EXPECT_EQ(AnsiToWide(withNul, 1254).size(), 5u);
    EXPECT_EQ(UpToNul(withNul), "ab");
}

// The emoji is a surrogate pair in UTF-16 and must survive the round trip through UTF-8.
TEST(AnsiConversion, Utf8RoundTripsSupplementaryCharacters) {
    const std::u16string text = u"Çay 😀 中";
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
    EXPECT_EQ(ToUtf8(u"ı"), "\xC4\xB1");
}

TEST(Trimming, RemovesControlsAndBlanksButKeepsNoBreakSpace) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    // Trim removes blanks and control characters at both ends only, so the inner space of " a b "
    // stays. U+00A0 counts as neither, so it stays at the ends, and IsBlank is false for it.
    const Case cases[] = {
        {u"  A1  ", u"A1"},
        {u"\t\r\nAli\x01\x1F", u"Ali"},
        {u"\u00A0x\u00A0", u"\u00A0x\u00A0"},
        {u" a b ", u"a b"},
        {u"", u""},
        {u" \t ", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(Trim(c.in), c.out);
    EXPECT_TRUE(IsBlank(u"\t \r\n\x01"));
    EXPECT_TRUE(IsBlank(u""));
    EXPECT_FALSE(IsBlank(u"\u00A0"));
}

TEST(Trimming, EightBitTextIsTrimmedThroughWideText) {
    // Sets the page that TrimAnsi converts through, before the calls whose results depend on it.
    SetAnsiCodePage(1254);
    EXPECT_EQ(TrimAnsi(" \xDE" "eker\t"), "\xDE" "eker");  // Şeker
    EXPECT_EQ(TrimAnsi("\xA0x "), "\xA0x");                // no-break space stays
}

}  // namespace
}  // namespace korvalo
