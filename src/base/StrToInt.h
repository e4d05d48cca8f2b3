#pragma once

#include <cstdint>
#include <string_view>

namespace korvalo {

// Converts a text to a 32-bit integer by the platform's rules: optional leading blanks, an optional
// sign, then decimal digits or hexadecimal digits introduced by "$" or "0x"; nothing may follow.
// Hexadecimal values up to FFFFFFFF are taken as the 32 bits they spell.
// Throws EConvertError "'<text>' is not a valid integer value" for anything else.
std::int32_t StrToInt(std::string_view utf8Text);

}  // namespace korvalo
