#include "base/Language.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/DryRunWriter.h"
#include "transfer/MergeWriter.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"
#include "transfer/TargetWriter.h"

#include <algorithm>
#include <future>
#include <utility>

namespace korvalo {

namespace {

struct Right {
    const char* privilege;
    const char* turkishUse;
    const char* englishUse;
};

// Refuses before anything changes when the MySQL user lacks a right the method needs.
void requireRights(TUniTable& target, std::initializer_list<Right> rights) {
    const std::vector<std::string> held =
        target.Connection().Use([&](Client& client) { return client.Privileges(target.TableName()); });
    const bool all = std::find(held.begin(), held.end(), "ALL PRIVILEGES") != held.end();
    for (const Right& right : rights) {
        if (all || std::find(held.begin(), held.end(), right.privilege) != held.end()) continue;
        const std::string& table = target.TableName();
        throw Exception(Say("MySQL kullanıcısının " + table + " tablosunda " + right.privilege + " yetkisi yok (" +
                                right.turkishUse + " gerekir). Aktarım başlamadı; tabloya dokunulmadı.",
                            "The MySQL user lacks the " + std::string(right.privilege) + " privilege on the table " +
                                table + " (needed " + right.englishUse +
                                "). The transfer did not start; the table was not touched."));
    }
}

std::string unchangedState(const std::string& table) {
    return Say(table + " tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.",
               "The table " + table + " was left as it was; none of its rows changed.");
}

// Empties the table, then writes every row as it comes, each committed at once.
class RowsWriter final : public TargetWriter {
public:
    explicit RowsWriter(const WriterContext& context) : c_(context) {}

    void Check() override {
        requireRights(c_.target, {{"DROP", "tabloyu boşaltmak için", "to empty it"},
                                  {"INSERT", "satır yazmak için", "to write rows"},
                                  {"SELECT", "yazılanı okumak için", "to read back what was written"}});
    }

    void Begin() override {
        c_.clearer.Close();
        c_.clearer.SetSQL(std::string(c_.clearingStatement));
        c_.clearer.Execute();
        emptied_ = true;
        c_.target.Close();
        c_.target.Open();
    }

    void Add() override {
        c_.target.Post();
        ++written_;
    }
    bool Full() const override { return true; }
    void Flush() override {}
    void Drop() override {}
    void Finish() override {}
    void Abandon() noexcept override {}

    std::size_t Written() const override { return written_; }
    bool TableChanged() const override { return emptied_; }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        if (!emptied_) return unchangedState(table);
        return Say(table + " tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan " + std::to_string(written_) +
                       " satırı tutuyor.",
                   "The table " + table + " was emptied and now holds only the " + std::to_string(written_) +
                       " rows written before the failure.");
    }

private:
    WriterContext c_;
    bool emptied_ = false;
    std::size_t written_ = 0;
};

// Builds the new rows in a table of its own beside the target, in batches inside one
// transaction, and swaps it in with one RENAME at the end. Readers see the old rows until then.
class AtomicWriter final : public TargetWriter {
public:
    explicit AtomicWriter(const WriterContext& context) : c_(context) {}

    void Check() override {
        requireRights(c_.target, {{"CREATE", "yeni satırları yanında kurmak için", "to build the new rows beside it"},
                                  {"DROP", "eski satırları kaldırmak için", "to remove the old rows"},
                                  {"ALTER", "yeni tabloyu yerine koymak için", "to put the new table in place"},
                                  {"INSERT", "satır yazmak için", "to write rows"},
                                  {"SELECT", "tabloyu okumak için", "to read it"}});
        const std::string& table = c_.target.TableName();
        TUniConnection& connection = c_.target.Connection();
        const Value name[] = {AnsiString(table)};
        // What a swap would leave behind on the old table, and so lose.
        for (const auto& row : QueryRows(connection,
                                         "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                                         "EVENT_OBJECT_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE = ?",
                                         name)) {
            refuse(Say("tetikleyici (trigger) '" + row[0] + "'", "the trigger '" + row[0] + "'"));
        }
        for (const auto& row : QueryRows(connection,
                                         "SELECT CONSTRAINT_NAME, TABLE_NAME FROM "
                                         "information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                                         "UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME = ?",
                                         name)) {
            refuse(Say("'" + row[1] + "' tablosunun bu tabloyu gösteren yabancı anahtarı '" + row[0] + "'",
                       "the foreign key '" + row[0] + "' of the table '" + row[1] + "', which points at it"));
        }
        for (const auto& row : QueryRows(connection,
                                         "SELECT CONSTRAINT_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS "
                                         "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                         name)) {
            refuse(Say("kendi yabancı anahtarı '" + row[0] + "'", "its own foreign key '" + row[0] + "'"));
        }
        for (const auto& row : QueryRows(connection,
                                         "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE "
                                         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND TABLE_TYPE <> 'BASE TABLE'",
                                         name)) {
            refuse(Say("tablo türü '" + row[0] + "'", "its table type '" + row[0] + "'"));
        }
    }

    void Begin() override {
        TUniConnection& connection = c_.target.Connection();
        const std::string& table = c_.target.TableName();
        // This run holds the table's lock, so any table of ours beside it is a dead run's.
        const Value patterns[] = {AnsiString("korvalo\\_new\\_" + escapeLike(table) + "\\_%"),
                                  AnsiString("korvalo\\_old\\_" + escapeLike(table) + "\\_%")};
        for (const auto& row : QueryRows(connection,
                                         "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                         "TABLE_SCHEMA = DATABASE() AND (TABLE_NAME LIKE ? OR TABLE_NAME LIKE ?)",
                                         patterns)) {
            execute("DROP TABLE IF EXISTS " + quote(row[0]));
        }
        const std::string id = QueryRows(connection, "SELECT CONNECTION_ID()", {}).at(0).at(0);
        const std::string stamp = UtcNow().substr(0, 19);
        std::string digits;
        for (const char ch : stamp) {
            if (ch >= '0' && ch <= '9') digits += ch;
        }
        aside_ = "korvalo_new_" + table + "_" + digits + "_" + id;
        old_ = "korvalo_old_" + table + "_" + digits + "_" + id;
        execute("CREATE TABLE " + quote(aside_) + " LIKE " + quote(table));
        created_ = true;
        execute("START TRANSACTION");
        c_.target.OpenEmpty();
        columns_ = c_.target.ColumnNames();
        // Bulk inserts reserve auto-increment values in growing blocks and leave gaps between
        // batches; numbering the rows here gives the ids a row-by-row run into the emptied table
        // gives.
        for (std::size_t col = 0; col < c_.target.TableColumns().size(); ++col) {
            if (c_.target.TableColumns()[col].autoIncrement) autoIncrement_ = static_cast<int>(col);
        }
        const auto numbering =
            QueryRows(connection, "SELECT @@session.auto_increment_offset, @@session.auto_increment_increment", {});
        nextId_ = std::stoll(numbering.at(0).at(0));
        idStep_ = std::max<long long>(std::stoll(numbering.at(0).at(1)), 1);
        // A batch must fit in one packet; array binding sends every value once.
        const std::size_t packet = connection.Use([](Client& client) { return client.MaxStatementBytes(); });
        byteLimit_ = std::clamp<std::size_t>(packet / 2, 64 * 1024, 8 * 1024 * 1024);
    }

    void Add() override {
        TUniTable::StagedRow row = c_.target.Stage();
        if (values_.empty()) batchFirstId_ = nextId_;
        if (autoIncrement_ >= 0 && !row.present[autoIncrement_]) {
            row.values[autoIncrement_] = static_cast<std::int64_t>(nextId_);
            row.present[autoIncrement_] = 1;
            nextId_ += idStep_;
        }
        for (const Value& v : row.values) heldBytes_ += sizeOf(v);
        values_.push_back(std::move(row.values));
        present_.push_back(std::move(row.present));
    }

    bool Full() const override { return values_.size() >= kBatchRows || heldBytes_ >= byteLimit_; }

    // The held rows go to the server on a thread of their own while the run makes the next batch;
    // the connection is used by one thread at a time, since the run touches the server only
    // through this writer, and the writer waits for a batch before anything else goes out.
    void Flush() override {
        Sync();
        if (values_.empty()) return;
        sendingValues_.swap(values_);
        sendingPresent_.swap(present_);
        sendingFirstId_ = batchFirstId_;
        clearHeld();
        Client& client = c_.target.Connection().OpenClient();
        inFlight_ = std::async(std::launch::async, [this, &client] { send(client); });
    }

    void Sync() override {
        if (!inFlight_.valid()) return;
        try {
            // Through the connection, so that a lost link closes it here, on the run's thread.
            c_.target.Connection().Use([&](Client&) { inFlight_.get(); });
        } catch (const EUniError& e) {
            if (e.Kind() != Fault::Row) throw;
            // The operator knows the table by its own name, not by the one it is built under.
            std::string message = e.Message();
            for (std::size_t at = message.find(aside_); at != std::string::npos; at = message.find(aside_, at)) {
                message.replace(at, aside_.size(), c_.target.TableName());
            }
            throw EUniError(std::move(message), e.ErrorCode(), e.Kind());
        }
        written_ += sendingValues_.size();
        sendingValues_.clear();
        sendingPresent_.clear();
    }

    bool InFlight() const override { return inFlight_.valid(); }

    void Drop() override {
        if (!sendingValues_.empty()) {
            nextId_ = sendingFirstId_;
        } else if (!values_.empty()) {
            nextId_ = batchFirstId_;
        }
        sendingValues_.clear();
        sendingPresent_.clear();
        clearHeld();
    }

    void Finish() override {
        Flush();
        Sync();
        execute("COMMIT");
        const std::string& table = c_.target.TableName();
        // One statement: the table is never without its name, and readers wait for the swap
        // instead of finding no table.
        execute("RENAME TABLE " + quote(table) + " TO " + quote(old_) + ", " + quote(aside_) + " TO " + quote(table));
        swapped_ = true;
        try {
            execute("DROP TABLE " + quote(old_));
        } catch (const Exception&) {
            // The next run of this table removes it.
        }
    }

    void Abandon() noexcept override {
        if (inFlight_.valid()) inFlight_.wait();
        inFlight_ = {};
        Drop();
        if (!created_ || swapped_) return;
        // Without its link the aside table cannot be dropped now; the next run removes it.
        TUniConnection& connection = c_.target.Connection();
        if (!connection.Connected()) return;
        try {
            execute("ROLLBACK");
            execute("DROP TABLE IF EXISTS " + quote(aside_));
        } catch (...) {
        }
    }

    std::size_t Written() const override { return written_; }
    bool TableChanged() const override { return swapped_; }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        if (swapped_) {
            return Say(table + " tablosu yeni satırlarla değiştirildi.",
                       "The table " + table + " was replaced with the new rows.");
        }
        return unchangedState(table);
    }

private:
    static constexpr std::size_t kBatchRows = 2000;

    [[noreturn]] void refuse(const std::string& what) {
        const std::string& table = c_.target.TableName();
        throw Exception(Say(table + " tablosunda " + what +
                                " var. Atomik aktarım tabloyu yeni kurulan bir kopyayla değiştirir ve bunu kaybederdi. "
                                "Aktarım başlamadı; tabloya dokunulmadı. Bu tablo için [transfer] mode = rows kullanın.",
                            "The table " + table + " has " + what +
                                ", which an atomic transfer would lose when it replaces the table with a new copy. "
                                "The transfer did not start; the table was not touched. Use [transfer] mode = rows "
                                "for this table."));
    }

    // On the sender's thread: the client alone, never the connection and its events.
    void send(Client& client) {
        client.Execute("SAVEPOINT korvalo_batch");
        try {
            client.InsertBatch(aside_, columns_, sendingValues_, sendingPresent_);
        } catch (const EUniError& e) {
            if (e.Kind() == Fault::Row) client.Execute("ROLLBACK TO SAVEPOINT korvalo_batch");
            throw;
        }
    }

    void clearHeld() {
        values_.clear();
        present_.clear();
        heldBytes_ = 0;
    }

    static std::string escapeLike(const std::string& text) {
        std::string out;
        for (const char ch : text) {
            if (ch == '_' || ch == '%' || ch == '\\') out += '\\';
            out += ch;
        }
        return out;
    }

    static std::size_t sizeOf(const Value& v) {
        if (const auto* a = std::get_if<AnsiString>(&v)) return a->size() + 4;
        if (const auto* w = std::get_if<WideString>(&v)) return w->size() * 3 + 4;
        return 9;
    }

    std::string quote(const std::string& name) const {
        return c_.target.Connection().Use([&](Client& client) { return client.QuoteName(name); });
    }

    void execute(const std::string& sql) {
        c_.target.Connection().Use([&](Client& client) { client.Execute(sql); });
    }

    WriterContext c_;
    std::string aside_, old_;
    std::vector<std::string> columns_;
    std::vector<std::vector<Value>> values_;
    std::vector<std::vector<std::uint8_t>> present_;
    // The batch on its way to the server.
    std::vector<std::vector<Value>> sendingValues_;
    std::vector<std::vector<std::uint8_t>> sendingPresent_;
    long long sendingFirstId_ = 1;
    std::future<void> inFlight_;
    std::size_t heldBytes_ = 0;
    std::size_t byteLimit_ = 1024 * 1024;
    std::size_t written_ = 0;
    int autoIncrement_ = -1;  // the auto-increment column, if any
    long long nextId_ = 1, idStep_ = 1, batchFirstId_ = 1;
    bool created_ = false;
    bool swapped_ = false;
};

}  // namespace

std::string_view ModeName(WriteMode mode) {
    switch (mode) {
        case WriteMode::Rows: return "rows";
        case WriteMode::Atomic: return "atomic";
        case WriteMode::DryRun: return "dry-run";
        case WriteMode::Merge: return "merge";
    }
    return "rows";
}

std::optional<WriteMode> ParseWriteMode(std::string_view text) {
    if (text == "rows") return WriteMode::Rows;
    if (text == "atomic") return WriteMode::Atomic;
    if (text == "merge") return WriteMode::Merge;
    return std::nullopt;
}

std::unique_ptr<TargetWriter> MakeWriter(WriteMode mode, const WriterContext& context) {
    switch (mode) {
        case WriteMode::Rows: return std::make_unique<RowsWriter>(context);
        case WriteMode::Atomic: return std::make_unique<AtomicWriter>(context);
        case WriteMode::DryRun: return MakeDryRunWriter(context);
        case WriteMode::Merge: return MakeMergeWriter(context);
    }
    return std::make_unique<RowsWriter>(context);
}

}  // namespace korvalo
