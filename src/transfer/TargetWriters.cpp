/*
 * Builds the failure-box sentences in both languages, maps write modes to their words and to
 * writers, and holds the rows writer. RowsWriter empties the table in Begin, then posts and
 * commits each row in Add, with no batching. It tracks whether the emptying ran, how many rows
 * were acknowledged, and whether a lost link left a statement's outcome unknown. Abandon settles
 * that unknown by counting the table on an aside link, and TableChanged and TableState are derived
 * from those fields afterwards.
 */
#include "base/Language.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/AtomicWriter.h"
#include "transfer/merge/DryRunWriter.h"
#include "transfer/MergeWriter.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"
#include "transfer/TableCatalogue.h"
#include "transfer/TargetWriter.h"

namespace korvalo {

std::string UnchangedTableState(const std::string& table) {
    return Say(table + " tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.",
               "The table " + table + " was left as it was; none of its rows changed.");
}

std::string LookedOnNewLink(const SentStatement& sent) {
    // It starts the sentence.
    std::string turkish = sent.turkish;
    // Only an ASCII lowercase first letter is raised; "bir ..." becomes "Bir ...", and a non-ASCII
    // first byte is left as it is.
    if (!turkish.empty() && turkish[0] >= 'a' && turkish[0] <= 'z') turkish[0] = static_cast<char>(turkish[0] - 'a' + 'A');
    return Say(turkish + " gönderildikten sonra bağlantı koptu; tabloya yeni bir bağlantıyla bakıldı.",
               "The link was lost after " + sent.english + " was sent; Korvalo looked at the table on a new link.");
}

std::string UnknownTableState(const std::string& table, const SentStatement& sent, const std::string& why) {
    return Say(table + " tablosunun değişip değişmediği bilinmiyor: " + sent.turkish +
                   " gönderildikten sonra bağlantı koptu ve tabloya yeni bir bağlantıyla bakılamadı (" + why +
                   "). Bir sonraki aktarımdan önce tabloya bakın.",
               "Whether the table " + table + " changed is unknown: the link was lost after " + sent.english +
                   " was sent, and no new link could look at the table (" + why +
                   "). Look at the table before the next run.");
}

namespace {

// Empties the table, then writes every row as it comes, each committed at once.
class RowsWriter final : public BatchWriter {
public:
    explicit RowsWriter(const WriterContext& context) : c_(context) {}

    void Check() override {
        static constexpr Right kRights[] = {{"DROP", "tabloyu boşaltmak için", "to empty it"},
                                            {"INSERT", "satır yazmak için", "to write rows"},
                                            {"SELECT", "yazılanı okumak için", "to read back what was written"}};
        // Only the rights part is read; the rows mode needs nothing else of the catalogue.
        RequireRights(TableCatalogue::Read(c_.target, TableCatalogue::kRights), kRights);
    }

    void Begin() override {
        // Closed first so that the clearing statement replaces whatever the query held before.
        c_.clearer.Close();
        c_.clearer.SetSQL(std::string(c_.clearingStatement));
        watched([&] { c_.clearer.Execute(); });
        // Set only once Execute has returned. After a lost link here, emptied_ stays false,
        // answerLost_ is true, and Abandon's count decides.
        emptied_ = true;
        // Reopened so that the binding is open with no rows, as Begin promises.
        c_.target.Close();
        c_.target.Open();
    }

    void Add() override {
        watched([&] { c_.target.Post(); });
        // Counted only after Post returns; a refused or lost row is not counted.
        ++written_;
    }
    // A batch of one row, written by Add itself.
    bool Full() const override { return true; }
    // Nothing is ever held, since Add has already written each row, so flushing, dropping and
    // finishing have nothing to do.
    void Flush() override {}
    void Drop() override {}
    void Finish() override {}

    // The statement whose answer was lost may have been carried out: the table is counted.
    void Abandon() noexcept override {
        // Without a lost answer, emptied_ and written_ already say what the table holds.
        if (!answerLost_) return;
        try {
            const std::string& table = c_.target.TableName();
            // Aside is used because the run's own link is the one that was lost.
            const std::string rows = c_.target.Connection().Aside([&](Client& client) {
                // An empty answer makes .at throw std::out_of_range, and a non-numeric one makes
                // stoull throw; both reach catch (...) and leave "?" as the reason.
                return QueryRows(client, "SELECT COUNT(*) FROM " + client.QuoteName(table), {}).at(0).at(0);
            });
            counted_ = std::stoull(rows);
            // Nobody else writes an emptied table during a run: more rows than acknowledged is the
            // row whose answer was lost.
            if (!emptied_) emptied_ = *counted_ == 0;
            else if (*counted_ > written_) ++written_;
        } catch (const Exception& e) {
            uncounted_ = e.Message();
        } catch (...) {
            uncounted_ = "?";
        }
    }

    // After Abandon this may be one more than Add counted, when the count showed the lost row went
    // in.
    std::size_t Written() const override { return written_; }
    TableChange TableChanged() const override {
        // Changed once emptied; Unknown only when an answer was lost and no count could settle it.
        if (emptied_) return TableChange::Changed;
        return answerLost_ && !counted_ ? TableChange::Unknown : TableChange::Unchanged;
    }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        // The statement whose answer was lost is a row's INSERT once the table was emptied, else
        // the emptying statement.
        const SentStatement sent = emptied_ ? SentStatement{"bir satırın INSERT komutu", "a row's INSERT"}
                                            : SentStatement{"tabloyu boşaltan komut", "the statement that empties it"};
        if (answerLost_ && !counted_) {
            if (!emptied_) return UnknownTableState(table, sent, uncounted_);
            // With 40 rows acknowledged and no count possible, the sentence reads "40 rows, or
            // 41".
            const std::string more = std::to_string(written_ + 1);
            return Say(table + " tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan " + std::to_string(written_) +
                           " satırı ya da, yanıtı gelmeyen satır da yazıldıysa, " + more +
                           " satır tutuyor: tablo yeni bir bağlantıyla sayılamadı (" + uncounted_ + ").",
                       "The table " + table + " was emptied and now holds only the " + std::to_string(written_) +
                           " rows written before the failure, or " + more +
                           " if the row whose answer was lost went in: no new link could count it (" + uncounted_ +
                           ").");
        }
        const std::string looked = counted_ ? LookedOnNewLink(sent) + " " : std::string();
        if (!emptied_) return looked + UnchangedTableState(table);
        // A count, when one was made, replaces the acknowledged number.
        const std::string held = std::to_string(counted_ ? *counted_ : written_);
        return looked + Say(table + " tablosu boşaltıldı; şimdi yalnızca hatadan önce yazılan " + held +
                                " satırı tutuyor.",
                            "The table " + table + " was emptied and now holds only the " + held +
                                " rows written before the failure.");
    }

private:
    // Runs a statement that changes the table; a lost link leaves its outcome to be looked at.
    template <typename Statement>
    void watched(Statement&& statement) {
        // Every failure is rethrown; only a LinkLost one also marks the outcome as unknown.
        try {
            statement();
        } catch (const EUniError& e) {
            if (e.Kind() == Fault::LinkLost) answerLost_ = true;
            throw;
        }
    }

    // A copy of the context; its reference members still refer to the run's own table, query and
    // summary.
    WriterContext c_;
    bool emptied_ = false;
    std::size_t written_ = 0;
    bool answerLost_ = false;
    std::optional<std::size_t> counted_;  // what a new link counted after the answer was lost
    std::string uncounted_;               // why it could not
};

}  // namespace

std::string_view ModeName(WriteMode mode) {
    switch (mode) {
        case WriteMode::Rows: return "rows";
        case WriteMode::Atomic: return "atomic";
        case WriteMode::DryRun: return "dry-run";
        case WriteMode::Merge: return "merge";
    }
    // Reached only for a value outside the enumerators.
    return "rows";
}

// Case-sensitive. "dry-run" is not parsed, so a dry run cannot be chosen through this word.
std::optional<WriteMode> ParseWriteMode(std::string_view text) {
    if (text == "rows") return WriteMode::Rows;
    if (text == "atomic") return WriteMode::Atomic;
    if (text == "merge") return WriteMode::Merge;
    return std::nullopt;
}

std::unique_ptr<TargetWriter> MakeWriter(WriteMode mode, const WriterContext& context) {
    switch (mode) {
        case WriteMode::Rows: return std::make_unique<RowsWriter>(context);
        case WriteMode::Atomic: return MakeAtomicWriter(context);
        case WriteMode::DryRun: return MakeDryRunWriter(context);
        case WriteMode::Merge: return MakeMergeWriter(context);
    }
    // Reached only for a value outside the enumerators; falls back to the rows writer.
    return std::make_unique<RowsWriter>(context);
}

}  // namespace korvalo
