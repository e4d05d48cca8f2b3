/*
 * Builds the text of the status command from the run history: one block per key, with the last
 * run's time, result and counts, the current streak and the first line of any message. It also
 * raises an alarm when any key's last run is a failure or older than the allowed age.
 */
#include "notify/StatusReport.h"

#include "transfer/merge/RemovalGuard.h"
#include "base/Duration.h"
#include "notify/RunHistory.h"
#include "transfer/TransferCommands.h"

namespace korvalo {

namespace {

// Indents the label by two spaces, then pads it to 14 columns or cuts it there, so values line up:
// "  counts" is eight characters and gets six spaces.
std::string row(const std::string& label, const std::string& value) {
    std::string text = "  " + label;
    text.resize(14, ' ');
    return text + value + "\n";
}

std::string n(long long count) { return GroupedCount(static_cast<std::size_t>(count)); }

}  // namespace

Status StatusReport(const RunHistory& history, const std::string& historyPath, std::optional<std::int64_t> maxAge,
                    std::int64_t now) {
    Status status;
    const auto keys = history.Keys();
    // With no runs nothing can be judged failing, so the alarm is raised only when a maximum age
    // was asked for.
    if (keys.empty()) {
        status.text = "No runs in " + historyPath + ".\n";
        status.alarm = maxAge.has_value();
        return status;
    }
    for (const RunKey& key : keys) {
        // Each key comes from a run line, so back() never meets an empty list.
        const RunLine& last = *history.RunsOf(key).back();
        const CommandDef* def = FindCommand(key.command);
        const std::string table = def ? std::string(def->target.table) : std::string("?");
        // Refused rows never count as a failure here, since no refused code set is compared.
        const bool failed = Judge(last.result, history.BusyInARow(key), false) == Verdict::Failure;
        const std::string when = last.ended.empty() ? last.started : last.ended;
        const auto at = UtcSeconds(when);
        // A time that does not parse counts as late. Example: with maxAge 3600, a run that ended
        // 7200 seconds ago is shown LATE, unless it also failed, since FAILING is checked first.
        const bool stale = maxAge && (!at || now - *at > *maxAge);
        status.alarm = status.alarm || failed || stale;

        status.text += key.command + " into " + table + " (database " + key.mysqlDatabase + " on " + key.mysqlServer +
                       "): " + (failed ? "FAILING" : stale ? "LATE" : "ok") + "\n";
        std::string lastRun = when + (at ? ", " + DurationText(now - *at) + " ago" : std::string()) + ": " + last.result;
        if (last.dryRun) lastRun += " (dry run)";
        status.text += row("last run", lastRun);
        std::string counts = "read " + n(last.read) + ", " + (last.dryRun ? "would write " : "written ") +
                             n(last.written) + ", refused " + n(last.refused);
        if (last.merged) {
            counts += "; " + n(last.added) + " added, " + n(last.removed) + " removed, " + n(last.changed) + " changed, " +
                      n(last.unchanged) + " unchanged";
        }
        status.text += row("counts", counts);
        const Streak streak = history.StreakOf(key);
        if (streak.runs > 0) {
            status.text += row("streak", std::string(streak.verdict == Verdict::Failure ? "failing" : "working") +
                                             " since " + streak.since + ", " + std::to_string(streak.runs) +
                                             (streak.runs == 1 ? " run" : " runs"));
        }
        if (!last.message.empty()) status.text += row("message", last.message.substr(0, last.message.find('\n')));
        if (stale) {
            status.text += row("late", "no run for longer than --max-age (" + DurationText(*maxAge) + ")");
        }
    }
    return status;
}

}  // namespace korvalo
