#pragma once

#include "transfer/RunSummary.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvalo {

class Exception;
class MergePlan;
class TUniQuery;
class TUniTable;
struct RowName;

// How the rows of a run reach the target table.
enum class WriteMode {
    Rows,    // empty the table, then write row by row, each committed at once
    Atomic,  // build the new rows aside in batches and put them in place in one step at the end
    DryRun,  // write nothing; compare what would be written with what the table holds
    Merge,   // write only the differences by code, in place, in one transaction
};

std::string_view ModeName(WriteMode mode);                  // rows | atomic | dry-run | merge
std::optional<WriteMode> ParseWriteMode(std::string_view);  // rows | atomic | merge

struct WriterContext {
    TUniTable& target;
    TUniQuery& clearer;
    std::string_view clearingStatement;
    std::string_view codeColumn;  // identifies a row to a person (the dry run compares by it)
    std::string_view nameColumn;  // names it
    RunSummary& summary;
    // Merge: codes gone from the source are deleted (else kept), unless that would remove more
    // than this share of the table's rows (and more than 10 rows).
    bool removeGone = true;
    int maxRemovedPercent = 10;
    // Where the removal limit is set, for the message that tells how to allow a removal: the
    // option that set it for this run (such as --max-removed-percent), else the settings file.
    std::string settingsPath;
    std::string limitOption;
    // A row the server refused while a writer applied held rows at the end (merge), with its code
    // and name: true when the run logged it and goes on, false when the refusal ends the run.
    std::function<bool(const Exception&, const RowName&)> refused;
    // An entry for the upper pane, beside the duplicates: rows of the source that a comparison by
    // code left alone (UTF-8).
    std::function<void(const std::string&)> notice;
    // Merge: asked once the plan is made, before anything is written; false writes nothing, and
    // Finish returns as if the plan were empty. Empty: the plan is written.
    std::function<bool(const MergePlan&)> confirmPlan;
    // Merge and the dry run: the folder where each table's comparison state is kept between runs
    // (empty: none, every run compares the whole table), and how old that state may grow before a
    // run compares the whole table again ([transfer] full_compare_every; 0: every run).
    std::string compareStateFolder;
    long long fullCompareEverySeconds = 24 * 3600;
};

// The one place that decides how rows reach the target. The run calls Check, Begin, then hands
// over each row (as BatchWriter or EndWriter below says), then Finish; or Abandon at any point
// after a failure or a stop.
class TargetWriter {
public:
    virtual ~TargetWriter() = default;
    // Whether the run writes, and so must hold the table against other runs.
    virtual bool Writes() const { return true; }
    // Before anything changes: the rights the method needs and anything it would break. Throws
    // with a message that names what is in the way.
    virtual void Check() = 0;
    // Empties the table or prepares the rows' place aside; afterwards the target binding is open
    // with no rows, and each row the run hands over joins it.
    virtual void Begin() = 0;
    // After the last row: the new rows take their place.
    virtual void Finish() = 0;
    // After a failure or a stop: leaves the table as the method promises. Never throws.
    virtual void Abandon() noexcept = 0;

    // Rows the table holds from this run (or would hold, after Finish).
    virtual std::size_t Written() const = 0;
    // Whether readers of the table now see something of this run. Once the statement that makes
    // the change has been sent, a lost link leaves that unknown until a new link has looked
    // (TUniConnection::Aside, after Abandon); Unknown when it could not.
    virtual TableChange TableChanged() const = 0;
    // For a failure's box: what the table holds now, and how that was found when a new link had
    // to look. In the program's language.
    virtual std::string TableState() const = 0;
};

// A writer that writes the rows while the run makes them (rows, atomic): for each row Add, and
// Flush whenever Full.
class BatchWriter : public TargetWriter {
public:
    // Takes the target binding's new row: writes it now, or holds it for a batch.
    virtual void Add() = 0;
    // The held rows should be written now.
    virtual bool Full() const = 0;
    // Sends the held rows, and may return before they are written, so that the next rows are made
    // while the server writes these. When the server refuses a row of a batch (an EUniError of
    // Fault::Row), none of that batch is written; the refusal comes from this Flush or, for the
    // rows sent by it, from the next Flush or Sync. The run then forgets every row not yet
    // written through Drop, and goes back to add them again in smaller batches (Narrowing.h),
    // each Flush followed by Sync.
    virtual void Flush() = 0;
    // Returns once every row sent is written; a refusal of one of them comes from here.
    virtual void Sync() {}
    // Rows were sent and are not yet known to be written.
    virtual bool InFlight() const { return false; }
    virtual void Drop() = 0;
};

// A writer that holds the run's rows to the end (merge, the dry run): nothing reaches the table
// while the run reads, so nothing is refused then; Finish holds the rows against the table and
// applies (or reports) the differences. A row the server refuses while Finish applies goes to
// WriterContext::refused.
class EndWriter : public TargetWriter {
public:
    // Takes the target binding's new row and holds it to the end.
    virtual void Take() = 0;
};

std::unique_ptr<TargetWriter> MakeWriter(WriteMode mode, const WriterContext& context);

// One sentence for a failure's box when the table was not touched. In the program's language.
std::string UnchangedTableState(const std::string& table);

// The statement whose answer was lost, as the sentences below name it.
struct SentStatement {
    std::string turkish, english;
};
// Precedes what a new link found: the link was lost after `sent` was sent, and a new link looked.
std::string LookedOnNewLink(const SentStatement& sent);
// When a new link could not look: whether the table changed is unknown, and why (`why`, in the
// program's language).
std::string UnknownTableState(const std::string& table, const SentStatement& sent, const std::string& why);

}  // namespace korvalo
