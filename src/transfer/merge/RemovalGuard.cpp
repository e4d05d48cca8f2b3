/*
 * Decides whether a merge's removals go past the allowed share of the table and, if so, builds the
 * refusal message in both languages. Say picks the text for the current language. GroupedCount
 * formats the counts the message names.
 */
#include "transfer/merge/RemovalGuard.h"

#include "base/Language.h"
#include "db/TUniTable.h"

#include <cstdio>

namespace korvalo {

std::string GroupedCount(std::size_t n) {
    const char separator = CurrentLanguage() == Language::Turkish ? '.' : ',';
    std::string digits = std::to_string(n);
    // Separators are inserted from the right, so earlier positions do not move: "1234567" takes
    // one at 4, then one at 1, giving "1,234,567".
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), 1, separator);
    }
    return digits;
}

std::string RemovalLimitMessage(const WriterContext& context, std::size_t removed, std::size_t tableRows) {
    // No message when removals are off, when 10 or fewer rows go, or when the table is empty,
    // which also keeps the division below off zero.
    if (!context.removeGone || removed <= 10 || tableRows == 0) return {};
    const int limit = context.maxRemovedPercent;
    // Cross-multiplied in integers, so the limit is exact: with limit 25, 50 of 200 passes (5000
    // <= 5000) and 51 does not.
    if (removed * 100 <= static_cast<std::size_t>(limit) * tableRows) return {};
    // Whole percents, unless rounding would show the limit itself.
    const double share = 100.0 * static_cast<double>(removed) / static_cast<double>(tableRows);
    char percent[32];
    // Example: 2540 of 10000 is 25.4%, which rounds to 25, not above the limit, so "%.1f" shows
    // "25.4" rather than "25".
    std::snprintf(percent, sizeof percent, static_cast<int>(share + 0.5) > limit ? "%.0f" : "%.1f", share);
    const bool turkish = CurrentLanguage() == Language::Turkish;
    std::string shown = percent;
    // Turkish text uses a decimal comma, so "25.4" becomes "25,4".
    if (turkish) {
        for (char& ch : shown) {
            if (ch == '.') ch = ',';
        }
    }
    const std::string& table = context.target.TableName();
    const std::string file = context.settingsPath;
    // When the limit was given as an option for this run, the message names that option; otherwise
    // it names the max_removed_percent setting in the settings file.
    if (!context.limitOption.empty()) {
        const std::string& option = context.limitOption;
        return Say("Birleştirme " + table + " tablosunun " + GroupedCount(tableRows) + " satırından " +
                       GroupedCount(removed) + " tanesini silecekti (%" + shown + "); bu çalışma için " + option +
                       " ile verilen sınır %" + std::to_string(limit) + ". Silmeye izin vermek için " + option +
                       " değerini yükseltin; kaynakta artık olmayan kodların satırları silinmesin diye " + file +
                       " dosyasına [transfer] merge_removed = keep de yazılabilir.",
                   "The merge would remove " + GroupedCount(removed) + " of " + GroupedCount(tableRows) +
                       " rows of " + table + " (" + shown + " %); the limit is " + std::to_string(limit) +
                       " %, set by " + option + " for this run. To allow it, give a higher " + option +
                       ", or set [transfer] merge_removed = keep in " + file +
                       " to keep the rows whose codes are gone from the source.");
    }
    return Say("Birleştirme " + table + " tablosunun " + GroupedCount(tableRows) + " satırından " +
                   GroupedCount(removed) + " tanesini silecekti (%" + shown + "); sınır %" + std::to_string(limit) +
                   ". Silmeye izin vermek için " + file + " dosyasındaki [transfer] max_removed_percent değerini "
                   "yükseltin; kaynakta artık olmayan kodların satırları silinmesin diye [transfer] merge_removed = "
                   "keep de yazılabilir.",
               "The merge would remove " + GroupedCount(removed) + " of " + GroupedCount(tableRows) + " rows of " +
                   table + " (" + shown + " %); the limit is " + std::to_string(limit) +
                   " %. To allow it, raise [transfer] max_removed_percent in " + file +
                   " (korvalo-transfer: --max-removed-percent N for one run), or set [transfer] merge_removed = keep "
                   "there to keep the rows whose codes are gone from the source.");
}

}  // namespace korvalo
