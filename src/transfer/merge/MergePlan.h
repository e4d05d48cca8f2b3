#pragma once

#include "base/Exception.h"
#include "transfer/merge/CodeComparison.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalo {

struct WriterContext;

// The statements' worth of a merge, made once from the comparison: what the view shows for
// approval, what its fingerprint is taken over, and what the apply (MergeApply.h) runs. Because
// the three are one list, an approved plan cannot come to write a row it did not show.
struct MergeOperations {
    // A table row the source no longer has.
    struct Delete {
        std::vector<Value> key;  // by CodeComparison::KeyColumns()
        std::string code;        // as read
        Value name;              // as read; null without a name column
    };
    // A table row the run's row changes.
    struct Update {
        std::size_t row;          // the run's row (a row of the binding)
        std::vector<Value> key;   // of the table's row
        std::vector<Value> seen;  // the table's row as compared (CodeComparison::Changed::seen)
        // The table columns it writes, ascending: the run's value, or the column's default where
        // the run's row leaves the column out.
        std::vector<std::size_t> columns;
    };
    std::vector<Delete> deletes;         // in table order
    std::vector<Update> updates;         // in run order
    std::vector<std::size_t> inserts;    // run rows, in run order
    std::size_t unchanged = 0;           // run rows met unchanged, and table rows kept
    std::size_t tableRows = 0;
};

// A merge's plan as a person reads it: plain data that outlives the run that made it.
struct MergePreview {
    enum class Kind { Added, Changed, Removed };
    // One column of a changed row, as text (UTF-8; NULL as "NULL").
    struct Change {
        std::string column, before, after;
    };
    struct Row {
        Kind kind;
        std::string code, name;
        std::vector<Change> changes;  // Changed rows only
    };

    std::string table;
    std::size_t added = 0, changed = 0, removed = 0, unchanged = 0, tableRows = 0;
    // Why the removal limit refuses the plan (its message, in the program's language); empty when
    // it does not.
    std::string refusal;
    // In the order the merge writes them: removals, changes, additions.
    std::vector<Row> rows;
    // Taken over the operations the merge runs: the key, code and name of a row to delete; the key
    // of a row to update, with each column it writes, before and after; every value of a row to
    // insert. Any difference in what the merge would do gives another fingerprint.
    std::uint64_t fingerprint = 0;

    bool Writes() const { return added + changed + removed > 0; }
};

// What a merge is about to write, after the comparison and before anything changes. It lives
// while the merge asks its view whether to go on (TransferView::ConfirmPlan), on the run's thread,
// and then through the apply.
class MergePlan {
public:
    // refusal: the removal limit's message, empty when the plan is within it.
    MergePlan(const WriterContext& context, const CodeComparison& comparison, CodeComparison::Result result,
              std::string refusal);

    const MergeOperations& Operations() const { return operations_; }
    // Rows of both sides that the comparison could not tell apart: none of them is written.
    const std::vector<CodeComparison::Ambiguous>& Ambiguous() const { return ambiguous_; }

    // The operations as a person reads them, and their fingerprint. Reads nothing from the server.
    MergePreview Describe() const;

private:
    const WriterContext& context_;
    const CodeComparison& comparison_;
    MergeOperations operations_;
    std::vector<CodeComparison::Ambiguous> ambiguous_;
    std::string refusal_;
};

}  // namespace korvalo
