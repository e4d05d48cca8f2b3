/*
 * Serializes a run's summary as one JSON object, gives a UTC timestamp, and appends the summary as
 * a line to a history file. ToJson writes the fixed keys first. It then adds keys that appear only
 * for dry runs, real merges, named comparisons, refusals or ambiguous matches. withCodes adds the
 * per-code lists and the refusals, and the history line leaves them out. Every string goes through
 * JsonString for escaping.
 */
#include "transfer/RunSummary.h"
#include "base/JsonText.h"
#include "base/NumberText.h"

#include "base/Platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace korvalo {

namespace {

std::string jsonText(std::string_view text) { return JsonString(text); }

// Builds a JSON array of escaped strings, with a comma before each element but the first. An empty
// vector gives [].
std::string list(const std::vector<std::string>& codes) {
    std::string out = "[";
    for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? "," : "") + jsonText(codes[i]);
    return out + "]";
}

}  // namespace

// A value outside the enumeration falls through the switch and is named failed.
std::string_view ResultName(RunResult result) {
    switch (result) {
        case RunResult::Done: return "done";
        case RunResult::DoneRefusals: return "done_with_refusals";
        case RunResult::Failed: return "failed";
        case RunResult::Busy: return "busy";
        case RunResult::CannotConnect: return "cannot_connect";
        case RunResult::Stopped: return "stopped";
        case RunResult::RefusedByLimit: return "refused_by_limit";
        case RunResult::Previewed: return "previewed";
        case RunResult::Declined: return "declined";
    }
    return "failed";
}

std::string ToJson(const RunSummary& s, bool withCodes) {
    const std::string seconds = FixedText(s.seconds, 3);
    std::string json = "{";
    json += "\"command\":" + jsonText(s.command);
    json += ",\"mode\":" + jsonText(s.mode);
    json += ",\"dry_run\":" + std::string(s.dryRun ? "true" : "false");
    json += ",\"read\":" + std::to_string(s.read);
    // A dry run writes nothing. For example, a dry run with written 12 gives written 0 and
    // would_write 12.
    json += ",\"written\":" + std::to_string(s.dryRun ? 0 : s.written);
    if (s.dryRun) json += ",\"would_write\":" + std::to_string(s.written);
    json += ",\"duplicates\":" + std::to_string(s.duplicates);
    json += ",\"skipped\":" + std::to_string(s.skipped);
    json += ",\"refused\":" + std::to_string(s.refused);
    json += ",\"cut\":" + std::to_string(s.cut);
    json += ",\"seconds\":" + std::string(seconds);
    json += ",\"result\":" + jsonText(ResultName(s.result));
    // The three states map to true, false and null. Only the unknown state adds a reason.
    json += ",\"table_changed\":" + std::string(s.tableChanged == TableChange::Changed     ? "true"
                                                 : s.tableChanged == TableChange::Unchanged ? "false"
                                                                                            : "null");
    if (s.tableChanged == TableChange::Unknown) json += ",\"table_changed_reason\":" + jsonText(s.tableChangedReason);
    json += ",\"started\":" + jsonText(s.started);
    json += ",\"ended\":" + jsonText(s.ended);
    json += ",\"sql_server\":" + jsonText(s.sqlServer);
    json += ",\"sql_database\":" + jsonText(s.sqlDatabase);
    json += ",\"mysql_server\":" + jsonText(s.mysqlServer);
    json += ",\"mysql_database\":" + jsonText(s.mysqlDatabase);
    // mysql_tls and message are left out when empty. The server and database keys are written even
    // when empty.
    if (!s.mysqlTls.empty()) json += ",\"mysql_tls\":" + jsonText(s.mysqlTls);
    if (!s.message.empty()) json += ",\"message\":" + jsonText(s.message);
    // Only a dry run reports the counts of its comparison, and it lists the codes themselves only
    // when withCodes is set.
    if (s.dryRun) {
        json += ",\"would_add\":" + std::to_string(s.diff.added.size());
        json += ",\"would_remove\":" + std::to_string(s.diff.removed.size());
        json += ",\"would_change\":" + std::to_string(s.diff.changed.size());
        json += ",\"unchanged\":" + std::to_string(s.diff.unchanged.size());
        if (!s.limitNote.empty()) json += ",\"limit\":" + jsonText(s.limitNote);
        if (withCodes) {
            json += ",\"codes\":{\"added\":" + list(s.diff.added) + ",\"removed\":" + list(s.diff.removed) +
                    ",\"changed\":" + list(s.diff.changed) + ",\"unchanged\":" + list(s.diff.unchanged) + "}";
        }
    }
    // Refusals are listed only with codes, so a history line never carries them.
    if (withCodes && !s.refusals.empty()) {
        json += ",\"refusals\":[";
        for (std::size_t i = 0; i < s.refusals.size(); ++i) {
            const Refusal& r = s.refusals[i];
            json += (i ? ",{\"code\":" : "{\"code\":") + jsonText(r.code) + ",\"name\":" + jsonText(r.name) +
                    ",\"message\":" + jsonText(r.message) + "}";
        }
        json += "]";
    }
    // unchanged can appear here or in the dry-run block, never in both: this block needs a real
    // run, and the other needs a dry one.
    if (!s.dryRun && s.mode == "merge") {
        json += ",\"added\":" + std::to_string(s.merge.added);
        json += ",\"removed\":" + std::to_string(s.merge.removed);
        json += ",\"changed\":" + std::to_string(s.merge.changed);
        json += ",\"unchanged\":" + std::to_string(s.merge.unchanged);
    }
    if (!s.codeKey.empty()) json += ",\"code_key\":" + jsonText(s.codeKey);
    // Comparison details are written only when a way of comparing is named, and compare_why only
    // when it is given.
    if (!s.compare.way.empty()) {
        json += ",\"compare\":" + jsonText(s.compare.way);
        if (!s.compare.why.empty()) json += ",\"compare_why\":" + jsonText(s.compare.why);
        json += ",\"segments\":" + std::to_string(s.compare.segments);
        json += ",\"segments_read\":" + std::to_string(s.compare.segmentsRead);
        json += ",\"table_rows_read\":" + std::to_string(s.compare.rowsRead);
        json += ",\"table_rows_hashed\":" + std::to_string(s.compare.rowsHashed);
    }
    if (!s.ambiguous.empty()) {
        json += ",\"ambiguous\":[";
        for (std::size_t i = 0; i < s.ambiguous.size(); ++i) {
            json += (i ? ",{\"source\":" : "{\"source\":") + list(s.ambiguous[i].source) +
                    ",\"table\":" + list(s.ambiguous[i].table) + "}";
        }
        json += "]";
    }
    return json + "}";
}

std::string UtcNow() {
    // The system clock counts UTC; the calendar is worked out here rather than by gmtime_r, which
    // not every C library has.
    using namespace std::chrono;
    // Flooring to whole seconds keeps hh_mm_ss free of fractions. Flooring rather than truncating
    // keeps instants before the epoch on the right day.
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    // A four-digit year gives 20 characters, which fits in 32 with the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

// An empty path returns false at once and writes nothing. Otherwise the result is that of the
// platform append, and the line is written without codes.
bool AppendRunHistory(const std::string& path, const RunSummary& summary) {
    if (path.empty()) return false;
    // One write of the whole line, so that lines of runs ending together never interleave.
    return platform::AppendPrivately(path, ToJson(summary, false) + "\n");
}

}  // namespace korvalo
