// Text conversions the server needs for the wire: fixture files are UTF-8, SQL Server sends
// varchar under a Turkish collation as Windows-1254 bytes and nvarchar as UTF-16LE.
#pragma once

#include <string>
#include <string_view>

namespace korvalo::tds {

// Characters that Windows-1254 lacks become '?', as SQL Server stores them in a varchar column.
// Throws FixtureError on malformed UTF-8.
std::string utf8ToCp1254(std::string_view utf8);
// Returns UTF-16LE bytes. Throws FixtureError on malformed UTF-8.
std::string utf8ToUtf16le(std::string_view utf8);
// Lenient: a lone surrogate becomes U+FFFD (client text is never trusted).
std::string utf16leToUtf8(std::string_view utf16le);
// Number of UTF-16 code units of a UTF-8 string (nchar padding and length checks).
std::size_t utf16Length(std::string_view utf8);
// Appends one code point as UTF-8.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace korvalo::tds
