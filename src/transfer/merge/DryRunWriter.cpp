/*
 * Serves a dry run. Each staged row is fed both to a code comparison and to a segmented
 * comparison, and nothing is written. Calls must come in order: Check reads the table's rights and
 * columns, and Begin hands that catalogue to the comparison before any Take. Finish turns the
 * segmented result into the summary's lists of added, removed, changed and unchanged codes. It
 * also reports ambiguous codes, names how the code column is indexed, and adds a removal-limit
 * note when removal of gone rows was asked for.
 */
#include "transfer/merge/DryRunWriter.h"

#include "base/Exception.h"
#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/merge/CodeComparison.h"
#include "transfer/merge/CodeKey.h"
#include "transfer/merge/RemovalGuard.h"
#include "transfer/RunSummary.h"
#include "transfer/TableCatalogue.h"
#include "transfer/merge/SegmentedComparison.h"

#include <algorithm>

namespace korvalo {

namespace {

// A merge that does not apply: writes nothing and takes no lock; at the end the run's rows are held
// against the table's rows by code.
class DryRunWriter final : public EndWriter {
public:
    explicit DryRunWriter(const WriterContext& context) : c_(context) {}

    bool Writes() const override { return false; }

    void Check() override {
        // The columns read here are kept for Begin, which prepares the comparison from this
        // catalogue.
        catalogue_ = TableCatalogue::Read(c_.target, TableCatalogue::kRights | TableCatalogue::kColumns);
        if (catalogue_.Holds("SELECT")) return;
        const std::string& table = c_.target.TableName();
        throw Exception(Say("MySQL kullanıcısının " + table + " tablosunda SELECT yetkisi yok (kuru çalıştırma tabloyu "
                                "okuyarak karşılaştırır).",
                            "The MySQL user lacks the SELECT privilege on the table " + table +
                                " (a dry run reads it to compare)."));
    }

    void Begin() override {
        c_.target.OpenEmpty();
        comparison_.Prepare(catalogue_);
    }

    void Take() override {
        // The row is staged once and shared by both comparisons. The row numbers in the result are
        // then turned back into codes through comparison_.
        const TUniTable::StagedRow row = c_.target.Stage();
        comparison_.Add(row);
        segments_.Add(row);
        ++written_;
    }

    void Finish() override {
        const CodeComparison::Result result = segments_.Compare();
        DryRunDiff& diff = c_.summary.diff;
        for (const std::size_t r : result.added) diff.added.push_back(comparison_.CodeOf(r));
        for (const auto& removed : result.removed) diff.removed.push_back(removed.code);
        for (const auto& changed : result.changed) diff.changed.push_back(comparison_.CodeOf(changed.row));
        for (const std::size_t r : result.unchanged) diff.unchanged.push_back(comparison_.CodeOf(r));
        ReportAmbiguous(comparison_, result.ambiguous, true, c_.summary, c_.notice);
        c_.summary.codeKey = std::string(CodeKeyName(CodeKeyOf(c_.target, c_.codeColumn)));
        // Only when removal is asked for, the count of removed codes is weighed against the
        // table's row count.
        if (c_.removeGone) {
            c_.summary.limitNote = RemovalLimitMessage(c_, result.removed.size(), result.tableRows);
        }
    }

    void Abandon() noexcept override {}

    std::size_t Written() const override { return written_; }
    // No write is ever made, so a lost commit never needs checking.
    TableChange TableChanged() const override { return TableChange::Unchanged; }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        return Say("Kuru çalıştırma: hiçbir şey yazılmadı; " + table + " tablosuna dokunulmadı.",
                   "Dry run: nothing was written; the table " + table + " was not touched.");
    }

private:
    WriterContext c_;
    TableCatalogue catalogue_;
    // These members must stay declared after c_ and in this order, because each initializer reads
    // the members above it.
    CodeComparison comparison_{c_.target, c_.codeColumn};
    SegmentedComparison segments_{c_, comparison_};
    std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<TargetWriter> MakeDryRunWriter(const WriterContext& context) {
    return std::make_unique<DryRunWriter>(context);
}

}  // namespace korvalo
