#pragma once

#include "base/AnsiString.h"

#include <cstdint>
#include <variant>

namespace korvalo {

// One column value as it crosses between the program and a server. 8-bit text (also date-times,
// memos and binary data as their bytes) is AnsiString in the ANSI code page.
using Value = std::variant<std::monostate, std::int64_t, double, bool, AnsiString, WideString>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

}  // namespace korvalo
