/*
 * Turns time spans and UTC instants between text and seconds. ParseDuration reads spans from
 * settings and the command line, and DurationText prints seconds back in at most two units.
 * UtcSeconds reads the run history's fixed ISO form, and MailDate writes seconds as a mail Date
 * header. Calendar work goes through std::chrono civil dates, so no time zone or locale takes
 * part.
 */
#include "base/Duration.h"

#include <chrono>
#include <cstdio>

namespace korvalo {

// Reads one part at a time, digits then a unit letter, and sums the parts: "1h30m" gives 3600 + 30
// * 60 = 5400.
std::optional<std::int64_t> ParseDuration(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t total = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::int64_t number = 0;
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + (text[i++] - '0');
            // Past a century a span means nothing here; the bound keeps the sum from overflowing.
            if (number > 100LL * 366 * 86400) return std::nullopt;
        }
        // A part with no digits, as in "h" or "1hm", is not a span.
        if (i == digits) return std::nullopt;
        std::int64_t unit = 1;
        // When the text ends right after digits, they count as seconds only if they are the whole
        // text (digits is 0): "90" gives 90.
        if (i < text.size()) {
            switch (text[i++]) {
                case 's': unit = 1; break;
                case 'm': unit = 60; break;
                case 'h': unit = 3600; break;
                case 'd': unit = 86400; break;
                default: return std::nullopt;
            }
        } else if (digits != 0) {
            return std::nullopt;  // "1h30": the last part needs its unit
        }
        total += number * unit;
        if (total > 100LL * 366 * 86400) return std::nullopt;
    }
    return total;
}

std::string DurationText(std::int64_t seconds) {
    // Negative spans print as "0 s". Smaller units are dropped, not rounded: 93784 s is 1 d 2 h 3
    // min 4 s and prints as "1 d 2 h".
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
    if (days > 0) return std::to_string(days) + " d" + (hours ? " " + std::to_string(hours) + " h" : "");
    if (hours > 0) return std::to_string(hours) + " h" + (minutes ? " " + std::to_string(minutes) + " min" : "");
    if (minutes > 0) return std::to_string(minutes) + " min";
    return std::to_string(seconds) + " s";
}

std::optional<std::int64_t> UtcSeconds(std::string_view iso) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char zone = 0;
    // Only the 20-character form is taken; %c reads the final character, which must be Z.
    if (iso.size() != 20 || std::sscanf(std::string(iso).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &zone) != 7 ||
        zone != 'Z') {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    // A second of 60 passes, as a leap second.
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    return sys_days(date).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
}

std::int64_t UtcSecondsNow() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string MailDate(std::int64_t seconds) {
    using namespace std::chrono;
    // Floor division puts a moment before 1970 in the day before: -1 gives day -1 and inDay 86399,
    // so "Wed, 31 Dec 1969 23:59:59 +0000".
    const sys_days day{days(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400)};
    const std::int64_t inDay = seconds - day.time_since_epoch().count() * 86400LL;
    const year_month_day date(day);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d +0000", kDays[weekday(day).c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(inDay / 3600), static_cast<int>(inDay % 3600 / 60),
                  static_cast<int>(inDay % 60));
    return text;
}

}  // namespace korvalo
