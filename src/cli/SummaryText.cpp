/*
 * Builds a run's closing summary as text: a line "korvalo-transfer COMMAND: RESULT", then rows of
 * a label padded to a fixed column followed by a value. SummaryText adds the counts, the pace and,
 * for a dry run, the diff. It then calls TableOutcome for what became of the target table and
 * CompareLine for how the comparison read it. Optional rows appear only when their fields are set.
 */
#include "cli/SummaryText.h"

#include "base/Platform.h"
#include "transfer/merge/RemovalGuard.h"

#include <csignal>
#include <cstdio>

namespace korvalo {

namespace {

// The label, with its two-space indent, is padded or cut to 16 characters so the values line up: "
// mode" is followed by ten spaces.
std::string row(const std::string& label, const std::string& value) {
    std::string text = "  " + label;
    text.resize(16, ' ');
    return text + value + "\n";
}

std::string count(std::size_t n) { return std::to_string(n); }

std::string stopName(int signal) { return platform::StopRequestName(signal); }

}  // namespace

std::string TableOutcome(const RunSummary& s, const std::string& table, int stopSignal) {
    // The first matching case wins, so the order matters. A dry run comes first, then runs that
    // never touched the table, then merge counts, and only then the Unknown and Unchanged wording.
    if (s.dryRun) {
        const std::size_t changes = s.diff.added.size() + s.diff.changed.size() + s.diff.removed.size();
        return "nothing was written (dry run); " + table + " was not touched. A merge would change " +
               GroupedCount(changes) + (changes == 1 ? " row" : " rows") + " (" + GroupedCount(s.diff.added.size()) +
               " added, " + GroupedCount(s.diff.changed.size()) + " changed, " + GroupedCount(s.diff.removed.size()) +
               " removed) and leave " + GroupedCount(s.diff.unchanged.size()) + " as they are";
    }
    if (s.result == RunResult::Previewed || s.result == RunResult::Declined) return table + " was not touched";
    if (s.result == RunResult::Busy || s.result == RunResult::CannotConnect) return table + " was not touched";
    // A merge that completed, or that failed after changing the table, is described by its own
    // counts and not by the Unknown or Unchanged wording below.
    if (s.mode == "merge" &&
        (s.result == RunResult::Done || s.result == RunResult::DoneRefusals || s.tableChanged == TableChange::Changed)) {
        return table + ": " + GroupedCount(s.merge.added) + " added, " + GroupedCount(s.merge.removed) + " removed, " +
               GroupedCount(s.merge.changed) + " changed, " + GroupedCount(s.merge.unchanged) + " unchanged";
    }
    if (s.tableChanged == TableChange::Unknown) return "whether " + table + " changed is unknown";
    if (s.tableChanged == TableChange::Unchanged) return table + " was left unchanged";
    if (s.mode == "atomic") return table + " was replaced with the new rows";
    if (s.result == RunResult::Done || s.result == RunResult::DoneRefusals) {
        return table + " was emptied and rewritten row by row";
    }
    // Reached by a run that is not in atomic mode and did not complete. The line names the rows
    // written before the stop, with the signal's name, or before the failure.
    const std::string why = s.result == RunResult::Stopped ? "the stop (" + stopName(stopSignal) + ")" : "the failure";
    return table + " was emptied and holds only the " + count(s.written) + " rows written before " + why;
}

std::string CompareLine(const CompareCounts& c) {
    // With no segments the table was compared whole, and why gives the reason. Otherwise a
    // non-empty why is appended as the reason the comparison was full.
    if (c.segments == 0) return c.way + " (" + c.why + "), " + GroupedCount(c.rowsRead) + " rows read from the table";
    std::string line = c.way + ": " + GroupedCount(c.segmentsRead) + " of " + GroupedCount(c.segments) +
                       " segments read, " + GroupedCount(c.rowsRead) + " rows read from the table (" +
                       GroupedCount(c.rowsHashed) + " hashed)";
    if (!c.why.empty()) line += "; full because " + c.why;
    return line;
}

std::string SummaryText(const RunSummary& s, const std::string& table, int stopSignal) {
    std::string result(ResultName(s.result));
    if (s.result == RunResult::Stopped) result += " by " + stopName(stopSignal);
    std::string text = "korvalo-transfer " + s.command + ": " + result + "\n";
    text += row("mode", s.dryRun ? "dry run (writes nothing)" : s.mode);
    text += row("read", count(s.read));
    // A dry run writes nothing: it holds the rows against the table, and says below what would change.
    text += s.dryRun ? row("compared", count(s.written) + " (rows held against the table by code)")
                     : row("written", count(s.written));
    text += row("duplicates", count(s.duplicates));
    text += row("skipped", count(s.skipped) + " (blank code or name)");
    text += row("refused", count(s.refused));
    text += row("cut", count(s.cut) + " (text values cut at a NUL byte or to fit their column)");
    // Rows handled, not read: a run that stopped early handled fewer than it read.
    const std::size_t handled = s.written + s.duplicates + s.skipped + s.refused;
    char pace[96];
    std::snprintf(pace, sizeof pace, "%.1f s, %.0f rows/s", s.seconds, s.seconds > 0 ? handled / s.seconds : 0.0);
    text += row("time", pace);
    if (s.dryRun) {
        text += row("would add", count(s.diff.added.size()));
        text += row("would remove", count(s.diff.removed.size()));
        text += row("would change", count(s.diff.changed.size()));
        text += row("unchanged", count(s.diff.unchanged.size()));
    }
    // Only the code keys "none" and "index" add this warning row; any other value adds nothing.
    if (s.codeKey == "none" || s.codeKey == "index") {
        text += row("code key", std::string(s.codeKey == "none" ? "none" : "an index, not unique") +
                                    ": a code the shop adds during a merge can be added twice; a UNIQUE key on the "
                                    "code column prevents it");
    }
    if (!s.ambiguous.empty()) text += row("ambiguous", count(s.ambiguous.size()) + " codes left alone (listed above)");
    text += row("table", TableOutcome(s, table, stopSignal));
    if (!s.compare.way.empty()) text += row("compare", CompareLine(s.compare));
    if (!s.mysqlTls.empty()) text += row("mysql link", s.mysqlTls);
    return text;
}

}  // namespace korvalo
