#include "transfer/MergeWriter.h"

#include "base/Language.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/CodeComparison.h"
#include "transfer/MergePlan.h"
#include "transfer/RemovalGuard.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"

#include <algorithm>
#include <span>

namespace korvalo {

namespace {

// Changes the table's rows in place, so that ids, the columns the transfer does not write,
// triggers and the foreign keys of other tables stay as they are. Readers see the old rows until
// the commit; a failure or a stop rolls everything back.
class MergeWriter final : public TargetWriter {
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

    void Add() override { comparison_.Add(c_.target.Stage()); }
    // Nothing is written before the end: each row goes through at once, so that the panes'
    // entries come as the rows do.
    bool Full() const override { return true; }
    void Flush() override {}
    void Drop() override {}

    void Finish() override {
        // The comparison reads the rows the transaction then changes.
        execute("START TRANSACTION");
        open_ = true;
        const CodeComparison::Result result = comparison_.Compare();
        const std::string limit = RemovalLimitMessage(c_, result.removed.size(), result.tableRows);
        if (c_.confirmPlan && !c_.confirmPlan(MergePlan(c_, comparison_, result, limit)) && limit.empty()) {
            throw EPlanDeclined("The plan was declined");
        }
        if (!limit.empty()) throw ERemovalLimit(limit);

        MergeCounts& counts = c_.summary.merge;
        counts.unchanged = result.unchanged.size();
        // Deletes first, then updates, then inserts: a unique key on the code never meets a code that
        // moved.
        if (c_.removeGone) {
            remove(result.removed);
        } else {
            counts.unchanged += result.removed.size();
        }
        for (const auto& changed : result.changed) update(changed);
        insert(result.added);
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
    static constexpr std::size_t kBatchRows = 1000;

    // A refusal the run may log and go past; anything else ends the run.
    void refusedOrThrow(const EUniError& e) {
        if (e.Kind() != Fault::Row || !c_.refused || !c_.refused(e)) throw;
    }

    // "`a` = ? AND `b` = ?" for the primary key.
    std::string keyMatch(Client& client) const {
        std::string sql;
        for (const std::string& k : comparison_.KeyColumns()) sql += (sql.empty() ? "" : " AND ") + client.QuoteName(k) + " = ?";
        return sql;
    }

    // By an explicit list of keys, never by a search that would lock every row it passes.
    void remove(const std::vector<CodeComparison::Removed>& removed) {
        const std::vector<std::string>& key = comparison_.KeyColumns();
        auto send = [&](Client& client, std::size_t from, std::size_t to) {
            const std::string table = client.QuoteName(c_.target.TableName());
            if (to - from == 1) {
                client.ExecuteBound("DELETE FROM " + table + " WHERE " + keyMatch(client), removed[from].key);
                return;
            }
            std::string tuple = "(";
            for (std::size_t k = 0; k < key.size(); ++k) tuple += (k ? ", " : "") + client.QuoteName(key[k]);
            tuple += ")";
            std::string marks = "(";
            for (std::size_t k = 0; k < key.size(); ++k) marks += k ? ", ?" : "?";
            marks += ")";
            std::string sql = "DELETE FROM " + table + " WHERE " + tuple + " IN (";
            std::vector<Value> params;
            for (std::size_t r = from; r < to; ++r) {
                sql += (r > from ? ", " : "") + marks;
                params.insert(params.end(), removed[r].key.begin(), removed[r].key.end());
            }
            client.ExecuteBound(sql + ")", params);
        };
        for (std::size_t from = 0; from < removed.size(); from += kBatchRows) {
            narrowDown(from, std::min(removed.size(), from + kBatchRows), send, c_.summary.merge.removed);
        }
    }

    // Only the columns that differ; the row's other columns, and its ON UPDATE columns, keep theirs.
    void update(const CodeComparison::Changed& changed) {
        const TUniTable::StagedRow run = c_.target.StagedAt(changed.row);
        const std::vector<std::string>& columns = comparison_.ColumnNames();
        try {
            c_.target.Connection().Use([&](Client& client) {
                std::string sql = "UPDATE " + client.QuoteName(c_.target.TableName()) + " SET ";
                std::vector<Value> params;
                for (std::size_t i = 0; i < changed.columns.size(); ++i) {
                    const std::size_t c = changed.columns[i];
                    sql += (i ? ", " : "") + client.QuoteName(columns[c]) + " = ?";
                    params.push_back(run.present[c] ? run.values[c] : Value{});
                }
                params.insert(params.end(), changed.key.begin(), changed.key.end());
                client.ExecuteBound(sql + " WHERE " + keyMatch(client), params);
            });
            ++c_.summary.merge.changed;
        } catch (const EUniError& e) {
            refusedOrThrow(e);
        }
    }

    // In batches, each narrowed down when the server refuses it.
    void insert(const std::vector<std::size_t>& added) {
        const std::vector<std::string>& columns = comparison_.ColumnNames();
        const std::string& table = c_.target.TableName();
        std::vector<std::vector<Value>> values;
        std::vector<std::vector<std::uint8_t>> present;
        auto send = [&](Client& client, std::size_t from, std::size_t to) {
            if (to - from > 1) {
                client.InsertBatch(table, columns, std::span(values).subspan(from, to - from),
                                   std::span(present).subspan(from, to - from));
                return;
            }
            // A row on its own names only its columns, as a row-by-row run does.
            std::vector<std::string> named;
            std::vector<Value> given;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (!present[from][c]) continue;
                named.push_back(columns[c]);
                given.push_back(values[from][c]);
            }
            client.Insert(table, named, given);
        };
        auto flush = [&] {
            if (!values.empty()) narrowDown(0, values.size(), send, c_.summary.merge.added);
            values.clear();
            present.clear();
        };
        std::size_t bytes = 0;
        for (const std::size_t r : added) {
            TUniTable::StagedRow row = c_.target.StagedAt(r);
            // Each value also carries its type, indicator and length.
            for (const Value& v : row.values) bytes += c_.target.Connection().SentBytes(v) + 4;
            values.push_back(std::move(row.values));
            present.push_back(std::move(row.present));
            if (values.size() >= kBatchRows || bytes >= byteLimit_) {
                flush();
                bytes = 0;
            }
        }
        flush();
    }

    // Sends rows from..to as one statement in a savepoint. A statement the server refuses is undone
    // to the savepoint and its halves go in turn, a refused half halved again, down to a row refused
    // on its own. So exactly the rows a row-by-row apply refuses are refused, logged in the same
    // order, at a few round trips a refusal. `done` counts the rows that went in. A second half is
    // known to be refused when the first went in whole: it is halved without being sent. Returns
    // whether every row went in.
    template <typename Send>
    bool narrowDown(std::size_t from, std::size_t to, Send& send, std::size_t& done, bool knownRefused = false) {
        if (!knownRefused || to - from == 1) {
            try {
                c_.target.Connection().Use([&](Client& client) {
                    client.Execute("SAVEPOINT korvalo_batch");
                    try {
                        send(client, from, to);
                    } catch (const EUniError& e) {
                        if (e.Kind() == Fault::Row) client.Execute("ROLLBACK TO SAVEPOINT korvalo_batch");
                        throw;
                    }
                });
                done += to - from;
                return true;
            } catch (const EUniError& e) {
                if (e.Kind() != Fault::Row) throw;
                if (to - from == 1) {
                    refusedOrThrow(e);
                    return false;
                }
            }
        }
        const std::size_t middle = from + (to - from) / 2;
        const bool firstWhole = narrowDown(from, middle, send, done);
        narrowDown(middle, to, send, done, firstWhole);
        return false;
    }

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
