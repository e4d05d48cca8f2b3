#pragma once

#include <string>
#include <string_view>

namespace korvalo {

// 8-bit text in the machine's ANSI code page, as the source and target tables hold it.
using AnsiString = std::string;
// UTF-16 text.
using WideString = std::u16string;

inline constexpr int kWindowsTurkish = 1254;
inline constexpr int kUtf8CodePage = 65001;

// The ANSI code page of this machine: a site setting, Windows-1254 unless configured otherwise.
// Conversion never consults the process locale, so it gives the same bytes on every machine.
int AnsiCodePage();
// Throws EConvertError for a page without a table.
void SetAnsiCodePage(int codePage);
bool IsSupportedCodePage(int codePage);

// Every byte maps to one character; bytes the page leaves undefined map to the C1 control of the
// same value.
WideString AnsiToWide(std::string_view text, int codePage);
inline WideString AnsiToWide(std::string_view text) { return AnsiToWide(text, AnsiCodePage()); }

// Best fit: a character the page has maps exactly; one it lacks becomes a look-alike when its
// decomposition (accents dropped, compatibility forms made plain) is made of characters the page
// has, else "?". Never fails.
AnsiString WideToAnsi(std::u16string_view text, int codePage);
inline AnsiString WideToAnsi(std::u16string_view text) { return WideToAnsi(text, AnsiCodePage()); }

// The program's own 8-bit literals are Windows-1254 text whatever the ANSI page is.
AnsiString Win1254(std::u16string_view text);

// UTF-8 at the boundaries (the window, messages).
std::string ToUtf8(std::u16string_view text);
WideString FromUtf8(std::string_view text);
inline std::string AnsiToUtf8(std::string_view text) { return ToUtf8(AnsiToWide(text)); }
inline AnsiString Utf8ToAnsi(std::string_view text) { return WideToAnsi(FromUtf8(text)); }

// Removes every character at or below U+0020 from both ends; a no-break space stays.
WideString Trim(std::u16string_view text);
// 8-bit text is trimmed through wide text in the ANSI code page.
AnsiString TrimAnsi(std::string_view text);
bool IsBlank(std::u16string_view text);

// How many bytes of 8-bit text hold its first `characters` characters, as a server counts the
// width of a text column: one byte each in a one-byte page; whole UTF-8 sequences under 65001,
// where every byte that does not continue a sequence starts a character.
std::size_t AnsiPrefixBytes(std::string_view text, std::size_t characters);

// The stored part of 8-bit text: the bytes before the first NUL.
inline std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// A to Z as a to z, and every other byte as it is. The C library's tolower follows the locale, and
// in a Turkish one 'I' is not the capital of 'i'; names, keywords and a server's words are ASCII and
// must fold the same on every desktop.
inline constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string AsciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiLower(c);
    return out;
}
inline constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool IsAsciiAlnum(char c) { return IsAsciiDigit(c) || (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z'); }

}  // namespace korvalo

namespace korvalo {
// Compares two UTF-8 names with case folding, as the servers compare column and table names.
bool SameName(std::string_view utf8a, std::string_view utf8b);
}  // namespace korvalo
