#pragma once

#include "db/EUniError.h"
#include "transfer/merge/CodeComparison.h"
#include "transfer/merge/MergePlan.h"
#include "transfer/RefusedRow.h"
#include "transfer/RunSummary.h"
#include "transfer/TargetWriter.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvalo {

class Client;

// A merge's changes, written inside its transaction to the table as it is at that moment.
//
// The comparison read the table without locks while the shop's application went on writing. The
// apply takes the rows it changes with locking reads by key and holds them against what the
// comparison saw: the compared rows first, and right before the inserts the rows that hold the
// codes it would add, found by code as the server compares codes (by the column's collation). What
// moved meanwhile is planned anew: a row the application deleted is added again, a code it added
// is updated rather than added twice, a row it changed gets every column the run writes. From then
// to the commit those rows are the transaction's, and no other row is locked. The transaction
// should run under READ COMMITTED: its reads see what the shop committed a moment before, and its
// locks take no gaps.
//
// What it runs is the plan's list of operations (MergePlan.h), the list the view showed. What the
// locking reads find moved since the comparison is the only thing planned anew, and a row to be
// deleted that the shop changed meanwhile is left alone.
//
// It deletes, updates and inserts in statements of many rows each: deletes and updates by key,
// rows that set the same columns in one UPDATE. What a row of a merge gets is what an atomic run
// writes: the run's values, and the default of every column the run writes for other rows but
// leaves out of this one. The counts are what the server says it changed. A refused statement is
// narrowed down to the row refused on its own (Narrowing.h). Refused updates and inserts go again
// while a round of them makes progress, so that renames that chain under a unique key (one row
// takes the name another gives up) go through; what stays refused, such as two rows that swap
// names, is reported with each row's code. A code the run adds that the table already holds in
// another spelling of the collation, found at the insert by a unique key, is one this apply wrote
// for another row of the source: it is named as an ambiguous code and not added.
//
// Refusals are reported once the apply has run through, so that an apply tried again after a
// deadlock reports each once.
class MergeApply {
public:
    // byteLimit: the most bytes of values one statement carries (BatchByteLimit).
    MergeApply(const WriterContext& context, CodeComparison& comparison, const MergeOperations& operations,
               std::size_t byteLimit);

    // Inside the transaction. A refusal the context does not log ends it with that refusal; a
    // failure of another kind (such as a deadlock) reports nothing.
    void Apply();
    // What the server changed, and the run rows whose row it left as it was.
    const MergeCounts& Counts() const { return counts_; }

private:
    // What an UPDATE does with a column of a row.
    enum Set : std::uint8_t { Keep, Given, Default };
    struct Update {
        std::size_t row;                // the run's row
        std::vector<Value> key;         // of the table's row
        std::vector<std::uint8_t> set;  // Set, by table column
    };
    struct Refusal {
        std::size_t row;
        bool insert;
        Update update;  // when not an insert
        EUniError error;
    };
    struct Placed {
        std::vector<Update> updates;
        std::vector<std::size_t> inserts;
        // Run rows whose code another run row inserted in another spelling: (that row, this row).
        std::vector<std::pair<std::size_t, std::size_t>> spelledTwice;
    };
    using LockedRows = std::vector<std::vector<Value>>;  // by tracked_

    // The table's rows of these keys, or that hold these run rows' codes, locked to the end.
    LockedRows lockByKey(const std::vector<std::span<const Value>>& keys);
    LockedRows lockByCode(const std::vector<std::size_t>& rows);
    LockedRows readWhere(Client& client, const std::string& where, const std::vector<Value>& params, bool lock);
    // Locks the rows the comparison found, and plans their updates and deletes as they are now.
    void lockCompared();
    // Finds the rows that hold the codes of run rows that have no row yet, and locks them.
    Placed place(const std::vector<std::size_t>& rows);

    std::vector<std::uint8_t> setAll(std::size_t row) const;
    std::vector<std::uint8_t> setOf(const MergeOperations::Update& update) const;

    void remove();
    std::vector<Refusal> updatePass(std::vector<Update> updates);
    std::vector<Refusal> insertPass(const std::vector<std::size_t>& rows);
    void sendUpdates(std::span<const Update> updates);
    void sendInserts(std::span<const std::size_t> rows);
    // Refusals the context logs and the run goes past; any other ends the run.
    void report(const RowName& row, const EUniError& refusal);
    void reportSpelledTwice(std::size_t written, std::size_t left);

    std::string keyIn(Client& client, std::size_t rows) const;
    std::vector<Value> keyOf(const std::vector<Value>& locked) const;
    const Value& codeOf(const std::vector<Value>& locked) const { return locked[slot_[comparison_.CodeColumn()]]; }

    const WriterContext& c_;
    CodeComparison& comparison_;
    const MergeOperations& operations_;
    std::size_t byteLimit_;

    // The columns the locking reads read: the key, the code and the columns the run writes; and
    // where each table column is among them.
    std::vector<std::string> tracked_;
    std::vector<std::size_t> slot_;

    std::size_t nameSlot_;  // past the end without a name column
    std::vector<const MergeOperations::Delete*> removals_;
    std::vector<Update> updates_;
    // Run rows with no row of the table found yet.
    std::vector<std::size_t> unplaced_;
    // Rows of the table this apply writes, by their key's text: no second run row takes them.
    std::unordered_set<std::string> claimed_;
    // Run rows this apply inserted, by run row.
    std::vector<std::uint8_t> inserted_;
    std::vector<std::pair<RowName, EUniError>> removalRefusals_;
    std::vector<std::pair<std::size_t, std::size_t>> spelledTwice_;
    MergeCounts counts_;
};

}  // namespace korvalo
