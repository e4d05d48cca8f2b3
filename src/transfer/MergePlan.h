#pragma once

#include "base/Exception.h"
#include "transfer/CodeComparison.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalo {

struct WriterContext;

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
    // Differs whenever anything the merge would write differs: every value of an added row; the
    // key, the columns and their values before and after of a changed row; the key of a removed
    // row.
    std::uint64_t fingerprint = 0;

    bool Writes() const { return added + changed + removed > 0; }
};

// What a merge is about to write, after the comparison and before anything changes. It lives
// while the merge asks its view whether to go on (TransferView::ConfirmPlan), on the run's thread.
class MergePlan {
public:
    MergePlan(const WriterContext& context, const CodeComparison& comparison, const CodeComparison::Result& result,
              std::string refusal);

    // The plan in full. Reads the names of the rows to be removed and the values that changed rows
    // hold now from the table, before the merge's transaction begins: without locks, as the
    // comparison read them a moment before.
    MergePreview Describe() const;

private:
    const WriterContext& context_;
    const CodeComparison& comparison_;
    const CodeComparison::Result& result_;
    std::string refusal_;
};

}  // namespace korvalo
