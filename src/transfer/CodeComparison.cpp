/*
 * Matches a run's rows to the table's rows by the value of one code column. Prepare reads the
 * columns, how each stores values and the primary key. Each Add files a staged row under its code
 * in byCode_, chaining rows of one code through next_. Compare then streams the table once,
 * handing each table row the next unmet run row of its code.
 */
#include "transfer/CodeComparison.h"

#include "base/Exception.h"
#include "dataset/RowCollector.h"
#include "transfer/ServerQueries.h"

#include <algorithm>

namespace korvalo {

// 8-bit and wide strings become UTF-8 and integers become decimal text; any other value, NULL
// among them, gives empty text.
std::string CodeText(const Value& v) {
    if (const auto* a = std::get_if<AnsiString>(&v)) return AnsiToUtf8(*a);
    if (const auto* w = std::get_if<WideString>(&v)) return ToUtf8(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return {};
}

namespace {

// What rows are matched by: 8-bit codes as their bytes, which is what their text compares by, without
// a conversion for every row; the rare code of another kind as its text.
std::string matchKey(const Value& v) {
    if (const auto* a = std::get_if<AnsiString>(&v)) return *a;
    // The \x01 byte keeps keys made from text apart from an 8-bit code's raw bytes, so the integer
    // 7 and the 8-bit string "7" get different keys; shownCode strips the byte again.
    return "\x01" + CodeText(v);
}

std::string shownCode(const std::string& key) {
    return !key.empty() && key[0] == '\x01' ? key.substr(1) : AnsiToUtf8(key);
}

}  // namespace

// codes_[row] points at a key inside byCode_; an unordered_map's keys stay in place when it
// rehashes, so the pointer stays valid through later Adds.
std::string CodeComparison::CodeOf(std::size_t row) const { return shownCode(*codes_[row]); }

bool CodeComparison::Matches(std::size_t row, const Value& code) const {
    return (IsNull(code) ? std::string() : matchKey(code)) == *codes_[row];
}

CodeComparison::CodeComparison(TUniTable& target, std::string_view codeColumn)
    : target_(target), codeColumn_(codeColumn) {}

void CodeComparison::Prepare() {
    columns_ = target_.ColumnNames();
    const auto found = std::find_if(columns_.begin(), columns_.end(),
                                    [&](const std::string& name) { return SameName(name, codeColumn_); });
    if (found == columns_.end()) throw Exception(target_.Name() + ": Field '" + codeColumn_ + "' not found");
    codeIndex_ = static_cast<std::size_t>(found - columns_.begin());

    storage_.assign(columns_.size(), {});
    nullDefault_.assign(columns_.size(), 0);
    written_.assign(columns_.size(), 0);
    const Value name[] = {AnsiString(target_.TableName())};
    for (const auto& row : QueryRows(target_.Connection(),
                                     "SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH, "
                                     "IS_NULLABLE = 'YES' AND (COLUMN_DEFAULT IS NULL OR COLUMN_DEFAULT = 'NULL') "
                                     "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                     name)) {
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            if (!SameName(columns_[c], row[0])) continue;
            storage_[c] = StorageOf(row[1], row[2], row[3]);
            // 1 where the column is nullable and its default is NULL or the text 'NULL'.
            nullDefault_[c] = row[4] == "1" ? 1 : 0;
        }
    }
    key_ = target_.Connection().Use([&](Client& client) { return client.Keys(target_.TableName()).primaryKey; });
}

void CodeComparison::Add(const TUniTable::StagedRow& row) {
    // A column counts as written once any run row carries it, so Compare reads every column that
    // any row writes.
    for (std::size_t c = 0; c < row.present.size(); ++c) written_[c] |= row.present[c];
    const auto r = static_cast<std::uint32_t>(next_.size());
    next_.push_back(kNone);
    // A row without the code goes under the empty key; a code's first row starts a chain holding
    // just that row.
    auto [entry, fresh] =
        byCode_.try_emplace(row.present[codeIndex_] ? matchKey(row.values[codeIndex_]) : std::string(), Chain{r, r});
    // A later row of the code goes on the chain's tail: with rows 0 and 2 of code A, next_[0] and
    // last both become 2.
    if (!fresh) {
        next_[entry->second.last] = r;
        entry->second.last = r;
    }
    codes_.push_back(&entry->first);
}

CodeComparison::Result CodeComparison::Compare() {
    Result result;
    // The columns read back: the key, the code, and what the run writes.
    std::vector<std::string> read = key_;
    // Adds a column to the select list unless it is already there and returns its position; the
    // key columns go in first, so held begins with the row's key.
    auto slotOf = [&](const std::string& column) {
        const auto at = std::find_if(read.begin(), read.end(), [&](const std::string& n) { return SameName(n, column); });
        if (at != read.end()) return static_cast<std::size_t>(at - read.begin());
        read.push_back(column);
        return read.size() - 1;
    };
    const std::size_t codeSlot = slotOf(columns_[codeIndex_]);
    std::vector<std::size_t> compared;  // table columns
    std::vector<std::size_t> slot(columns_.size(), 0);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (!written_[c]) continue;
        compared.push_back(c);
        slot[c] = slotOf(columns_[c]);
    }

    // 0 = no table row met it, 1 = met and equal, 2 = met and differing.
    std::vector<std::uint8_t> taken(next_.size(), 0);
    std::vector<Changed> changed;
    TUniTable::StagedRow run;
    RowCollector collector(read);
    collector.OnRow = [&](std::vector<Value>& held) {
        ++result.tableRows;
        const std::string code = IsNull(held[codeSlot]) ? std::string() : matchKey(held[codeSlot]);
        const auto found = byCode_.find(code);
        if (found == byCode_.end() || found->second.first == kNone) {
            result.removed.push_back({std::vector<Value>(held.begin(), held.begin() + key_.size()), shownCode(code)});
            return;
        }
        const std::uint32_t r = found->second.first;
        // Takes the chain's head and moves it on. With run rows 0 and 2 of code A and three A rows
        // in the table, the first meets 0, the second 2, and the third finds kNone and counts as
        // removed.
        found->second.first = next_[r];
        target_.StagedAt(r, run);
        std::vector<std::size_t> differing;
        for (const std::size_t c : compared) {
            if (!run.present[c] && !nullDefault_[c]) continue;
            if (!SameStoredValue(run.values[c], held[slot[c]], storage_[c])) differing.push_back(c);
        }
        if (differing.empty()) {
            taken[r] = 1;
        } else {
            taken[r] = 2;
            std::vector<Value> seen(columns_.size());
            seen[codeIndex_] = held[codeSlot];
            for (const std::size_t c : compared) seen[c] = held[slot[c]];
            changed.push_back(
                {r, std::vector<Value>(held.begin(), held.begin() + key_.size()), std::move(differing), std::move(seen)});
        }
    };
    target_.Connection().Use([&](Client& client) {
        std::string sql = "SELECT ";
        for (std::size_t s = 0; s < read.size(); ++s) sql += (s ? ", " : "") + client.QuoteName(read[s]);
        sql += " FROM " + client.QuoteName(target_.TableName());
        // Without a primary key there is no ORDER BY, so rows of one code meet the run's rows in
        // whatever order the server sends them.
        if (!key_.empty()) {
            sql += " ORDER BY ";
            for (std::size_t k = 0; k < key_.size(); ++k) sql += (k ? ", " : "") + client.QuoteName(key_[k]);
        }
        client.Select(sql, {}, collector);
    });

    // Changed rows arrive in table order and are sorted back into run order; added and unchanged
    // come from taken, which is already in run order.
    std::sort(changed.begin(), changed.end(), [](const Changed& a, const Changed& b) { return a.row < b.row; });
    result.changed = std::move(changed);
    for (std::size_t r = 0; r < taken.size(); ++r) {
        if (taken[r] == 0) result.added.push_back(r);
        else if (taken[r] == 1) result.unchanged.push_back(r);
    }
    return result;
}

}  // namespace korvalo
