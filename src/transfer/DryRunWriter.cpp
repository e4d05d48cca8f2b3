/*
 * Provides the dry-run writer behind the EndWriter interface. Check asks the server for the user's
 * privileges on the table and requires SELECT. Begin opens the target empty and prepares a code
 * comparison, Take feeds each staged row to it, and Finish compares them and fills the summary's
 * diff by code. Nothing is written, so TableChanged returns false and Abandon has nothing to undo.
 */
#include "transfer/DryRunWriter.h"

#include "base/Exception.h"
#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/CodeComparison.h"
#include "transfer/RemovalGuard.h"
#include "transfer/RunSummary.h"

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
        const std::vector<std::string> held =
            c_.target.Connection().Use([&](Client& client) { return client.Privileges(c_.target.TableName()); });
        // ALL PRIVILEGES covers SELECT, so either entry is enough; other privileges alone do not
        // let the comparison read the table.
        const bool may = std::any_of(held.begin(), held.end(),
                                     [](const std::string& p) { return p == "SELECT" || p == "ALL PRIVILEGES"; });
        if (may) return;
        const std::string& table = c_.target.TableName();
        throw Exception(Say("MySQL kullanıcısının " + table + " tablosunda SELECT yetkisi yok (kuru çalıştırma tabloyu "
                                "okuyarak karşılaştırır).",
                            "The MySQL user lacks the SELECT privilege on the table " + table +
                                " (a dry run reads it to compare)."));
    }

    void Begin() override {
        c_.target.OpenEmpty();
        comparison_.Prepare();
    }

    void Take() override {
        // written_ counts every row taken, so Written reports the rows the run would have sent,
        // though none reach the table.
        comparison_.Add(c_.target.Stage());
        ++written_;
    }

    void Finish() override {
        const CodeComparison::Result result = comparison_.Compare();
        DryRunDiff& diff = c_.summary.diff;
        for (const std::size_t r : result.added) diff.added.push_back(comparison_.CodeOf(r));
        for (const auto& removed : result.removed) diff.removed.push_back(removed.code);
        for (const auto& changed : result.changed) diff.changed.push_back(comparison_.CodeOf(changed.row));
        for (const std::size_t r : result.unchanged) diff.unchanged.push_back(comparison_.CodeOf(r));
        // The removal limit's message is worked out only when removals are on, and it is kept as a
        // note for the summary rather than thrown.
        if (c_.removeGone) {
            c_.summary.limitNote = RemovalLimitMessage(c_, result.removed.size(), result.tableRows);
        }
    }

    void Abandon() noexcept override {}

    std::size_t Written() const override { return written_; }
    bool TableChanged() const override { return false; }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        return Say("Kuru çalıştırma: hiçbir şey yazılmadı; " + table + " tablosuna dokunulmadı.",
                   "Dry run: nothing was written; the table " + table + " was not touched.");
    }

private:
    WriterContext c_;
    // It is initialised from c_, so it must stay declared after c_, because members are built in
    // declaration order.
    CodeComparison comparison_{c_.target, c_.codeColumn};
    std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<TargetWriter> MakeDryRunWriter(const WriterContext& context) {
    return std::make_unique<DryRunWriter>(context);
}

}  // namespace korvalo
