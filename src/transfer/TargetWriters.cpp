#include "base/Language.h"
#include "db/EUniError.h"
#include "db/TUniTable.h"
#include "transfer/AtomicWriter.h"
#include "transfer/DryRunWriter.h"
#include "transfer/MergeWriter.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"
#include "transfer/TargetWriter.h"

namespace korvalo {

std::string UnchangedTableState(const std::string& table) {
    return Say(table + " tablosu olduğu gibi kaldı; hiçbir satırı değişmedi.",
               "The table " + table + " was left as it was; none of its rows changed.");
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
        RequireRights(c_.target, kRights);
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
    // A batch of one row, written by Add itself.
    bool Full() const override { return true; }
    void Flush() override {}
    void Drop() override {}
    void Finish() override {}
    void Abandon() noexcept override {}

    std::size_t Written() const override { return written_; }
    bool TableChanged() const override { return emptied_; }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        if (!emptied_) return UnchangedTableState(table);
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
        case WriteMode::Atomic: return MakeAtomicWriter(context);
        case WriteMode::DryRun: return MakeDryRunWriter(context);
        case WriteMode::Merge: return MakeMergeWriter(context);
    }
    return std::make_unique<RowsWriter>(context);
}

}  // namespace korvalo
