#include "transfer/MergeWriter.h"

#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/merge/CodeComparison.h"
#include "transfer/merge/CodeKey.h"
#include "transfer/merge/CommitCheck.h"
#include "transfer/DecisiveStatement.h"
#include "transfer/merge/MergeApply.h"
#include "transfer/merge/MergePlan.h"
#include "transfer/merge/RemovalGuard.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"
#include "transfer/TableCatalogue.h"
#include "transfer/merge/SegmentedComparison.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <thread>

namespace korvalo {

namespace {

constexpr int kDeadlock = 1213;

// Changes the table's rows in place, so that ids, the columns the transfer does not write,
// triggers and the foreign keys of other tables stay as they are. Readers see the old rows until
// the commit; a failure or a stop rolls everything back.
class MergeWriter final : public EndWriter {
public:
    explicit MergeWriter(const WriterContext& context) : c_(context) {}

    void Check() override {
        static constexpr Right kRights[] = {
            {"SELECT", "tabloyu okuyup karşılaştırmak için", "to read and compare it"},
            {"INSERT", "yeni kodları eklemek için", "to add new codes"},
            {"UPDATE", "değişen sütunları yazmak için", "to write the columns that changed"},
            {"DELETE", "kaynakta artık olmayan kodları silmek için", "to delete codes gone from the source"},
        };
        using C = TableCatalogue;
        catalogue_ = C::Read(c_.target, C::kRights | C::kEngine | C::kColumns | C::kForeignKeys);
        // DELETE only when removals are on.
        RequireRights(catalogue_, std::span(kRights).first(c_.removeGone ? 4 : 3));

        const std::string& table = catalogue_.Table();
        // A refused row must leave no trace, and a failure must undo the whole apply.
        RequireTransactions(catalogue_, "merge");
        if (catalogue_.PrimaryKey().empty()) {
            throw Exception(Say(table + " tablosunun birincil anahtarı (primary key) yok; birleştirme satırları onunla "
                                    "bulur. Aktarım başlamadı; tabloya dokunulmadı. Bu tablo için [transfer] mode = "
                                    "atomic ya da rows kullanın.",
                                "The table " + table + " has no primary key, which a merge finds rows by. The "
                                    "transfer did not start; the table was not touched. Use [transfer] mode = atomic "
                                    "or rows for this table."));
        }
        if (!c_.removeGone) return;
        // Deleting a removed code would delete or orphan rows of another table, such as order lines.
        for (const ReferencingKey& key : catalogue_.ReferencedBy()) {
            if (key.deleteRule != "CASCADE" && key.deleteRule != "SET NULL") continue;
            throw Exception(Say("'" + key.table + "' tablosunun yabancı anahtarı '" + key.name + "' " + table +
                                    " tablosundan silinen satırlarda ON DELETE " + key.deleteRule +
                                    " ile kendi satırlarını da değiştirir. Birleştirme kaynakta artık olmayan kodları "
                                    "silerdi. Aktarım başlamadı; tabloya dokunulmadı. [transfer] merge_removed = keep "
                                    "ile silme kapatılabilir.",
                                "The foreign key '" + key.name + "' of the table '" + key.table + "' is ON DELETE " +
                                    key.deleteRule + " onto " + table + ": deleting the codes gone from the source would " +
                                    (key.deleteRule == "CASCADE" ? "delete" : "orphan") + " its rows. The transfer did not "
                                    "start; the table was not touched. Set [transfer] merge_removed = keep to merge "
                                    "without removals."));
        }
    }

    void Begin() override {
        c_.target.OpenEmpty();
        comparison_.Prepare(catalogue_);
        byteLimit_ = BatchByteLimit(c_.target.Connection());
    }

    void Take() override {
        const TUniTable::StagedRow row = c_.target.Stage();
        comparison_.Add(row);
        segments_.Add(row);
    }

    void Finish() override {
        // Read without locks: the shop goes on working meanwhile. The apply makes sure of the rows
        // it changes.
        CodeComparison::Result result = segments_.Compare();
        const std::string limit = RemovalLimitMessage(c_, result.removed.size(), result.tableRows);
        c_.summary.codeKey = std::string(CodeKeyName(CodeKeyOf(c_.target, c_.codeColumn)));
        // The list the view is shown is the list the apply runs.
        const MergePlan plan(c_, comparison_, std::move(result), limit);
        const bool confirmed = !c_.confirmPlan || c_.confirmPlan(plan);
        if (!limit.empty()) throw ERemovalLimit(limit);
        // The plan is to be shown before anything is written: nothing is.
        if (!confirmed) return;
        ReportAmbiguous(comparison_, plan.Ambiguous(), false, c_.summary, c_.notice);

        apply(plan.Operations());
        commit();
    }

    void Abandon() noexcept override {
        if (commit_.Unanswered() && wroteAny() && !c_.target.Connection().Connected()) lookForCommit();
        // Nothing of the counts was kept.
        if (commit_.Outcome() == TableChange::Unchanged) c_.summary.merge = {};
        if (!open_) return;
        open_ = false;
        // A lost link rolled the transaction back on the server already.
        if (!c_.target.Connection().Connected()) return;
        try {
            execute("ROLLBACK");
        } catch (...) {
        }
    }

    std::size_t Written() const override { return c_.summary.merge.added + c_.summary.merge.changed; }
    TableChange TableChanged() const override {
        return wroteAny() ? commit_.Outcome() : TableChange::Unchanged;
    }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        // A merge with nothing to write leaves the table as it was, whatever became of its COMMIT.
        if (!wroteAny() && commit_.Outcome() == TableChange::Unknown) return UnchangedTableState(table);
        return commit_.State(table, Say(table + " tablosuna değişiklikler yazıldı.",
                                        "The changes were written to the table " + table + "."));
    }

private:
    bool wroteAny() const {
        const MergeCounts& m = c_.summary.merge;
        return m.added + m.removed + m.changed > 0;
    }

    // InnoDB ends a deadlock by rolling the victim's whole transaction back; the advice is to run
    // it again. Nothing of it was written then, and the apply has reported nothing yet.
    void apply(const MergeOperations& operations) {
        constexpr int kTries = 4;
        for (int attempt = 1;; ++attempt) {
            // The apply's reads then see what the shop committed a moment before, and its locks
            // hold no gaps; they last from its first read to the commit.
            execute("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
            execute("START TRANSACTION");
            open_ = true;
            MergeApply apply(c_, comparison_, operations, byteLimit_);
            try {
                checkCommitOf(operations);
                apply.Apply();
            } catch (const EUniError& e) {
                if (e.ErrorCode() != kDeadlock || attempt == kTries) throw;
                execute("ROLLBACK");
                open_ = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
                continue;
            }
            c_.summary.merge = apply.Counts();
            return;
        }
    }

    void execute(const std::string& sql) {
        c_.target.Connection().Use([&](Client& client) { client.Execute(sql); });
    }

    // A few of the rows the apply writes, read inside the transaction before its first write, so
    // that a new link can tell after a lost answer whether COMMIT was carried out (CommitCheck.h).
    void checkCommitOf(const MergeOperations& operations) {
        constexpr std::size_t kRowsOfEach = 4;
        std::vector<std::string> printed = comparison_.KeyColumns();
        for (std::size_t c = 0; c < comparison_.ColumnNames().size(); ++c) {
            if (comparison_.Written()[c]) printed.push_back(comparison_.ColumnNames()[c]);
        }
        check_.emplace(c_.target.TableName(), comparison_.KeyColumns(), std::move(printed), std::string(c_.codeColumn));
        for (std::size_t r = 0; r < std::min(kRowsOfEach, operations.deletes.size()); ++r) {
            check_->Row(operations.deletes[r].key);
        }
        for (std::size_t r = 0; r < std::min(kRowsOfEach, operations.updates.size()); ++r) {
            check_->Row(operations.updates[r].key);
        }
        // New rows are found by their code, which need not be indexed: only when no changed row can
        // show that the merge was written (a removed row that is gone cannot: the shop deletes too).
        if (operations.updates.empty()) {
            for (std::size_t r = 0; r < std::min(kRowsOfEach, operations.inserts.size()); ++r) {
                check_->NewCode(FromUtf8(comparison_.CodeOf(operations.inserts[r])));
            }
        }
        c_.target.Connection().Use([&](Client& client) { check_->Before(client); });
    }

    // Until COMMIT's answer comes, whether the server carried it out is not known.
    void commit() {
        c_.target.Connection().Use([&](Client& client) { check_->After(client); });
        commit_.Sending();
        try {
            execute("COMMIT");
        } catch (const EUniError& e) {
            // The server refused it: it was not carried out.
            if (e.Kind() != Fault::LinkLost) commit_.Refused();
            throw;
        }
        commit_.Answered();
        open_ = false;
    }

    // On a new link, once the server has ended the transaction's session.
    void lookForCommit() noexcept {
        try {
            const TableChange found =
                c_.target.Connection().Aside([&](Client& client) { return check_->Find(client); });
            commit_.Found(found == TableChange::Changed);
            open_ = false;
        } catch (const Exception& e) {
            commit_.NotFound(e.Message());
        } catch (...) {
            commit_.NotFound("?");
        }
    }

    WriterContext c_;
    TableCatalogue catalogue_;
    CodeComparison comparison_{c_.target, c_.codeColumn, c_.nameColumn};
    SegmentedComparison segments_{c_, comparison_};
    std::size_t byteLimit_ = 1024 * 1024;
    bool open_ = false;
    std::optional<CommitCheck> check_;
    DecisiveStatement commit_{{"COMMIT", "COMMIT"}};
};

}  // namespace

std::unique_ptr<TargetWriter> MakeMergeWriter(const WriterContext& context) {
    return std::make_unique<MergeWriter>(context);
}

}  // namespace korvalo
