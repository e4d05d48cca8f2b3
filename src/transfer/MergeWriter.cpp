#include "transfer/MergeWriter.h"

#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/CodeComparison.h"
#include "transfer/MergeApply.h"
#include "transfer/RemovalGuard.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"

#include <span>

namespace korvalo {

namespace {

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
        // DELETE only when removals are on.
        RequireRights(c_.target, std::span(kRights).first(c_.removeGone ? 4 : 3));

        const std::string& table = c_.target.TableName();
        TUniConnection& connection = c_.target.Connection();
        // A refused row must leave no trace, and a failure must undo the whole apply.
        RequireTransactions(connection, table, "merge");
        const auto key = connection.Use([&](Client& client) { return client.Keys(table).primaryKey; });
        if (key.empty()) {
            throw Exception(Say(table + " tablosunun birincil anahtarı (primary key) yok; birleştirme satırları onunla "
                                    "bulur. Aktarım başlamadı; tabloya dokunulmadı. Bu tablo için [transfer] mode = "
                                    "atomic ya da rows kullanın.",
                                "The table " + table + " has no primary key, which a merge finds rows by. The "
                                    "transfer did not start; the table was not touched. Use [transfer] mode = atomic "
                                    "or rows for this table."));
        }
        if (!c_.removeGone) return;
        // Deleting a removed code would delete or orphan rows of another table, such as order lines.
        const Value name[] = {AnsiString(table)};
        for (const auto& row : QueryRows(connection,
                                         "SELECT CONSTRAINT_NAME, TABLE_NAME, DELETE_RULE FROM "
                                         "information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                                         "UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME = ? AND "
                                         "DELETE_RULE IN ('CASCADE', 'SET NULL') ORDER BY CONSTRAINT_NAME",
                                         name)) {
            throw Exception(Say("'" + row[1] + "' tablosunun yabancı anahtarı '" + row[0] + "' " + table +
                                    " tablosundan silinen satırlarda ON DELETE " + row[2] +
                                    " ile kendi satırlarını da değiştirir. Birleştirme kaynakta artık olmayan kodları "
                                    "silerdi. Aktarım başlamadı; tabloya dokunulmadı. [transfer] merge_removed = keep "
                                    "ile silme kapatılabilir.",
                                "The foreign key '" + row[0] + "' of the table '" + row[1] + "' is ON DELETE " +
                                    row[2] + " onto " + table + ": deleting the codes gone from the source would " +
                                    (row[2] == "CASCADE" ? "delete" : "orphan") + " its rows. The transfer did not "
                                    "start; the table was not touched. Set [transfer] merge_removed = keep to merge "
                                    "without removals."));
        }
    }

    void Begin() override {
        c_.target.OpenEmpty();
        comparison_.Prepare();
        byteLimit_ = BatchByteLimit(c_.target.Connection());
    }

    void Take() override { comparison_.Add(c_.target.Stage()); }

    void Finish() override {
        // Read without locks: the shop goes on working meanwhile. The apply makes sure of the rows
        // it changes.
        CodeComparison::Result result = comparison_.Compare();
        const std::string limit = RemovalLimitMessage(c_, result.removed.size(), result.tableRows);
        if (!limit.empty()) throw ERemovalLimit(limit);

        // The apply's reads then see what the shop committed a moment before, and its locks hold
        // no gaps; they last from its first read to the commit.
        execute("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
        execute("START TRANSACTION");
        open_ = true;
        MergeApply apply(c_, comparison_, std::move(result), byteLimit_);
        apply.Apply();
        c_.summary.merge = apply.Counts();
        execute("COMMIT");
        open_ = false;
        committed_ = true;
    }

    void Abandon() noexcept override {
        // Nothing of the counts was kept.
        if (!committed_) c_.summary.merge = {};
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
    bool TableChanged() const override {
        const MergeCounts& m = c_.summary.merge;
        return committed_ && m.added + m.removed + m.changed > 0;
    }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        if (committed_) {
            return Say(table + " tablosuna değişiklikler yazıldı.", "The changes were written to the table " + table + ".");
        }
        return UnchangedTableState(table);
    }

private:
    void execute(const std::string& sql) {
        c_.target.Connection().Use([&](Client& client) { client.Execute(sql); });
    }

    WriterContext c_;
    CodeComparison comparison_{c_.target, c_.codeColumn};
    std::size_t byteLimit_ = 1024 * 1024;
    bool open_ = false;
    bool committed_ = false;
};

}  // namespace

std::unique_ptr<TargetWriter> MakeMergeWriter(const WriterContext& context) {
    return std::make_unique<MergeWriter>(context);
}

}  // namespace korvalo
