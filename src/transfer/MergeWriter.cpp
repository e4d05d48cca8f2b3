#include "transfer/MergeWriter.h"

#include "base/Language.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/CodeComparison.h"
#include "transfer/CommitCheck.h"
#include "transfer/RefusedRow.h"
#include "transfer/RemovalGuard.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"
#include "transfer/TableCatalogue.h"

#include <algorithm>
#include <optional>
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
        if (!limit.empty()) throw ERemovalLimit(limit);

        ReportAmbiguous(comparison_, result.ambiguous, false, c_.summary, c_.notice);
        MergeCounts& counts = c_.summary.merge;
        counts.unchanged = result.unchanged.size();
        checkCommitOf(result);
        // Deletes first, then updates, then inserts: a unique key on the code never meets a code that
        // moved.
        if (c_.removeGone) {
            remove(result.removed);
        } else {
            counts.unchanged += result.removed.size();
        }
        for (const auto& changed : result.changed) update(changed);
        insert(result.added);
        commit();
    }

    void Abandon() noexcept override {
        if (committing_ && wroteAny() && !c_.target.Connection().Connected()) lookForCommit();
        // Nothing of the counts was kept.
        if (!committed_ && !(committing_ && !looked_)) c_.summary.merge = {};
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
        if (!wroteAny()) return TableChange::Unchanged;
        if (committed_) return TableChange::Changed;
        return committing_ && !looked_ ? TableChange::Unknown : TableChange::Unchanged;
    }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        const SentStatement commit{"COMMIT", "COMMIT"};
        if (TableChanged() == TableChange::Unknown) return UnknownTableState(table, commit, unlooked_);
        const std::string looked = looked_ ? LookedOnNewLink(commit) + " " : std::string();
        if (committed_) {
            return looked + Say(table + " tablosuna değişiklikler yazıldı.",
                                "The changes were written to the table " + table + ".");
        }
        return looked + UnchangedTableState(table);
    }

private:
    static constexpr std::size_t kBatchRows = 1000;

    bool wroteAny() const {
        const MergeCounts& m = c_.summary.merge;
        return m.added + m.removed + m.changed > 0;
    }

    // A refusal the run may log and go past; anything else ends the run.
    void refusedOrThrow(const EUniError& e, const RowName& row) {
        if (e.Kind() != Fault::Row || !c_.refused || !c_.refused(e, row)) throw;
    }
    RowName nameOf(std::size_t row) { return HeldRowName(c_.target, row, c_.codeColumn, c_.nameColumn); }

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
        auto name = [&](std::size_t r) { return RowName{removed[r].code, {}}; };
        for (std::size_t from = 0; from < removed.size(); from += kBatchRows) {
            narrowDown(from, std::min(removed.size(), from + kBatchRows), send, name, c_.summary.merge.removed);
        }
    }

    // Only the columns that differ; the row's other columns, and its ON UPDATE columns, keep theirs.
    // A column the run leaves out of the row gets what an insert would give it.
    void update(const CodeComparison::Changed& changed) {
        const TUniTable::StagedRow run = c_.target.StagedAt(changed.row);
        const std::vector<std::string>& columns = comparison_.ColumnNames();
        try {
            c_.target.Connection().Use([&](Client& client) {
                std::string sql = "UPDATE " + client.QuoteName(c_.target.TableName()) + " SET ";
                std::vector<Value> params;
                for (std::size_t i = 0; i < changed.columns.size(); ++i) {
                    const std::size_t c = changed.columns[i];
                    sql += (i ? ", " : "") + client.QuoteName(columns[c]);
                    if (std::binary_search(changed.defaulted.begin(), changed.defaulted.end(), c)) {
                        sql += " = DEFAULT";
                        continue;
                    }
                    sql += " = ?";
                    params.push_back(run.values[c]);
                }
                params.insert(params.end(), changed.key.begin(), changed.key.end());
                client.ExecuteBound(sql + " WHERE " + keyMatch(client), params);
            });
            ++c_.summary.merge.changed;
        } catch (const EUniError& e) {
            refusedOrThrow(e, nameOf(changed.row));
        }
    }

    // In batches, each narrowed down when the server refuses it.
    void insert(const std::vector<std::size_t>& added) {
        const std::vector<std::string>& columns = comparison_.ColumnNames();
        const std::string& table = c_.target.TableName();
        std::vector<std::vector<Value>> values;
        std::vector<std::vector<std::uint8_t>> present;
        std::vector<std::size_t> rows;  // of the binding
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
        auto name = [&](std::size_t i) { return nameOf(rows[i]); };
        auto flush = [&] {
            if (!values.empty()) narrowDown(0, values.size(), send, name, c_.summary.merge.added);
            values.clear();
            present.clear();
            rows.clear();
        };
        std::size_t bytes = 0;
        for (const std::size_t r : added) {
            TUniTable::StagedRow row = c_.target.StagedAt(r);
            // Each value also carries its type, indicator and length.
            for (const Value& v : row.values) bytes += c_.target.Connection().SentBytes(v) + 4;
            values.push_back(std::move(row.values));
            present.push_back(std::move(row.present));
            rows.push_back(r);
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
    // whether every row went in. `name` gives a row's code and name for its refusal.
    template <typename Send, typename Name>
    bool narrowDown(std::size_t from, std::size_t to, Send& send, Name& name, std::size_t& done,
                    bool knownRefused = false) {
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
                    refusedOrThrow(e, name(from));
                    return false;
                }
            }
        }
        const std::size_t middle = from + (to - from) / 2;
        const bool firstWhole = narrowDown(from, middle, send, name, done);
        narrowDown(middle, to, send, name, done, firstWhole);
        return false;
    }

    void execute(const std::string& sql) {
        c_.target.Connection().Use([&](Client& client) { client.Execute(sql); });
    }

    // A few of the rows the apply writes, read before its first write, so that a new link can tell
    // after a lost answer whether COMMIT was carried out (CommitCheck.h).
    void checkCommitOf(const CodeComparison::Result& result) {
        constexpr std::size_t kRowsOfEach = 4;
        std::vector<std::string> printed = comparison_.KeyColumns();
        for (std::size_t c = 0; c < comparison_.ColumnNames().size(); ++c) {
            if (comparison_.Written()[c]) printed.push_back(comparison_.ColumnNames()[c]);
        }
        check_.emplace(c_.target.TableName(), comparison_.KeyColumns(), std::move(printed), std::string(c_.codeColumn));
        if (c_.removeGone) {
            for (std::size_t r = 0; r < std::min(kRowsOfEach, result.removed.size()); ++r) check_->Row(result.removed[r].key);
        }
        for (std::size_t r = 0; r < std::min(kRowsOfEach, result.changed.size()); ++r) check_->Row(result.changed[r].key);
        // New rows are found by their code, which need not be indexed: only when nothing else is written.
        if (check_->Empty()) {
            for (std::size_t r = 0; r < std::min(kRowsOfEach, result.added.size()); ++r) {
                check_->NewCode(FromUtf8(comparison_.CodeOf(result.added[r])));
            }
        }
        c_.target.Connection().Use([&](Client& client) { check_->Before(client); });
    }

    // Until COMMIT's answer comes, whether the server carried it out is not known.
    void commit() {
        c_.target.Connection().Use([&](Client& client) { check_->After(client); });
        committing_ = true;
        try {
            execute("COMMIT");
        } catch (const EUniError& e) {
            // The server refused it: it was not carried out.
            if (e.Kind() != Fault::LinkLost) committing_ = false;
            throw;
        }
        committing_ = false;
        open_ = false;
        committed_ = true;
    }

    // On a new link, once the server has ended the transaction's session.
    void lookForCommit() noexcept {
        try {
            const TableChange found =
                c_.target.Connection().Aside([&](Client& client) { return check_->Find(client); });
            committed_ = found == TableChange::Changed;
            looked_ = true;
            open_ = false;
        } catch (const Exception& e) {
            unlooked_ = e.Message();
        } catch (...) {
            unlooked_ = "?";
        }
    }

    WriterContext c_;
    TableCatalogue catalogue_;
    CodeComparison comparison_{c_.target, c_.codeColumn};
    std::size_t byteLimit_ = 1024 * 1024;
    bool open_ = false;
    bool committed_ = false;
    std::optional<CommitCheck> check_;
    // COMMIT was sent and its answer has not come; a new link found out what became of it, else why not.
    bool committing_ = false;
    bool looked_ = false;
    std::string unlooked_;
};

}  // namespace

std::unique_ptr<TargetWriter> MakeMergeWriter(const WriterContext& context) {
    return std::make_unique<MergeWriter>(context);
}

}  // namespace korvalo
