#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace korvalo {

// Numbers as text, with a decimal point in every locale. The C library's printf and strtod follow
// LC_NUMERIC, which the window's toolkit takes from the desktop: a Turkish one writes and reads a
// decimal comma, and 12.5 would become 12 or "12,5" in SQL, a key or a JSON record.

// As printf's %.<precision>g in the C locale.
inline std::string GeneralText(double value, int precision) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision);
    return error == std::errc{} ? std::string(text, end) : std::string();
}

// As printf's %.<decimals>f in the C locale.
inline std::string FixedText(double value, int decimals) {
    char text[512];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return error == std::errc{} ? std::string(text, end) : std::string();
}

// The number at the start of text, as strtod reads it in the C locale; 0 when there is none.
inline double DoubleOf(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} ? value : 0.0;
}

}  // namespace korvalo
