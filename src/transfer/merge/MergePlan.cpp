/*
 * Turns one comparison result into the merge's list of writes, and renders that list for a person
 * with a fingerprint over it. The constructor sorts the result into deletes, updates and inserts,
 * and may widen each update's columns from the staged row in the target. Describe reads the same
 * staged rows again through StagedAt and walks deletes, then updates, then inserts. It builds one
 * preview row for each and feeds the same values to a Fingerprint, so the text shown and the hash
 * come from one pass.
 */
#include "transfer/merge/MergePlan.h"

#include "db/TUniTable.h"
#include "transfer/merge/CodeComparison.h"
#include "transfer/ServerRounding.h"
#include "transfer/TargetWriter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvalo {

namespace {

// Renders a value as UTF-8 text: NULL as "NULL", bool as "1" or "0", integers in decimal, and any
// other kind is read as a double.
std::string shownValue(const Value& v) {
    if (IsNull(v)) return "NULL";
    if (const auto* a = std::get_if<AnsiString>(&v)) return AnsiToUtf8(*a);
    if (const auto* w = std::get_if<WideString>(&v)) return ToUtf8(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
    char text[32];
    // to_chars with no format writes the shortest text that reads back to the same double, so 0.1
    // shows as "0.1".
    const auto end = std::to_chars(text, text + sizeof text, std::get<double>(v)).ptr;
    return std::string(text, end);
}

// FNV-1a over every value a plan would write, each with its kind, so that 1 and "1" differ.
class Fingerprint {
public:
    void Add(const Value& v) {
        byte(static_cast<unsigned char>(v.index()));
        if (const auto* a = std::get_if<AnsiString>(&v)) return bytes(a->data(), a->size());
        if (const auto* w = std::get_if<WideString>(&v)) return bytes(w->data(), w->size() * sizeof(char16_t));
        if (const auto* i = std::get_if<std::int64_t>(&v)) return bytes(i, sizeof *i);
        if (const auto* b = std::get_if<bool>(&v)) return byte(*b ? 1 : 0);
        if (const auto* d = std::get_if<double>(&v)) return bytes(d, sizeof *d);
    }
    // Counts and column numbers go in as their native bytes, so a fingerprint can be compared only
    // between builds with the same size_t width and byte order.
    void Add(std::size_t n) { bytes(&n, sizeof n); }
    void Add(const std::vector<Value>& values) {
        // The length prefix keeps list boundaries, so [a] followed by [b, c] hashes apart from [a,
        // b] followed by [c].
        Add(values.size());
        for (const Value& v : values) Add(v);
    }
    std::uint64_t Hash() const { return hash_; }

private:
    void byte(unsigned char b) {
        hash_ ^= b;
        hash_ *= 0x100000001b3ULL;
    }
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) byte(p[i]);
        // The 0xFF after each byte run separates neighbouring values, so texts "ab" then "c"
        // differ from "a" then "bc".
        byte(0xFF);
    }
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

MergePlan::MergePlan(const WriterContext& context, const CodeComparison& comparison, CodeComparison::Result result,
                     std::string refusal)
    : context_(context), comparison_(comparison), ambiguous_(std::move(result.ambiguous)), refusal_(std::move(refusal)) {
    MergeOperations& ops = operations_;
    ops.tableRows = result.tableRows;
    ops.unchanged = result.unchanged.size();
    // Rows gone from the source become deletes only when removeGone is set; otherwise the table
    // keeps them and they count as unchanged.
    if (context_.removeGone) {
        for (CodeComparison::Removed& removed : result.removed) {
            ops.deletes.push_back({std::move(removed.key), std::move(removed.code), std::move(removed.name)});
        }
    } else {
        ops.unchanged += result.removed.size();
    }
    TUniTable::StagedRow run;
    for (CodeComparison::Changed& changed : result.changed) {
        // One StagedRow is reused; StagedAt refills its values and present flags for each changed
        // row.
        context_.target.StagedAt(changed.row, run);
        // A column the run writes for other rows and leaves out of this one has its default, as an
        // atomic run's row would; where the comparison could not tell that default, it is written.
        std::vector<std::size_t> columns = std::move(changed.columns);
        // Example: changed.columns is {4}, the run writes column 2 for other rows, this row leaves
        // it out, and ComparesLeftOut(2) is false; then 2 is appended, and the find keeps a column
        // from being added twice.
        for (std::size_t c = 0; c < run.present.size(); ++c) {
            if (comparison_.Written()[c] && !run.present[c] && !comparison_.ComparesLeftOut(c) &&
                std::find(columns.begin(), columns.end(), c) == columns.end()) {
                columns.push_back(c);
            }
        }
        // Appends can break the order, so {4} plus 2 is sorted to {2, 4}, the ascending order that
        // Update::columns promises.
        std::sort(columns.begin(), columns.end());
        ops.updates.push_back({changed.row, std::move(changed.key), std::move(changed.seen), std::move(columns)});
    }
    ops.inserts = std::move(result.added);
}

// Copies the counts and refusal as they stand, then one row per operation in write order; nothing
// is read from the server.
MergePreview MergePlan::Describe() const {
    TUniTable& target = context_.target;
    const std::vector<std::string>& columns = comparison_.ColumnNames();
    const std::size_t nameColumn = comparison_.NameColumn();
    const MergeOperations& ops = operations_;

    MergePreview plan;
    plan.table = target.TableName();
    plan.added = ops.inserts.size();
    plan.changed = ops.updates.size();
    plan.removed = ops.deletes.size();
    plan.unchanged = ops.unchanged;
    plan.tableRows = ops.tableRows;
    plan.refusal = refusal_;

    Fingerprint print;
    // The counts go in first, so two plans that split the same rows differently between kinds get
    // different fingerprints.
    print.Add(plan.added);
    print.Add(plan.changed);
    print.Add(plan.removed);
    TUniTable::StagedRow run;
    // Reads `run` by reference, so it names whichever row StagedAt loaded last. It is empty when
    // the name column is out of range or the row leaves it out.
    auto runName = [&] {
        return nameColumn < columns.size() && run.present[nameColumn] ? shownValue(run.values[nameColumn]) : "";
    };
    for (const MergeOperations::Delete& removed : ops.deletes) {
        plan.rows.push_back({MergePreview::Kind::Removed, removed.code, IsNull(removed.name) ? "" : shownValue(removed.name), {}});
        print.Add(removed.key);
        print.Add(FromUtf8(removed.code));
        print.Add(removed.name);
    }
    for (const MergeOperations::Update& update : ops.updates) {
        target.StagedAt(update.row, run);
        MergePreview::Row row{MergePreview::Kind::Changed, comparison_.CodeOf(update.row), runName(), {}};
        print.Add(update.key);
        for (const std::size_t c : update.columns) {
            // A left-out column gets an empty Value here. The present flag is hashed beside it, so
            // left-out and a real empty value differ in the fingerprint.
            const Value after = run.present[c] ? run.values[c] : Value{};
            // A column the run leaves out gets the table's default, which is not NULL as a rule;
            // a value the column rounds or cuts is shown as the column will hold it.
            row.changes.push_back({columns[c], shownValue(update.seen[c]),
                                   run.present[c] ? shownValue(StoredValue(after, comparison_.Storage(c)))
                                                  : std::string("(varsayılan)")});
            // The hash takes the raw `after`, while the text shows it after StoredValue rounds or
            // cuts it for the column's storage.
            print.Add(c);
            print.Add(static_cast<std::size_t>(run.present[c]));
            print.Add(update.seen[c]);
            print.Add(after);
        }
        plan.rows.push_back(std::move(row));
    }
    for (const std::size_t r : ops.inserts) {
        target.StagedAt(r, run);
        plan.rows.push_back({MergePreview::Kind::Added, comparison_.CodeOf(r), runName(), {}});
        // Every column of an inserted row is hashed with its present flag, not only the columns
        // the comparison writes.
        for (std::size_t c = 0; c < columns.size(); ++c) {
            print.Add(static_cast<std::size_t>(run.present[c]));
            print.Add(run.present[c] ? run.values[c] : Value{});
        }
    }
    plan.fingerprint = print.Hash();
    return plan;
}

}  // namespace korvalo
