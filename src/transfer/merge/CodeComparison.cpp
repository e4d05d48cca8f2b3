/*
 * Matches the run's staged rows with the target table's rows by code, and sorts each row into
 * added, changed, unchanged, removed or ambiguous. Prepare must come first: it sizes the
 * per-column vectors that Add fills and sets up the code column's collation keys. Add chains each
 * staged row under its code's match key and notes which columns rows write or leave out. Compare
 * reads the table once and meets rows by exact spelling as they stream in. It then meets the
 * leftovers by collation key in one further request to the server, and Restrict, when called,
 * shapes only that next Compare.
 */
#include "transfer/merge/CodeComparison.h"
#include "base/NumberText.h"

#include "base/Exception.h"
#include "base/Language.h"
#include "dataset/RowCollector.h"
#include "transfer/RunSummary.h"

#include <algorithm>
#include <cstdio>

namespace korvalo {

// Null, double and bool values fall through to an empty text.
std::string CodeText(const Value& v) {
    if (const auto* a = std::get_if<AnsiString>(&v)) return AnsiToUtf8(*a);
    if (const auto* w = std::get_if<WideString>(&v)) return ToUtf8(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return {};
}

// Each value is followed by a 0x1F separator, so a key {7, "AB"} gives "7" 0x1F "AB" 0x1F; doubles
// keep 17 digits so that nearby values do not print alike.
std::string KeyText(std::span<const Value> key) {
    std::string text;
    for (const Value& v : key) {
        if (const auto* d = std::get_if<double>(&v)) {
            text += GeneralText(*d, 17);
        } else if (const auto* b = std::get_if<bool>(&v)) {
            text += *b ? "1" : "0";
        } else {
            text += CodeText(v);
        }
        text += '\x1f';
    }
    return text;
}

namespace {

// What rows are matched by: 8-bit codes as their bytes, which is what their text compares by, without
// a conversion for every row; the rare code of another kind as its text.
std::string matchKey(const Value& v) {
    // The 0x01 prefix keeps codes of other kinds apart from 8-bit ones, e.g. the integer 42
    // becomes 0x01 "42". Callers map a null code to the empty string instead.
    if (const auto* a = std::get_if<AnsiString>(&v)) return *a;
    return "\x01" + CodeText(v);
}

// Undoes matchKey for display: it drops the prefix from UTF-8 text, or converts 8-bit bytes to
// UTF-8.
std::string shownCode(const std::string& key) {
    return !key.empty() && key[0] == '\x01' ? key.substr(1) : AnsiToUtf8(key);
}

// The code a collation key is taken of: without the blanks and control characters at its ends.
Value trimmedCode(const std::string& key) {
    // Prefixed keys come back as trimmed wide text, the others as trimmed 8-bit text, so the
    // collation keys see each code in its own kind.
    if (!key.empty() && key[0] == '\x01') return Trim(FromUtf8(std::string_view(key).substr(1)));
    return TrimAnsi(key);
}

}  // namespace

// codes_[row] points at the byCode_ key of the row's code, so no per-row copy of the code is kept.
std::string CodeComparison::CodeOf(std::size_t row) const { return shownCode(*codes_[row]); }

bool CodeComparison::Matches(std::size_t row, const Value& code) const {
    return (IsNull(code) ? std::string() : matchKey(code)) == *codes_[row];
}

// It walks from head rather than first, so it still lists every row of the code after Compare has
// advanced first.
std::vector<std::size_t> CodeComparison::RowsSpelled(const Value& code) const {
    std::vector<std::size_t> rows;
    const auto found = byCode_.find(IsNull(code) ? std::string() : matchKey(code));
    if (found == byCode_.end()) return rows;
    for (std::uint32_t r = found->second.head; r != kNone; r = next_[r]) rows.push_back(r);
    return rows;
}

// Requires Prepare to have run, since codeKeys_ is only set there; null codes are keyed as the
// empty text.
std::vector<std::string> CodeComparison::CollationKeysOf(const std::vector<Value>& codes) {
    std::vector<Value> texts;
    texts.reserve(codes.size());
    for (const Value& code : codes) texts.push_back(trimmedCode(IsNull(code) ? std::string() : matchKey(code)));
    return codeKeys_->Of(texts);
}

bool CodeComparison::ComparesLeftOut(std::size_t column) const {
    return described_[column].defaultKind == CatalogueColumn::Default::Null ||
           described_[column].defaultKind == CatalogueColumn::Default::Constant;
}

CodeComparison::CodeComparison(TUniTable& target, std::string_view codeColumn, std::string_view nameColumn)
    : target_(target), codeColumn_(codeColumn), nameColumn_(nameColumn) {}

// It may run again on the same object: every per-column vector is reassigned, and codeKeys_ is
// rebuilt.
void CodeComparison::Prepare(const TableCatalogue& catalogue) {
    columns_ = target_.ColumnNames();
    const auto found = std::find_if(columns_.begin(), columns_.end(),
                                    [&](const std::string& name) { return SameName(name, codeColumn_); });
    if (found == columns_.end()) throw Exception(target_.Name() + ": Field '" + codeColumn_ + "' not found");
    codeIndex_ = static_cast<std::size_t>(found - columns_.begin());
    // A name column that is given but not found also leaves nameIndex_ past the end, exactly as an
    // empty one does.
    nameIndex_ = nameColumn_.empty() ? columns_.size()
                                     : static_cast<std::size_t>(
                                           std::find_if(columns_.begin(), columns_.end(),
                                                        [&](const std::string& name) { return SameName(name, nameColumn_); }) -
                                           columns_.begin());

    described_.assign(columns_.size(), {});
    storage_.assign(columns_.size(), {});
    written_.assign(columns_.size(), 0);
    leftOut_.assign(columns_.size(), 0);
    memberItems_.clear();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        // A column the catalogue does not describe keeps a default description and storage, so it
        // has no default kind and is never compared when left out.
        const CatalogueColumn* column = catalogue.Column(columns_[c]);
        if (!column) continue;
        described_[c] = *column;
        storage_[c] = StorageOf(column->dataType, column->numericScale, column->characterLength, column->columnType);
        if (storage_[c].kind == ColumnStorage::Kind::Enum || storage_[c].kind == ColumnStorage::Kind::Set) {
            // Creates an empty item set, which marks the column as ENUM or SET for Add and
            // learnMembers.
            memberItems_[c];
        }
    }
    key_ = catalogue.PrimaryKey();
    codeKeys_.emplace(target_.Connection(), described_[codeIndex_]);
}

void CodeComparison::Add(const TUniTable::StagedRow& row) {
    // The flags accumulate across rows: a column that one row writes and another omits is both
    // written and left out.
    for (std::size_t c = 0; c < row.present.size(); ++c) {
        written_[c] |= row.present[c];
        leftOut_[c] |= !row.present[c];
    }
    for (auto& [c, items] : memberItems_) {
        if (!row.present[c]) continue;
        for (AnsiString& item : MemberItems(row.values[c], storage_[c])) items.insert(std::move(item));
    }
    // The row's index is its position in next_. A new code starts a chain Chain{r, r, r}; a
    // repeated code links the old last row to r.
    const auto r = static_cast<std::uint32_t>(next_.size());
    next_.push_back(kNone);
    auto [entry, fresh] =
        byCode_.try_emplace(row.present[codeIndex_] ? matchKey(row.values[codeIndex_]) : std::string(), Chain{r, r, r});
    if (!fresh) {
        next_[entry->second.last] = r;
        entry->second.last = r;
    }
    // unordered_map nodes keep their address through rehashing, so this pointer to the key stays
    // valid as rows are added.
    codes_.push_back(&entry->first);
}

// What an ENUM or SET column stores for each text the run writes to it: the member its collation
// holds equal, as the server tells by the keys of both.
void CodeComparison::learnMembers() {
    for (auto& [c, items] : memberItems_) {
        // Columns no row writes, or writes only empty sets to, cost no request to the server.
        if (!written_[c] || items.empty()) continue;
        ColumnStorage& storage = storage_[c];
        const std::vector<AnsiString> asked(items.begin(), items.end());
        // The table's members come first and the asked items after them, so LearnMembers can tell
        // the two apart by position within the one list of keys.
        std::vector<Value> texts(storage.members.begin(), storage.members.end());
        texts.insert(texts.end(), asked.begin(), asked.end());
        CollationKeys keys(target_.Connection(), described_[c]);
        LearnMembers(storage, asked, keys.Of(texts));
    }
}

// The constant defaults of the columns that some run rows leave out, as the table's own rows read
// them; none when the table is empty, and then nothing is compared with them.
std::vector<Value> CodeComparison::readDefaults(const std::vector<std::size_t>& compared) {
    std::vector<Value> defaults(columns_.size());
    std::vector<std::string> asked;
    for (const std::size_t c : compared) {
        if (leftOut_[c] && described_[c].defaultKind == CatalogueColumn::Default::Constant) asked.push_back(columns_[c]);
    }
    if (asked.empty()) return defaults;
    RowCollector collector(asked);
    // DEFAULT(col) needs a row to be evaluated on, so LIMIT 1 reads a single table row and an
    // empty table yields none.
    target_.Connection().Use([&](Client& client) {
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const std::string name = client.QuoteName(asked[i]);
            sql += (i ? ", DEFAULT(" : "DEFAULT(") + name + ") AS " + name;
        }
        client.Select(sql + " FROM " + client.QuoteName(target_.TableName()) + " LIMIT 1", {}, collector);
    });
    if (collector.Rows().empty()) return defaults;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            if (columns_[c] == asked[i]) defaults[c] = collector.Rows()[0][i];
        }
    }
    return defaults;
}

void CodeComparison::Restrict(std::vector<std::uint8_t> settled, std::function<std::string(Client&)> where) {
    // Both are consumed and cleared by the next Compare, so a restriction never outlives one
    // comparison.
    settled_ = std::move(settled);
    where_ = std::move(where);
}

CodeComparison::Result CodeComparison::Compare() {
    Result result;
    // The columns read back: the key, the code, and what the run writes.
    std::vector<std::string> read = key_;
    auto slotOf = [&](const std::string& column) {
        const auto at = std::find_if(read.begin(), read.end(), [&](const std::string& n) { return SameName(n, column); });
        if (at != read.end()) return static_cast<std::size_t>(at - read.begin());
        read.push_back(column);
        return read.size() - 1;
    };
    const std::size_t codeSlot = slotOf(columns_[codeIndex_]);
    // An index of -1 marks that there is no name column; the removed list checks it against the
    // row's size.
    const std::size_t nameSlot = nameIndex_ < columns_.size() ? slotOf(columns_[nameIndex_]) : static_cast<std::size_t>(-1);
    std::vector<std::size_t> compared;  // table columns
    std::vector<std::size_t> slot(columns_.size(), 0);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (!written_[c]) continue;
        compared.push_back(c);
        slot[c] = slotOf(columns_[c]);
    }
    // The ENUM and SET members must be learned before any row meets, because SameStoredValue
    // compares by storage_.
    learnMembers();
    const std::vector<Value> defaults = readDefaults(compared);
    // An empty storage compares defaults as already stored, since the server itself read them
    // back.
    const ColumnStorage asRead;

    // A run row's fate: 0 not met, 1 unchanged, 2 changed, 3 ambiguous.
    std::vector<std::uint8_t> taken = settled_.size() == next_.size() ? std::move(settled_)
                                                                       : std::vector<std::uint8_t>(next_.size(), 0);
    settled_.clear();
    const std::function<std::string(Client&)> where = std::move(where_);
    where_ = nullptr;
    std::vector<Changed> changed;
    TUniTable::StagedRow run;
    auto meet = [&](std::uint32_t r, const std::vector<Value>& held) {
        target_.StagedAt(r, run);
        std::vector<std::size_t> differing, defaulted;
        for (const std::size_t c : compared) {
            bool same = true;
            // A left-out column without a NULL or constant default keeps same true, so it is never
            // reported as differing.
            if (run.present[c]) {
                same = SameStoredValue(run.values[c], held[slot[c]], storage_[c]);
            } else if (described_[c].defaultKind == CatalogueColumn::Default::Null) {
                same = IsNull(held[slot[c]]);
            } else if (described_[c].defaultKind == CatalogueColumn::Default::Constant) {
                same = SameStoredValue(defaults[c], held[slot[c]], asRead);
            }
            if (same) continue;
            differing.push_back(c);
            if (!run.present[c]) defaulted.push_back(c);
        }
        if (differing.empty()) {
            taken[r] = 1;
            return;
        }
        // seen holds only the code and the compared columns; every other column stays null.
        taken[r] = 2;
        std::vector<Value> seen(columns_.size());
        seen[codeIndex_] = held[codeSlot];
        for (const std::size_t c : compared) seen[c] = held[slot[c]];
        changed.push_back({r, std::vector<Value>(held.begin(), held.begin() + key_.size()), std::move(differing),
                           std::move(defaulted), std::move(seen)});
    };

    // Table rows no exact spelling met, in table order, kept whole until the rest of the rows meet.
    std::vector<std::vector<Value>> strays;
    RowCollector collector(read);
    collector.OnRow = [&](std::vector<Value>& held) {
        ++result.tableRows;
        const std::string code = IsNull(held[codeSlot]) ? std::string() : matchKey(held[codeSlot]);
        const auto found = byCode_.find(code);
        // When the code's chain is exhausted, further table rows of that code become strays. If
        // run rows 3 and 8 are spelled "A" and the table holds "A" three times, rows 3 and 8 meet
        // the first two and the third table row is a stray.
        if (found == byCode_.end() || found->second.first == kNone) {
            strays.push_back(std::move(held));
            return;
        }
        const std::uint32_t r = found->second.first;
        // Advancing first, not head, hands the code's next run row to the next table row of the
        // same spelling.
        found->second.first = next_[r];
        meet(r, held);
    };
    target_.Connection().Use([&](Client& client) {
        std::string sql = "SELECT ";
        for (std::size_t s = 0; s < read.size(); ++s) sql += (s ? ", " : "") + client.QuoteName(read[s]);
        sql += " FROM " + client.QuoteName(target_.TableName());
        if (where) sql += " WHERE " + where(client);
        // Without a primary key there is no ORDER BY, so the table order that duplicates meet in
        // is whatever the server sends.
        if (!key_.empty()) {
            sql += " ORDER BY ";
            for (std::size_t k = 0; k < key_.size(); ++k) sql += (k ? ", " : "") + client.QuoteName(key_[k]);
        }
        client.Select(sql, {}, collector);
    });
    auto strayCode = [&](const std::vector<Value>& held) {
        return IsNull(held[codeSlot]) ? std::string() : matchKey(held[codeSlot]);
    };

    // The rest meet by collation key. A stray's fate: 0 removed, 1 met, 2 ambiguous.
    std::vector<std::uint8_t> strayFate(strays.size(), 0);
    std::vector<std::uint32_t> lone;
    for (std::uint32_t r = 0; r < taken.size(); ++r) {
        if (taken[r] == 0) lone.push_back(r);
    }
    // The server is asked only when both sides have leftovers; otherwise every lone run row is
    // added and every stray is removed.
    if (!lone.empty() && !strays.empty()) {
        std::vector<Value> texts;
        texts.reserve(lone.size() + strays.size());
        // The lone run rows come first and the strays after them, which is why a stray's key is
        // found at lone.size() + s.
        for (const std::uint32_t r : lone) texts.push_back(trimmedCode(*codes_[r]));
        for (const auto& held : strays) texts.push_back(trimmedCode(strayCode(held)));
        const std::vector<std::string> keys = codeKeys_->Of(texts);
        struct Group {
            std::vector<std::uint32_t> runs, strays;
        };
        // The string_view keys point into keys, which outlives groups in this block.
        std::unordered_map<std::string_view, Group> groups;
        for (std::size_t i = 0; i < lone.size(); ++i) groups[keys[i]].runs.push_back(lone[i]);
        for (std::uint32_t s = 0; s < strays.size(); ++s) {
            const auto found = groups.find(keys[lone.size() + s]);
            // A stray whose key no lone run row shares keeps fate 0 and is listed as removed.
            if (found != groups.end()) found->second.strays.push_back(s);
        }
        for (auto& [key, group] : groups) {
            // Run rows with no stray on their key keep fate 0 and are listed as added.
            if (group.strays.empty()) continue;
            if (group.runs.size() == 1 && group.strays.size() == 1) {
                meet(group.runs[0], strays[group.strays[0]]);
                strayFate[group.strays[0]] = 1;
                result.respelled.push_back(group.runs[0]);
                continue;
            }
            // For example, two run rows against one table row on the same key make all three
            // ambiguous: the run rows get fate 3 and are never added, and the stray gets fate 2
            // and is never removed.
            Ambiguous ambiguous;
            for (const std::uint32_t r : group.runs) {
                taken[r] = 3;
                ambiguous.rows.push_back(r);
            }
            for (const std::uint32_t s : group.strays) {
                strayFate[s] = 2;
                ambiguous.tableCodes.push_back(shownCode(strayCode(strays[s])));
            }
            result.ambiguous.push_back(std::move(ambiguous));
        }
        // Groups come out of an unordered_map in no set order. Each group's run rows are in
        // ascending run order, so front() is its first row.
        std::sort(result.ambiguous.begin(), result.ambiguous.end(),
                  [](const Ambiguous& a, const Ambiguous& b) { return a.rows.front() < b.rows.front(); });
    }
    for (std::size_t s = 0; s < strays.size(); ++s) {
        if (strayFate[s] != 0) continue;
        std::vector<Value>& held = strays[s];
        // The name can be moved out, since the stray is not used again.
        result.removed.push_back({std::vector<Value>(held.begin(), held.begin() + key_.size()), shownCode(strayCode(held)),
                                  nameSlot < held.size() ? std::move(held[nameSlot]) : Value{}});
    }

    // Rows met by collation key were appended after those met by exact spelling, so sorting
    // restores run order.
    std::sort(changed.begin(), changed.end(), [](const Changed& a, const Changed& b) { return a.row < b.row; });
    result.changed = std::move(changed);
    for (std::size_t r = 0; r < taken.size(); ++r) {
        // Fates 2 and 3 are already reported through changed and ambiguous.
        if (taken[r] == 0) result.added.push_back(r);
        else if (taken[r] == 1) result.unchanged.push_back(r);
    }
    return result;
}

void ReportAmbiguous(const CodeComparison& comparison, const std::vector<CodeComparison::Ambiguous>& ambiguous,
                     bool dryRun, RunSummary& summary, const std::function<void(const std::string&)>& notice) {
    auto joined = [](const std::vector<std::string>& codes) {
        std::string text;
        for (const std::string& code : codes) text += (text.empty() ? "" : ", ") + code;
        return text;
    };
    for (const CodeComparison::Ambiguous& a : ambiguous) {
        AmbiguousCode entry;
        for (const std::size_t r : a.rows) entry.source.push_back(comparison.CodeOf(r));
        entry.table = a.tableCodes;
        // The notice is optional, but the summary gets each entry either way; Say is given the
        // Turkish and the English wording.
        if (notice) {
            notice(Say("Belirsiz kod: kaynakta " + joined(entry.source) + "; tabloda " + joined(entry.table) +
                           ". Sunucu bunları aynı kod sayıyor ve hangi satırın hangisi olduğu bilinemiyor; " +
                           (dryRun ? "birleştirme bu satırlara dokunmazdı." : "bu satırlara dokunulmadı."),
                       "Ambiguous code: " + joined(entry.source) + " in the source; " + joined(entry.table) +
                           " in the table. The server holds them equal and which row is which cannot be told; " +
                           (dryRun ? "a merge would leave these rows alone." : "these rows were left alone.")));
        }
        summary.ambiguous.push_back(std::move(entry));
    }
}

}  // namespace korvalo
