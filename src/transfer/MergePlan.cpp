/*
 * Builds the readable merge preview from a finished code comparison. Describe counts each kind of
 * outcome and reads, in batches of keys, the current name and changed-column values of the rows to
 * change or remove. It then lists removed, changed and added rows in that order. While listing, it
 * feeds what the merge would write into an FNV-1a fingerprint, so previews whose writes differ get
 * different fingerprints, barring hash collisions.
 */
#include "transfer/MergePlan.h"

#include "dataset/RowCollector.h"
#include "db/TUniTable.h"
#include "transfer/CodeComparison.h"
#include "transfer/ServerRounding.h"
#include "transfer/TargetWriter.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace korvalo {

namespace {

// Enough keys for one statement to stay far below any packet limit.
constexpr std::size_t kKeysPerQuery = 1000;

// A kind not matched above is read as a double; std::to_chars writes the shortest text that reads
// back to the same double, so 0.1 gives "0.1".
std::string shownValue(const Value& v) {
    if (IsNull(v)) return "NULL";
    if (const auto* a = std::get_if<AnsiString>(&v)) return AnsiToUtf8(*a);
    if (const auto* w = std::get_if<WideString>(&v)) return ToUtf8(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
    char text[32];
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
    void Add(std::size_t n) { bytes(&n, sizeof n); }
    void Add(const std::vector<Value>& values) {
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
        // A 0xFF after each run of bytes marks where one value ends, so the pair "ab","c" feeds a
        // different stream than "a","bc".
        byte(0xFF);
    }
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Returns names.size() when nothing matches, which is how callers test for an absent name; names
// are matched with SameName, not ==.
std::size_t indexOf(const std::vector<std::string>& names, std::string_view name) {
    const auto at = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
    return static_cast<std::size_t>(at - names.begin());
}

}  // namespace

MergePlan::MergePlan(const WriterContext& context, const CodeComparison& comparison,
                     const CodeComparison::Result& result, std::string refusal)
    : context_(context), comparison_(comparison), result_(result), refusal_(std::move(refusal)) {}

MergePreview MergePlan::Describe() const {
    TUniTable& target = context_.target;
    const std::vector<std::string>& columns = comparison_.ColumnNames();
    const std::vector<std::string>& key = comparison_.KeyColumns();
    // nameColumn equals columns.size() when the name column is not among the compared columns, so
    // each use below first checks nameColumn < columns.size().
    const std::size_t nameColumn = indexOf(columns, context_.nameColumn);
    const bool removes = context_.removeGone;

    MergePreview plan;
    plan.table = target.TableName();
    plan.added = result_.added.size();
    plan.changed = result_.changed.size();
    // When removals are off, codes gone from the source stay in the table and count as unchanged:
    // 3 unchanged and 2 gone give removed 0 and unchanged 5.
    plan.removed = removes ? result_.removed.size() : 0;
    plan.unchanged = result_.unchanged.size() + (removes ? 0 : result_.removed.size());
    plan.tableRows = result_.tableRows;
    plan.refusal = refusal_;

    // What the rows to be removed and the rows to be changed hold now: the name, and the columns
    // that change.
    std::vector<std::string> read = key;
    // slotOf gives a column's place in the read list, appending the column when it is new, so each
    // column is selected once however many changed rows name it; the key columns hold the first
    // slots.
    auto slotOf = [&](const std::string& column) {
        const std::size_t at = indexOf(read, column);
        if (at == read.size()) read.push_back(column);
        return at;
    };
    std::vector<std::size_t> slot(columns.size(), 0);
    if (nameColumn < columns.size()) slot[nameColumn] = slotOf(columns[nameColumn]);
    for (const auto& changed : result_.changed) {
        for (const std::size_t c : changed.columns) slot[c] = slotOf(columns[c]);
    }
    std::vector<const std::vector<Value>*> keys;
    for (const auto& changed : result_.changed) keys.push_back(&changed.key);
    if (removes) {
        for (const auto& removed : result_.removed) keys.push_back(&removed.key);
    }
    std::unordered_map<std::string, std::vector<Value>> held;
    // Keys go kKeysPerQuery at a time, so 2500 keys make three SELECTs of 1000, 1000 and 500 row
    // tuples.
    for (std::size_t from = 0; from < keys.size(); from += kKeysPerQuery) {
        const std::size_t to = std::min(keys.size(), from + kKeysPerQuery);
        RowCollector collector(read);
        collector.OnRow = [&](std::vector<Value>& values) {
            // Each row is filed under the text of its leading key values, the same KeyText that
            // heldOf looks up, so the order the rows come back in does not matter.
            held[KeyText(std::span<const Value>(values).first(key.size()))] = std::move(values);
        };
        target.Connection().Use([&](Client& client) {
            std::string sql = "SELECT ";
            for (std::size_t s = 0; s < read.size(); ++s) sql += (s ? ", " : "") + client.QuoteName(read[s]);
            std::string tuple = "(", marks = "(";
            for (std::size_t k = 0; k < key.size(); ++k) {
                tuple += (k ? ", " : "") + client.QuoteName(key[k]);
                marks += k ? ", ?" : "?";
            }
            // The statement takes the form SELECT k, name, col FROM t WHERE (k) IN ((?), (?)),
            // with one group of marks per key and its values bound in the same order.
            sql += " FROM " + client.QuoteName(target.TableName()) + " WHERE " + tuple + ") IN (";
            std::vector<Value> params;
            for (std::size_t r = from; r < to; ++r) {
                sql += (r > from ? ", " : "") + marks + ")";
                params.insert(params.end(), keys[r]->begin(), keys[r]->end());
            }
            client.Select(sql + ")", params, collector);
        });
    }
    // A key the read did not return, such as a row deleted since the comparison, gets a row of
    // default-constructed Values instead of failing the lookup.
    const std::vector<Value> gone(read.size());
    auto heldOf = [&](const std::vector<Value>& k) -> const std::vector<Value>& {
        const auto found = held.find(KeyText(k));
        return found == held.end() ? gone : found->second;
    };

    Fingerprint print;
    // The counts go in first, so plans with the same rows but different totals still differ.
    print.Add(plan.added);
    print.Add(plan.changed);
    print.Add(plan.removed);
    TUniTable::StagedRow run;
    auto runName = [&] {
        // runName reads whichever staged row StagedAt last loaded into run, so it must be called
        // after StagedAt for that row.
        return nameColumn < columns.size() && run.present[nameColumn] ? shownValue(run.values[nameColumn]) : "";
    };
    if (removes) {
        for (const auto& removed : result_.removed) {
            const std::vector<Value>& now = heldOf(removed.key);
            // A removed row's name comes from the table, because the run has no staged row for it;
            // a NULL name shows as empty text.
            const std::string name = nameColumn < columns.size() && !IsNull(now[slot[nameColumn]])
                                         ? shownValue(now[slot[nameColumn]])
                                         : "";
            plan.rows.push_back({MergePreview::Kind::Removed, removed.code, name, {}});
            print.Add(removed.key);
        }
    }
    for (const auto& changed : result_.changed) {
        target.StagedAt(changed.row, run);
        const std::vector<Value>& now = heldOf(changed.key);
        MergePreview::Row row{MergePreview::Kind::Changed, comparison_.CodeOf(changed.row), runName(), {}};
        print.Add(changed.key);
        for (const std::size_t c : changed.columns) {
            const Value after = run.present[c] ? run.values[c] : Value{};
            // A column the run leaves out gets the table's default, which is not NULL as a rule;
            // a value the column rounds or cuts is shown as the column will hold it.
            row.changes.push_back({columns[c], shownValue(now[slot[c]]),
                                   run.present[c] ? shownValue(StoredValue(after, comparison_.Storage(c)))
                                                  : std::string("(varsayılan)")});
            print.Add(c);
            print.Add(now[slot[c]]);
            print.Add(after);
        }
        plan.rows.push_back(std::move(row));
    }
    for (const std::size_t r : result_.added) {
        target.StagedAt(r, run);
        plan.rows.push_back({MergePreview::Kind::Added, comparison_.CodeOf(r), runName(), {}});
        // Every column of an added row is hashed, with absent ones as Value{}, although the
        // preview shows only its code and name.
        for (std::size_t c = 0; c < columns.size(); ++c) {
            print.Add(run.present[c] ? run.values[c] : Value{});
        }
    }
    plan.fingerprint = print.Hash();
    return plan;
}

}  // namespace korvalo
