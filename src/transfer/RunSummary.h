#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvalo {

// How a run ended.
enum class RunResult {
    Done,           // every row went through; none refused
    DoneRefusals,   // done, but the server refused some rows (they are in the lower pane)
    Failed,         // a fault of the run ended it
    Busy,           // another run held the table; nothing was done
    CannotConnect,  // a login failed; nothing was done
    Stopped,        // the operator or a signal stopped it
    RefusedByLimit, // a merge would have removed more rows than allowed; nothing was changed
    Previewed,      // a merge made its plan to be shown first, and wrote nothing
    Declined,       // the operator saw a merge's plan and declined it; nothing was written
};

std::string_view ResultName(RunResult result);

// What readers of the table see of a run. Unknown: the statement that makes the change was sent,
// its answer was lost, and a new link could not find out whether the server had carried it out.
enum class TableChange { Unchanged, Changed, Unknown };

// What a dry run found when it held the rows it would write against the table, by code.
struct DryRunDiff {
    std::vector<std::string> added, removed, changed, unchanged;  // codes, UTF-8
};

// A row the server refused: the product or account it stands for (UTF-8, empty when not known)
// and the server's text.
struct Refusal {
    std::string code, name, message;
};

// Codes the server holds equal on several rows, of the source against the table's, which a merge
// leaves as they are: which row is which cannot be told.
struct AmbiguousCode {
    std::vector<std::string> source, table;  // the spellings on each side, UTF-8
};

// What a merge did to the table's rows.
struct MergeCounts {
    std::size_t added = 0, removed = 0, changed = 0, unchanged = 0;
};

// How a merge or a dry run held the run's rows against the table's: `full` read and compared every
// row of the table; `segments` took the digests of the table's segments and read only the rows of
// the segments that changed on either side since the last run (merge/SegmentedComparison.h).
struct CompareCounts {
    std::string way;             // full | segments; empty when the run compared nothing
    std::string why;             // full: why the whole table was compared
    std::size_t segments = 0;    // the table's segments
    std::size_t segmentsRead = 0;
    std::size_t rowsRead = 0;    // table rows read and compared with the run's, row by row
    std::size_t rowsHashed = 0;  // table rows read for the digests of their segments
};

// What a run did, for the command line's summary, its JSON and the run history.
struct RunSummary {
    std::string command;          // korvalo-transfer's name for it
    std::string mode;             // rows | atomic | merge
    bool dryRun = false;
    std::size_t read = 0;         // source rows
    std::size_t written = 0;      // rows the table received (or would receive); merge: inserted + updated
    std::size_t duplicates = 0;   // rows whose code had already been written
    std::size_t skipped = 0;      // rows with a blank code or name
    std::size_t refused = 0;      // rows the server refused
    std::vector<Refusal> refusals;  // those logged, in the order they were
    std::size_t cut = 0;          // text values cut at a NUL byte or to fit their column
    double seconds = 0;
    double writeSeconds = 0;      // of which spent getting rows into the table
    RunResult result = RunResult::Failed;
    TableChange tableChanged = TableChange::Unchanged;
    std::string tableChangedReason;  // when Unknown: why, and what is known
    std::string started, ended;   // ISO 8601, UTC
    std::string message;          // why it failed, when it did (never a secret)
    std::string mysqlTls;         // how the MySQL link is protected, e.g. "TLS 1.3, verified"
    // Where the rows came from and went, so that runs into different databases can be told
    // apart: server addresses and database names only, never a user's password.
    std::string sqlServer, sqlDatabase, mysqlServer, mysqlDatabase;
    DryRunDiff diff;
    MergeCounts merge;            // a merge's counts, when mode is merge and not a dry run
    std::string limitNote;        // a dry run: why the removal limit would refuse a merge; empty if not
    std::vector<AmbiguousCode> ambiguous;  // merge and dry run
    // Merge and dry run: what the code column leads, "unique" (a key of the code alone), "index"
    // or "none"; empty when not known. Only a unique key keeps a code the shop adds during a merge
    // from being added twice.
    std::string codeKey;
    CompareCounts compare;        // merge and dry run
};

// One JSON object on one line. withCodes adds the lists: the dry run's codes, the refused rows.
// A dry run's rows that it would write are would_write; it wrote none.
std::string ToJson(const RunSummary& summary, bool withCodes);

// The current time as ISO 8601 UTC with seconds.
std::string UtcNow();

// Appends the summary to the run history (one JSON line a run), creating the file and its folder
// readable by the user alone. Returns false when the history cannot be written.
bool AppendRunHistory(const std::string& path, const RunSummary& summary);

}  // namespace korvalo
