#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalo {

// A span of time as a person writes it in the settings file or on the command line: a whole
// number with a unit, s, m, h or d, and several such parts in a row ("90s", "15m", "1h30m",
// "7d"); a bare number counts seconds. nullopt when the text is not such a span.
std::optional<std::int64_t> ParseDuration(std::string_view text);

// Seconds as a person reads them: "45 s", "3 min", "2 h 5 min", "3 d 4 h".
std::string DurationText(std::int64_t seconds);

// An ISO 8601 UTC time as the run history writes it ("2026-12-14T02:30:00Z") in seconds since
// 1970; nullopt when the text is not one.
std::optional<std::int64_t> UtcSeconds(std::string_view iso);
// The current time, the same way.
std::int64_t UtcSecondsNow();
// Seconds since 1970 as an e-mail's Date header writes them: "Mon, 14 Dec 2026 02:30:00 +0000".
std::string MailDate(std::int64_t seconds);

}  // namespace korvalo
