#include "transfer/RowBatches.h"

#include "db/EUniError.h"

#include <algorithm>

namespace korvalo {

RowBatches::RowBatches(TargetWriter& writer, HeldRows& binding, TransferView& view, bool guarded)
    : batched_(dynamic_cast<BatchWriter*>(&writer)),
      held_(dynamic_cast<EndWriter*>(&writer)),
      binding_(binding),
      view_(view),
      guarded_(guarded) {}

template <typename Work>
void RowBatches::timed(Work&& work) {
    const auto begin = std::chrono::steady_clock::now();
    struct Add {
        std::chrono::steady_clock::duration& total;
        std::chrono::steady_clock::time_point begin;
        ~Add() { total += std::chrono::steady_clock::now() - begin; }
    } add{writerTime_, begin};
    work();
}

RowBatches::Mark RowBatches::now() const {
    return Mark{binding_.Count(), binding_.Cuts(), counts_, shown_ + pending_.size()};
}

void RowBatches::Begin(std::int32_t row) {
    if (marks_.empty()) first_ = row;
    current_ = row;
    marks_.push_back(now());
}

void RowBatches::Duplicate(WideString notice) {
    ++counts_.duplicates;
    pending_.push_back({false, std::move(notice), {}, {}});
}

void RowBatches::Skipped() { ++counts_.skipped; }

void RowBatches::Refused(const Exception& refusal, const RowName& row) {
    ++counts_.refused;
    pending_.push_back({true, {}, RefusalEntry(refusal, row), RefusalOf(refusal, row)});
    binding_.Forget(marks_.back().bindingRows);
}

bool RowBatches::RefusedWhileApplying(const Exception& refusal, const RowName& row) {
    // A merge applies the rows of every command alike: one refused row costs no other its write.
    ++counts_.refused;
    view_.AddErrorEntry(RefusalEntry(refusal, row));
    refusals_.push_back(RefusalOf(refusal, row));
    return true;
}

void RowBatches::Add() {
    timed([&] {
        if (batched_) batched_->Add();
        else held_->Take();
    });
}

bool RowBatches::Due(bool lastRow) const {
    return lastRow || !batched_ || batched_->Full() || (narrowing_.Active() && current_ >= halfEnd());
}

std::optional<std::int32_t> RowBatches::Flush(bool lastRow) {
    if (!batched_) {
        settle(current_ + 1);
        return std::nullopt;
    }
    BatchWriter& writer = *batched_;
    // A refusal from this Flush is of the batch in flight, if there is one: the batch in hand has
    // not gone yet. Should it be the batch in hand after all, narrowing the other finds nothing,
    // and the batch in hand is sent and refused again.
    const std::int32_t refusable = writer.InFlight() ? inHand_ - 1 : current_;
    try {
        timed([&] { writer.Flush(); });
    } catch (const EUniError& e) {
        if (e.Kind() != Fault::Row) throw;
        return refused(e, refusable);
    }
    try {
        // Everything sent before the batch in hand is written now, and that batch too when nothing
        // is in flight.
        settle(writer.InFlight() ? inHand_ : current_ + 1);
        inHand_ = current_ + 1;
        // While a batch is narrowed down, each half must be known written before the next.
        if ((lastRow || narrowing_.Active()) && writer.InFlight()) {
            timed([&] { writer.Sync(); });
            settle(current_ + 1);
        }
    } catch (const EUniError& e) {
        if (e.Kind() != Fault::Row) throw;
        return refused(e, current_);
    }
    if (narrowing_.Active()) narrowAfterSuccess();
    return std::nullopt;
}

void RowBatches::settle(std::int32_t row) {
    const auto settled = static_cast<std::size_t>(row - first_);
    const std::size_t upTo = settled < marks_.size() ? marks_[settled].entries : now().entries;
    const std::size_t count = upTo - shown_;
    for (std::size_t e = 0; e < count; ++e) {
        if (pending_[e].isError) {
            view_.AddErrorEntry(pending_[e].error);
            refusals_.push_back(std::move(pending_[e].refusal));
        } else {
            view_.AddDuplicateNotice(pending_[e].notice);
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    shown_ = upTo;
    marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(std::min(settled, marks_.size())));
    first_ = row;
}

// Sets the binding, the counts and the entries back to where a row began.
void RowBatches::sendBack(const Mark& mark) {
    binding_.Forget(mark.bindingRows);
    discardedCuts_ += binding_.Cuts() - mark.cuts;
    counts_ = mark.counts;
    pending_.resize(mark.entries - shown_);
}

std::int32_t RowBatches::refused(const EUniError& refusal, std::int32_t lastRefusable) {
    // None of the rows not yet known to be written is; the refused row is among those up to
    // lastRefusable.
    marks_.push_back(now());
    auto madeRows = [&](std::int32_t last) {
        std::vector<std::int32_t> rows;
        for (std::int32_t r = first_; r <= last; ++r) {
            if (markOf(r + 1).bindingRows > markOf(r).bindingRows) rows.push_back(r);
        }
        return rows;
    };
    std::vector<std::int32_t> rows = madeRows(lastRefusable);
    if (rows.empty() && lastRefusable < current_) rows = madeRows(lastRefusable = current_);
    timed([&] { batched_->Drop(); });
    if (rows.empty()) throw refusal;
    // A refusal of a batch in flight may be of the batch in hand instead: its rows are only
    // suspected, and a single one is sent alone first.
    const bool alone = lastRefusable == current_ ? narrowing_.Refused(rows.size())
                                                 : (narrowing_.Suspect(rows.size()), false);
    if (alone) {
        if (!guarded_) throw refusal;
        const std::int32_t row = rows.front();
        const Mark before = markOf(row);
        const Mark after = markOf(row + 1);
        const RowName name = binding_.NameOf(before.bindingRows);
        // Its own texts were cut as a row-by-row run cuts them; those of the rows after it will be
        // cut again.
        binding_.Forget(before.bindingRows);
        discardedCuts_ += binding_.Cuts() - after.cuts;
        counts_ = after.counts;
        pending_.resize(after.entries - shown_);
        ++counts_.refused;
        pending_.push_back({true, {}, RefusalEntry(refusal, name), RefusalOf(refusal, name)});
        narrowed_.clear();
        // The rows before it in its batch made no rows of the table: they are settled.
        marks_.resize(static_cast<std::size_t>(row + 1 - first_));
        settle(row + 1);
        inHand_ = row + 1;
        return row + 1;
    }
    const Mark from = marks_.front();
    sendBack(from);
    narrowed_ = std::move(rows);
    marks_.clear();
    inHand_ = first_;
    return first_;
}

void RowBatches::narrowAfterSuccess() {
    const auto written = std::upper_bound(narrowed_.begin(), narrowed_.end(), current_);
    narrowing_.WentIn(static_cast<std::size_t>(written - narrowed_.begin()));
    narrowed_.erase(narrowed_.begin(), written);
}

}  // namespace korvalo
