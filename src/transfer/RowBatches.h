#pragma once

#include "base/AnsiString.h"
#include "base/Exception.h"
#include "transfer/Narrowing.h"
#include "transfer/RefusedRow.h"
#include "transfer/TargetWriter.h"
#include "transfer/TransferView.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalo {

class EUniError;

// What the batches need of the target binding: its rows, the texts it has cut, and forgetting the
// newest rows again.
class HeldRows {
public:
    virtual ~HeldRows() = default;
    virtual std::size_t Count() const = 0;
    virtual std::size_t Cuts() const = 0;
    // Forgets the rows joined since the binding held `rows` rows.
    virtual void Forget(std::size_t rows) = 0;
    // The code and name of a row it holds, for the entry of a refused row.
    virtual RowName NameOf(std::size_t /*row*/) const { return {}; }
};

// What a run tells the operator about its rows besides the rows themselves.
struct RowCounts {
    std::size_t duplicates = 0, skipped = 0, refused = 0;
};

// The rows of a run that are not yet known to be written, between the run loop and the writer:
// where each source row began (the binding's rows and cuts, the counts, the pane entries), the
// pane entries of those rows, held back until their rows are written, and what a refused batch
// costs.
//
// A batch the server refuses is narrowed down by halving (Narrowing.h): the run goes back to the
// batch's first row and makes the rows again, each half sent on its own. The row refused on its
// own is logged (or, for a command that logs no refusals, ends the run) and the run goes on from
// the row after it, deciding its duplicate tests anew. So exactly the rows a row-by-row run
// refuses are refused, with the same entries in the same order, at a few round trips a refusal.
//
// A writer that holds its rows to the end (EndWriter) refuses none while the run reads: each row
// is settled as it is taken.
//
// The loop, per source row: Begin; then Duplicate, Skipped, Refused or Add; then, when Due, Flush,
// which may send the run back to an earlier row.
class RowBatches {
public:
    // guarded: a refused row is logged and the run goes on; otherwise its refusal ends the run.
    // The writer is a BatchWriter or an EndWriter.
    RowBatches(TargetWriter& writer, HeldRows& binding, TransferView& view, bool guarded);

    // Source row `row` (counted from 1) begins: the one after the last, or the one Flush returned.
    void Begin(std::int32_t row);
    // The row's code is in the table already: a notice for the upper pane.
    void Duplicate(WideString notice);
    // The rule made no row of it.
    void Skipped();
    // The row failed before it reached the server; the binding is out of insert mode. An entry for
    // the lower pane, which names the row.
    void Refused(const Exception& refusal, const RowName& row = {});
    // A row the writer refused while it applied rows it held to the end (merge): logged and counted
    // like any refusal, for every command; false when the refusal must end the run.
    bool RefusedWhileApplying(const Exception& refusal, const RowName& row);
    // The binding's new row goes to the writer. A refusal from the writer is the caller's to pass
    // to Refused.
    void Add();
    // After the row: whether the held rows go now.
    bool Due(bool lastRow) const;
    // Sends the held rows. When the server refuses a batch, returns the source row the run goes on
    // from (the binding and the counts are set back to where that row began); throws the refusal
    // when the command logs none. After the last row, every row is written when it returns.
    std::optional<std::int32_t> Flush(bool lastRow);

    const RowCounts& Counts() const { return counts_; }
    // The refused rows whose entries went to the panes, in their order.
    const std::vector<Refusal>& Refusals() const { return refusals_; }
    // Texts cut in rows that were then gone through again: they count once.
    std::size_t DiscardedCuts() const { return discardedCuts_; }
    // Time spent in the writer.
    std::chrono::steady_clock::duration WriterTime() const { return writerTime_; }

private:
    struct Mark {
        std::size_t bindingRows;
        std::size_t cuts;
        RowCounts counts;
        std::size_t entries;  // pane entries so far, shown or not
    };
    struct PaneEntry {
        bool isError;
        WideString notice;
        std::string error;
        Refusal refusal;
    };

    Mark now() const;
    const Mark& markOf(std::int32_t row) const { return marks_[static_cast<std::size_t>(row - first_)]; }
    // Rows before `row` are written: their entries go to the panes and their marks are forgotten.
    void settle(std::int32_t row);
    std::int32_t refused(const EUniError& refusal, std::int32_t lastRefusable);
    void sendBack(const Mark& mark);
    void narrowAfterSuccess();
    // The last row of the next half of a refused batch.
    std::int32_t halfEnd() const { return narrowed_[narrowing_.Next() - 1]; }
    template <typename Work>
    void timed(Work&& work);

    // Exactly one of them is the writer.
    BatchWriter* batched_;
    EndWriter* held_;
    HeldRows& binding_;
    TransferView& view_;
    bool guarded_;

    RowCounts counts_;
    std::vector<Refusal> refusals_;
    std::size_t discardedCuts_ = 0;
    std::chrono::steady_clock::duration writerTime_{};

    // Marks of the rows from first_ (the oldest row not known to be written) to current_.
    std::vector<Mark> marks_;
    std::int32_t first_ = 1;
    std::int32_t current_ = 0;
    // The first row of the batch in hand; rows from first_ up to it were sent and are in flight.
    std::int32_t inHand_ = 1;
    // Entries not yet shown, and how many were shown before them.
    std::vector<PaneEntry> pending_;
    std::size_t shown_ = 0;

    // While a refused batch is narrowed down: the rows of it that made a row of the table, not
    // yet known to be written.
    Narrowing narrowing_;
    std::vector<std::int32_t> narrowed_;
};

}  // namespace korvalo
