#include "transfer/AtomicWriter.h"

#include "base/Language.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/DecisiveStatement.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"
#include "transfer/TableCatalogue.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvalo {

namespace {

// What Korvalo names the tables it builds beside a table: "korvalo_new_" or "korvalo_old_", the
// table's part, "_", 14 digits of the time, "_", the connection's id (up to 10 digits). A table's
// part is its name when that has at most 25 bytes, and otherwise exactly 26 bytes (its first
// bytes, "_", 9 hex digits of its SHA-1), so that no name passes 64 characters and the parts of
// two tables never look alike.
class HelperNames {
public:
    static constexpr std::size_t kPlainPart = 25;

    HelperNames(TUniConnection& connection, const std::string& table) {
        if (table.size() <= kPlainPart) {
            part_ = table;
            return;
        }
        std::size_t cut = kPlainPart - 9;
        // Never in the middle of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(table[cut]) & 0xC0) == 0x80) --cut;
        part_ = table.substr(0, cut) + std::string(kPlainPart - 9 - cut, '_') + "_" +
                ServerSha1(connection, AnsiToUtf8(table)).substr(0, 9);
    }

    std::string Make(std::string_view kind, const std::string& stamp, const std::string& id) const {
        return "korvalo_" + std::string(kind) + "_" + part_ + "_" + stamp + "_" + id;
    }

    // Whether a name has exactly the shape of this table's helper names.
    bool Matches(std::string_view name) const {
        for (const std::string_view kind : {"korvalo_new_", "korvalo_old_"}) {
            const std::string head = std::string(kind) + part_ + "_";
            if (name.substr(0, head.size()) != head) continue;
            std::string_view rest = name.substr(head.size());
            if (rest.size() < 16 || !digits(rest.substr(0, 14)) || rest[14] != '_') continue;
            rest = rest.substr(15);
            if (!rest.empty() && rest.size() <= 10 && digits(rest)) return true;
        }
        return false;
    }

private:
    static bool digits(std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    std::string part_;
};

// Builds the new rows in a table of its own beside the target, in batches inside one
// transaction, and swaps it in with one RENAME at the end. Readers see the old rows until then.
class AtomicWriter final : public BatchWriter {
public:
    explicit AtomicWriter(const WriterContext& context) : c_(context) {}

    void Check() override {
        static constexpr Right kRights[] = {
            {"CREATE", "yeni satırları yanında kurmak için", "to build the new rows beside it"},
            {"DROP", "eski satırları kaldırmak için", "to remove the old rows"},
            {"ALTER", "yeni tabloyu yerine koymak için", "to put the new table in place"},
            {"INSERT", "satır yazmak için", "to write rows"},
            {"SELECT", "tabloyu okumak için", "to read it"},
        };
        using C = TableCatalogue;
        const TableCatalogue catalogue = C::Read(c_.target, C::kRights | C::kEngine | C::kForeignKeys | C::kTriggers);
        RequireRights(catalogue, kRights);
        RequireTransactions(catalogue, "atomic");
        // What a swap would leave behind on the old table, and so lose.
        for (const std::string& trigger : catalogue.Triggers()) {
            refuse(Say("tetikleyici (trigger) '" + trigger + "'", "the trigger '" + trigger + "'"));
        }
        for (const ReferencingKey& key : catalogue.ReferencedBy()) {
            refuse(Say("'" + key.table + "' tablosunun bu tabloyu gösteren yabancı anahtarı '" + key.name + "'",
                       "the foreign key '" + key.name + "' of the table '" + key.table + "', which points at it"));
        }
        for (const std::string& key : catalogue.OwnForeignKeys()) {
            refuse(Say("kendi yabancı anahtarı '" + key + "'", "its own foreign key '" + key + "'"));
        }
        if (!catalogue.OtherTableType().empty()) {
            const std::string& type = catalogue.OtherTableType();
            refuse(Say("tablo türü '" + type + "'", "its table type '" + type + "'"));
        }
    }

    void Begin() override {
        TUniConnection& connection = c_.target.Connection();
        const std::string& table = c_.target.TableName();
        lockWaitSeconds_ =
            std::max(std::stoi(QueryRows(connection, "SELECT @@session.lock_wait_timeout", {}).at(0).at(0)), 1);
        const HelperNames names(connection, table);
        // This run holds the table's lock, so any table of ours beside it is a dead run's. Only
        // names of exactly our shape for this table: another table's helpers are its own runs'.
        for (const auto& row : QueryRows(connection,
                                         "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME LIKE 'korvalo\\_%'",
                                         {})) {
            if (names.Matches(row[0])) waitingDdl("DROP TABLE IF EXISTS " + quote(row[0]));
        }
        std::string id = QueryRows(connection, "SELECT CONNECTION_ID()", {}).at(0).at(0);
        if (id.size() > 10) id = id.substr(id.size() - 10);
        const std::string stamp = UtcNow().substr(0, 19);
        std::string digits;
        for (const char ch : stamp) {
            if (ch >= '0' && ch <= '9') digits += ch;
        }
        aside_ = names.Make("new", digits, id);
        old_ = names.Make("old", digits, id);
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
        byteLimit_ = BatchByteLimit(connection);
    }

    void Add() override {
        TUniTable::StagedRow row = c_.target.Stage();
        if (values_.empty()) batchFirstId_ = nextId_;
        if (autoIncrement_ >= 0 && !row.present[autoIncrement_]) {
            row.values[autoIncrement_] = static_cast<std::int64_t>(nextId_);
            row.present[autoIncrement_] = 1;
            nextId_ += idStep_;
        }
        // Each value also carries its type, indicator and length.
        const TUniConnection& connection = c_.target.Connection();
        for (const Value& v : row.values) heldBytes_ += connection.SentBytes(v) + 4;
        values_.push_back(std::move(row.values));
        present_.push_back(std::move(row.present));
    }

    bool Full() const override { return values_.size() >= kBatchRows || heldBytes_ >= byteLimit_; }

    // The held rows go to the server on a thread of their own while the run makes the next batch;
    // until the writer waits for them, the connection refuses every other use.
    void Flush() override {
        Sync();
        if (values_.empty()) return;
        sendingValues_.swap(values_);
        sendingPresent_.swap(present_);
        sendingFirstId_ = batchFirstId_;
        sendingUndone_ = false;
        clearHeld();
        c_.target.Connection().StartBatch([this](Client& client) { send(client); });
    }

    void Sync() override {
        TUniConnection& connection = c_.target.Connection();
        if (!connection.BatchInFlight()) return;
        try {
            // A lost link closes the connection here, on the run's thread.
            connection.AwaitBatch();
        } catch (const EUniError& e) {
            if (e.Kind() != Fault::Row) throw;
            refusalCode_ = e.ErrorCode();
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

    bool InFlight() const override { return c_.target.Connection().BatchInFlight(); }

    void Drop() override {
        // The ids of rows the server took back are free again; those of rows it might still hold
        // are never handed out twice.
        if (!sendingValues_.empty()) {
            // A row refused on its own by a unique key used up its id, as the same insert row by
            // row does: InnoDB takes the value before it finds the duplicate (measured on MariaDB
            // 10.11; a CHECK constraint or a value out of range is refused before, and takes none).
            const bool usedUp = sendingValues_.size() == 1 && (refusalCode_ == 1062 || refusalCode_ == 1586);
            if (sendingUndone_) nextId_ = sendingFirstId_ + (usedUp ? idStep_ : 0);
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
        // instead of finding no table. Until its answer comes, whether it was carried out is
        // not known.
        rename_.Sending();
        bool renamed = false;
        try {
            renamed = waitingDdl("RENAME TABLE " + quote(table) + " TO " + quote(old_) + ", " + quote(aside_) + " TO " +
                                 quote(table));
        } catch (const EUniError& e) {
            // The server refused it: it was not carried out.
            if (e.Kind() != Fault::LinkLost) rename_.Refused();
            throw;
        }
        if (!renamed) {
            rename_.Refused();
            const std::string seconds = std::to_string(lockWaitSeconds_);
            throw EUniError(Say("Başka bir oturum " + table + " tablosunu " + seconds +
                                    " saniye boyunca açık tuttu; yeni satırlar yerine konamadı.",
                                "Another session kept the table " + table + " open for " + seconds +
                                    " s, so the new rows could not be put in place."),
                            1205);
        }
        rename_.Answered();
        try {
            // The next run of this table removes it if it stays.
            waitingDdl("DROP TABLE " + quote(old_));
        } catch (const Exception&) {
            if (!c_.target.Connection().Connected()) tidyAside();
        }
    }

    void Abandon() noexcept override {
        abandoned_ = true;
        TUniConnection& connection = c_.target.Connection();
        connection.AbandonBatch();
        Drop();
        if (!created_ || swapped()) return;
        // Without its link: a new link finds out whether the RENAME was carried out (its answer
        // may be what was lost) and removes what is left of this run. Where none can, the next
        // run removes it.
        if (!connection.Connected()) {
            tidyAside();
            return;
        }
        try {
            execute("ROLLBACK");
            execute("DROP TABLE IF EXISTS " + quote(aside_));
        } catch (...) {
        }
    }

    // A run that ends before the swap leaves none of its rows in the table.
    std::size_t Written() const override { return abandoned_ && !swapped() ? 0 : written_; }
    TableChange TableChanged() const override { return rename_.Outcome(); }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        return rename_.State(table, Say(table + " tablosu yeni satırlarla değiştirildi.",
                                        "The table " + table + " was replaced with the new rows."));
    }

private:
    // A refused batch costs about two batches' worth of rows sent again while it is narrowed
    // down; 1,000 rows keep that small, and a run without refusals measured as fast as with 2,000.
    static constexpr std::size_t kBatchRows = 1000;
    // The longest one attempt at a DDL statement waits for the table's metadata lock: every new
    // reader of the table queues behind the waiting statement.
    static constexpr int kDdlAttemptSeconds = 2;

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

    // On the batch's thread: the client alone, never the connection and its events.
    void send(Client& client) {
        client.Execute("SAVEPOINT korvalo_batch");
        try {
            client.InsertBatch(aside_, columns_, sendingValues_, sendingPresent_);
        } catch (const EUniError& e) {
            if (e.Kind() == Fault::Row) {
                client.Execute("ROLLBACK TO SAVEPOINT korvalo_batch");
                sendingUndone_ = true;
            }
            throw;
        }
    }

    // A DDL statement that needs the table's metadata lock, in attempts that each wait at most
    // kDdlAttemptSeconds and then give way to the readers queued behind them, with a pause
    // between, for up to the session's lock_wait_timeout in all (gh-ost cuts over the same way).
    // False when the lock never came free.
    bool waitingDdl(const std::string& sql) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(lockWaitSeconds_);
        struct Restore {
            AtomicWriter& writer;
            ~Restore() {
                try {
                    if (writer.c_.target.Connection().Connected()) {
                        writer.execute("SET SESSION lock_wait_timeout = " + std::to_string(writer.lockWaitSeconds_));
                    }
                } catch (...) {
                }
            }
        } restore{*this};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
            const long long attempt = std::clamp<long long>(left, 1, kDdlAttemptSeconds);
            execute("SET SESSION lock_wait_timeout = " + std::to_string(attempt));
            try {
                execute(sql);
                return true;
            } catch (const EUniError& e) {
                if (e.Kind() != Fault::LockTimeout) throw;
            }
            constexpr auto pause = std::chrono::milliseconds(200);
            if (Clock::now() + pause >= deadline) return false;
            std::this_thread::sleep_for(pause);
        }
    }

    // On a new link, after the run's link was lost: which of this run's tables are there tells
    // whether the RENAME was carried out (the old rows under old_, the new ones under the table's
    // name) or not (the new rows still under aside_); then the one left over goes.
    void tidyAside() noexcept {
        try {
            c_.target.Connection().Aside([&](Client& client) {
                const Value names[] = {AnsiString(aside_), AnsiString(old_)};
                bool asideThere = false, oldThere = false;
                for (const auto& row : QueryRows(client,
                                                 "SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                                 "TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (?, ?)",
                                                 names)) {
                    asideThere = asideThere || row[0] == AnsiToUtf8(aside_);
                    oldThere = oldThere || row[0] == AnsiToUtf8(old_);
                }
                if (rename_.Unanswered()) {
                    if (asideThere == oldThere) {
                        throw Exception(Say("ikisi de yok ya da ikisi de var: ", "both or neither are there: ") +
                                        aside_ + ", " + old_);
                    }
                    rename_.Found(oldThere);
                }
                const std::string& left = oldThere ? old_ : aside_;
                if (!asideThere && !oldThere) return;
                try {
                    client.Execute("DROP TABLE IF EXISTS " + client.QuoteName(left));
                } catch (const EUniError&) {
                    // The next run of this table removes it.
                }
            });
        } catch (const Exception& e) {
            rename_.NotFound(e.Message());
        } catch (...) {
            rename_.NotFound("?");
        }
    }

    bool swapped() const { return rename_.Outcome() == TableChange::Changed; }

    void clearHeld() {
        values_.clear();
        present_.clear();
        heldBytes_ = 0;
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
    // The server took the batch back (a savepoint undid it).
    bool sendingUndone_ = false;
    int refusalCode_ = 0;
    std::size_t heldBytes_ = 0;
    std::size_t byteLimit_ = 1024 * 1024;
    std::size_t written_ = 0;
    int autoIncrement_ = -1;  // the auto-increment column, if any
    long long nextId_ = 1, idStep_ = 1, batchFirstId_ = 1;
    int lockWaitSeconds_ = 30;
    bool created_ = false;
    bool abandoned_ = false;
    DecisiveStatement rename_{{"RENAME TABLE komutu", "RENAME TABLE"}};
};

}  // namespace

std::unique_ptr<TargetWriter> MakeAtomicWriter(const WriterContext& context) {
    return std::make_unique<AtomicWriter>(context);
}

}  // namespace korvalo
