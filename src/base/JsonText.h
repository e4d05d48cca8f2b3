#pragma once

#include <string>
#include <string_view>

namespace korvalo {

// A JSON string literal of UTF-8 text, quotes included: the run record and the notices write their
// text through this one function, so that a reader of either meets the same escapes.
std::string JsonString(std::string_view text);

}  // namespace korvalo
