#include "transfer/merge/MergeApply.h"

#include "base/Language.h"
#include "dataset/RowCollector.h"
#include "db/TUniTable.h"
#include "transfer/Narrowing.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

namespace korvalo {

namespace {

// A refused statement costs about two statements for each halving of it; 1,000 rows keep that
// small and the statements few.
constexpr std::size_t kBatchRows = 1000;
// A prepared statement holds at most 65,535 placeholders.
constexpr std::size_t kMostParams = 60000;
constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);

bool takenKey(const EUniError& e) { return e.ErrorCode() == 1062 || e.ErrorCode() == 1586; }

// Sends `count` items from the front in statements of fit(at) items, and of fewer while a refused
// statement is narrowed down; refused(at, error) gets each item refused on its own.
template <typename Fit, typename Send, typename Refused>
void sendNarrowed(std::size_t count, Fit&& fit, Send&& send, Refused&& refused) {
    Narrowing narrowing;
    for (std::size_t at = 0; at < count;) {
        const std::size_t rows = narrowing.Active() ? narrowing.Next() : fit(at);
        try {
            send(at, rows);
            narrowing.WentIn(rows);
            at += rows;
        } catch (const EUniError& e) {
            if (e.Kind() != Fault::Row) throw;
            if (narrowing.Refused(rows)) refused(at++, e);
        }
    }
}

// Sends `count` items from the front in statements of fit(at) items.
template <typename Fit, typename Send>
void sendAll(std::size_t count, Fit&& fit, Send&& send) {
    for (std::size_t at = 0; at < count;) {
        const std::size_t rows = fit(at);
        send(at, rows);
        at += rows;
    }
}

// How many items from `at` fit one statement, each costing what cost(i, params, bytes) adds.
template <typename Cost>
std::size_t fitting(std::size_t at, std::size_t count, std::size_t byteLimit, Cost&& cost) {
    std::size_t params = 0, bytes = 0, rows = 0;
    while (at + rows < count && rows < kBatchRows) {
        std::size_t p = 0, b = 0;
        cost(at + rows, p, b);
        if (rows > 0 && (params + p > kMostParams || bytes + b > byteLimit)) break;
        params += p;
        bytes += b;
        ++rows;
    }
    return rows;
}

}  // namespace

MergeApply::MergeApply(const WriterContext& context, CodeComparison& comparison, const MergeOperations& operations,
                       std::size_t byteLimit)
    : c_(context), comparison_(comparison), operations_(operations), byteLimit_(byteLimit) {
    const std::vector<std::string>& columns = comparison_.ColumnNames();
    tracked_ = comparison_.KeyColumns();
    slot_.assign(columns.size(), kNoSlot);
    auto track = [&](std::size_t c) {
        const auto at = std::find_if(tracked_.begin(), tracked_.end(),
                                     [&](const std::string& name) { return SameName(name, columns[c]); });
        slot_[c] = static_cast<std::size_t>(at - tracked_.begin());
        if (at == tracked_.end()) tracked_.push_back(columns[c]);
    };
    track(comparison_.CodeColumn());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (comparison_.Written()[c]) track(c);
    }
    nameSlot_ = tracked_.size();
    if (comparison_.NameColumn() < columns.size()) {
        track(comparison_.NameColumn());
        nameSlot_ = slot_[comparison_.NameColumn()];
    }
    counts_.unchanged = operations_.unchanged;
}

void MergeApply::Apply() {
    lockCompared();
    remove();
    std::vector<Refusal> refused = updatePass(std::move(updates_));
    // Right before the inserts, so that a code the shop adds meanwhile is seen: the locking read
    // holds no gaps under READ COMMITTED.
    Placed placed = place(unplaced_);
    for (auto& twice : placed.spelledTwice) spelledTwice_.push_back(twice);
    for (Refusal& r : updatePass(std::move(placed.updates))) refused.push_back(std::move(r));
    for (Refusal& r : insertPass(placed.inserts)) refused.push_back(std::move(r));
    // Another row's change may have cleared the way since, as a name another row gave up.
    for (std::size_t before = 0; !refused.empty() && refused.size() != before;) {
        before = refused.size();
        std::vector<Update> updates;
        std::vector<std::size_t> inserts;
        for (Refusal& r : refused) {
            if (r.insert) inserts.push_back(r.row);
            else updates.push_back(std::move(r.update));
        }
        refused = updatePass(std::move(updates));
        for (Refusal& r : insertPass(inserts)) refused.push_back(std::move(r));
    }
    for (const auto& [row, refusal] : removalRefusals_) report(row, refusal);
    std::sort(spelledTwice_.begin(), spelledTwice_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [written, left] : spelledTwice_) reportSpelledTwice(written, left);
    std::sort(refused.begin(), refused.end(), [](const Refusal& a, const Refusal& b) { return a.row < b.row; });
    for (const Refusal& r : refused) {
        report(HeldRowName(c_.target, r.row, c_.codeColumn, c_.nameColumn), r.error);
    }
}

void MergeApply::lockCompared() {
    std::vector<std::span<const Value>> keys;
    for (const auto& update : operations_.updates) keys.push_back(update.key);
    for (const auto& removal : operations_.deletes) keys.push_back(removal.key);
    std::unordered_map<std::string, std::vector<Value>> now;
    for (std::vector<Value>& row : lockByKey(keys)) now.emplace(KeyText(keyOf(row)), std::move(row));

    const std::size_t code = comparison_.CodeColumn();
    unplaced_ = operations_.inserts;
    for (const MergeOperations::Update& update : operations_.updates) {
        const auto found = now.find(KeyText(update.key));
        // Deleted, or given another code: the run's row is looked for by its code.
        if (found == now.end() || codeOf(found->second) != update.seen[code]) {
            unplaced_.push_back(update.row);
            continue;
        }
        const std::vector<Value>& row = found->second;
        bool moved = false;
        for (std::size_t c = 0; c < slot_.size() && !moved; ++c) {
            moved = comparison_.Written()[c] && row[slot_[c]] != update.seen[c];
        }
        claimed_.insert(found->first);
        updates_.push_back({update.row, update.key, moved ? setAll(update.row) : setOf(update)});
    }
    for (const MergeOperations::Delete& removal : operations_.deletes) {
        const auto found = now.find(KeyText(removal.key));
        // Gone already, or given another code or name since: not the row the plan showed.
        if (found == now.end() || CodeText(codeOf(found->second)) != removal.code) continue;
        if (nameSlot_ < tracked_.size() && found->second[nameSlot_] != removal.name) continue;
        removals_.push_back(&removal);
    }
    std::sort(unplaced_.begin(), unplaced_.end());
}

// The rows that hold the codes meet the run's rows as the comparison meets them: by the exact
// spelling first, then by the collation.
MergeApply::Placed MergeApply::place(const std::vector<std::size_t>& rows) {
    Placed placed;
    std::vector<std::uint8_t> found(rows.size(), 0);
    LockedRows holders;
    for (std::vector<Value>& row : lockByCode(rows)) {
        if (!claimed_.contains(KeyText(keyOf(row)))) holders.push_back(std::move(row));
    }
    std::vector<std::uint8_t> used(holders.size(), 0);
    // A row this apply inserted holds a code another row of the run spelled so.
    auto insertedHere = [&](const Value& code) -> std::optional<std::size_t> {
        for (const std::size_t r : comparison_.RowsSpelled(code)) {
            if (r < inserted_.size() && inserted_[r]) return r;
        }
        return std::nullopt;
    };
    auto meet = [&](std::size_t h, std::size_t r) {
        used[h] = 1;
        found[r] = 1;
        if (const auto other = insertedHere(codeOf(holders[h]))) {
            // Refused as a second row of one code, as an atomic run's row would be.
            if (comparison_.Matches(rows[r], codeOf(holders[h]))) found[r] = 0;
            else placed.spelledTwice.emplace_back(*other, rows[r]);
            return;
        }
        std::vector<Value> key = keyOf(holders[h]);
        claimed_.insert(KeyText(key));
        placed.updates.push_back({rows[r], std::move(key), setAll(rows[r])});
    };
    for (std::size_t h = 0; h < holders.size(); ++h) {
        std::size_t r = 0;
        while (r < rows.size() && (found[r] || !comparison_.Matches(rows[r], codeOf(holders[h])))) ++r;
        if (r < rows.size()) meet(h, r);
    }
    std::vector<std::size_t> leftRows, leftHolders;
    std::vector<Value> codes;
    for (std::size_t h = 0; h < holders.size(); ++h) {
        if (!used[h]) leftHolders.push_back(h);
    }
    // The server is asked only when rows of both sides are left.
    if (!leftHolders.empty()) {
        TUniTable::StagedRow run;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (found[r]) continue;
            c_.target.StagedAt(rows[r], run);
            if (!run.present[comparison_.CodeColumn()]) continue;
            leftRows.push_back(r);
            codes.push_back(std::move(run.values[comparison_.CodeColumn()]));
        }
    }
    if (!leftRows.empty() && !leftHolders.empty()) {
        for (const std::size_t h : leftHolders) codes.push_back(codeOf(holders[h]));
        const std::vector<std::string> keys = comparison_.CollationKeysOf(codes);
        std::unordered_map<std::string_view, std::vector<std::size_t>> rowsOfKey;  // in run order
        for (std::size_t j = 0; j < leftRows.size(); ++j) rowsOfKey[keys[j]].push_back(leftRows[j]);
        for (std::size_t i = 0; i < leftHolders.size(); ++i) {
            const auto same = rowsOfKey.find(keys[leftRows.size() + i]);
            if (same == rowsOfKey.end()) continue;
            const auto r = std::find_if(same->second.begin(), same->second.end(), [&](std::size_t r) { return !found[r]; });
            if (r != same->second.end()) meet(leftHolders[i], *r);
        }
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!found[r]) placed.inserts.push_back(rows[r]);
    }
    return placed;
}

std::vector<std::uint8_t> MergeApply::setAll(std::size_t row) const {
    const TUniTable::StagedRow run = c_.target.StagedAt(row);
    std::vector<std::uint8_t> set(slot_.size(), Keep);
    for (std::size_t c = 0; c < set.size(); ++c) {
        if (comparison_.Written()[c]) set[c] = run.present[c] ? Given : Default;
    }
    return set;
}

std::vector<std::uint8_t> MergeApply::setOf(const MergeOperations::Update& update) const {
    const TUniTable::StagedRow run = c_.target.StagedAt(update.row);
    std::vector<std::uint8_t> set(slot_.size(), Keep);
    for (const std::size_t c : update.columns) set[c] = run.present[c] ? Given : Default;
    return set;
}

std::vector<Value> MergeApply::keyOf(const std::vector<Value>& locked) const {
    return {locked.begin(), locked.begin() + static_cast<std::ptrdiff_t>(comparison_.KeyColumns().size())};
}

std::string MergeApply::keyIn(Client& client, std::size_t rows) const {
    const std::vector<std::string>& key = comparison_.KeyColumns();
    std::string columns, marks;
    for (std::size_t k = 0; k < key.size(); ++k) {
        columns += (k ? ", " : "") + client.QuoteName(key[k]);
        marks += k ? ", ?" : "?";
    }
    if (key.size() > 1) {
        columns = "(" + columns + ")";
        marks = "(" + marks + ")";
    }
    std::string sql = columns + " IN (";
    for (std::size_t r = 0; r < rows; ++r) sql += (r ? ", " : "") + marks;
    return sql + ")";
}

MergeApply::LockedRows MergeApply::readWhere(Client& client, const std::string& where, const std::vector<Value>& params,
                                             bool lock) {
    std::string sql = "SELECT ";
    for (std::size_t s = 0; s < tracked_.size(); ++s) sql += (s ? ", " : "") + client.QuoteName(tracked_[s]);
    sql += " FROM " + client.QuoteName(c_.target.TableName()) + " WHERE " + where + (lock ? " FOR UPDATE" : "");
    RowCollector collector(tracked_);
    client.Select(sql, params, collector);
    return std::move(collector.Rows());
}

MergeApply::LockedRows MergeApply::lockByKey(const std::vector<std::span<const Value>>& keys) {
    LockedRows locked;
    const std::size_t width = comparison_.KeyColumns().size();
    sendAll(
        keys.size(), [&](std::size_t at) { return std::min({kBatchRows, kMostParams / width, keys.size() - at}); },
        [&](std::size_t at, std::size_t rows) {
            std::vector<Value> params;
            for (std::size_t r = at; r < at + rows; ++r) params.insert(params.end(), keys[r].begin(), keys[r].end());
            c_.target.Connection().Use([&](Client& client) {
                for (auto& row : readWhere(client, keyIn(client, rows), params, true)) locked.push_back(std::move(row));
            });
        });
    return locked;
}

// Found without locks, then locked by key: a locking read through a code without an index would
// wait on every row the shop holds anywhere in the table, and this transaction holds its own rows
// meanwhile. Under READ COMMITTED a locking read would keep no code free anyway: a code the shop
// inserts after the look is refused by a unique key on the code, and looked for again.
MergeApply::LockedRows MergeApply::lockByCode(const std::vector<std::size_t>& rows) {
    std::vector<Value> codes;
    for (const std::size_t r : rows) {
        TUniTable::StagedRow run = c_.target.StagedAt(r);
        if (run.present[comparison_.CodeColumn()]) codes.push_back(std::move(run.values[comparison_.CodeColumn()]));
    }
    LockedRows found;
    const TUniConnection& connection = c_.target.Connection();
    sendAll(
        codes.size(),
        [&](std::size_t at) {
            return fitting(at, codes.size(), byteLimit_, [&](std::size_t i, std::size_t& params, std::size_t& bytes) {
                params = 1;
                bytes = connection.SentBytes(codes[i]) + 4;
            });
        },
        [&](std::size_t at, std::size_t count) {
            const std::vector<Value> params(codes.begin() + static_cast<std::ptrdiff_t>(at),
                                            codes.begin() + static_cast<std::ptrdiff_t>(at + count));
            c_.target.Connection().Use([&](Client& client) {
                // The server compares the codes as the column's collation has it.
                std::string where = client.QuoteName(comparison_.ColumnNames()[comparison_.CodeColumn()]) + " IN (";
                for (std::size_t i = 0; i < count; ++i) where += i ? ", ?" : "?";
                for (auto& row : readWhere(client, where + ")", params, false)) found.push_back(std::move(row));
            });
        });
    if (found.empty()) return found;
    std::vector<std::vector<Value>> keys;
    for (const std::vector<Value>& row : found) keys.push_back(keyOf(row));
    return lockByKey({keys.begin(), keys.end()});
}

// The entry names the row after the server's text, as every refusal does.
void MergeApply::report(const RowName& row, const EUniError& refusal) {
    if (!c_.refused || !c_.refused(refusal, row)) throw refusal;
}

void MergeApply::reportSpelledTwice(std::size_t written, std::size_t left) {
    AmbiguousCode entry{{comparison_.CodeOf(written), comparison_.CodeOf(left)}, {comparison_.CodeOf(written)}};
    const std::string& first = entry.source[0];
    const std::string& second = entry.source[1];
    if (c_.notice) {
        c_.notice(Say("Belirsiz kod: kaynakta " + first + ", " + second +
                          ". Sunucu bunları aynı kod sayıyor ve tablo bir kodu bir kez alıyor; " + first +
                          " yazıldı, " + second + " eklenmedi.",
                      "Ambiguous code: " + first + ", " + second +
                          " in the source. The server holds them equal and the table takes a code once; " + first +
                          " was written, " + second + " was not added."));
    }
    c_.summary.ambiguous.push_back(std::move(entry));
}

// By explicit lists of keys, never by a search that would lock every row it passes.
void MergeApply::remove() {
    const std::size_t width = comparison_.KeyColumns().size();
    sendNarrowed(
        removals_.size(), [&](std::size_t at) { return std::min({kBatchRows, kMostParams / width, removals_.size() - at}); },
        [&](std::size_t at, std::size_t rows) {
            std::vector<Value> params;
            for (std::size_t r = at; r < at + rows; ++r) {
                params.insert(params.end(), removals_[r]->key.begin(), removals_[r]->key.end());
            }
            counts_.removed += c_.target.Connection().Use([&](Client& client) {
                return client.ExecuteBound(
                    "DELETE FROM " + client.QuoteName(c_.target.TableName()) + " WHERE " + keyIn(client, rows), params);
            });
        },
        [&](std::size_t at, const EUniError& e) {
            const MergeOperations::Delete& removal = *removals_[at];
            removalRefusals_.push_back({RowName{removal.code, IsNull(removal.name) ? "" : CodeText(removal.name)}, e});
        });
}

std::vector<MergeApply::Refusal> MergeApply::updatePass(std::vector<Update> updates) {
    std::vector<Refusal> refused;
    // Rows that set the same columns the same way share a statement, so that no row of it takes a
    // value through another row's expression.
    std::map<std::vector<std::uint8_t>, std::vector<Update>> bySet;
    for (Update& u : updates) bySet[u.set].push_back(std::move(u));
    const TUniConnection& connection = c_.target.Connection();
    const std::size_t width = comparison_.KeyColumns().size();
    // One row's storage for every row sized, so that sizing a statement allocates nothing per row.
    TUniTable::StagedRow run;
    for (auto& [set, group] : bySet) {
        const auto given = static_cast<std::size_t>(std::count(set.begin(), set.end(), Given));
        sendNarrowed(
            group.size(),
            [&](std::size_t at) {
                return fitting(at, group.size(), byteLimit_, [&](std::size_t i, std::size_t& params, std::size_t& bytes) {
                    params = width * (given + 1) + given;
                    c_.target.StagedAt(group[i].row, run);
                    for (std::size_t c = 0; c < set.size(); ++c) {
                        if (set[c] == Given) bytes += connection.SentBytes(run.values[c]) + 4;
                    }
                    for (const Value& k : group[i].key) bytes += (connection.SentBytes(k) + 4) * (given + 1);
                });
            },
            [&](std::size_t at, std::size_t rows) { sendUpdates(std::span(group).subspan(at, rows)); },
            [&](std::size_t at, const EUniError& e) { refused.push_back({group[at].row, false, std::move(group[at]), e}); });
    }
    return refused;
}

// One UPDATE: each column set by a CASE on the key, matched rows by the key list. A value equal to
// the row's changes nothing, and the server counts only the rows it changed.
void MergeApply::sendUpdates(std::span<const Update> updates) {
    const std::vector<std::string>& columns = comparison_.ColumnNames();
    const std::vector<std::string>& key = comparison_.KeyColumns();
    const std::vector<std::uint8_t>& set = updates.front().set;
    std::vector<TUniTable::StagedRow> runs;
    for (const Update& u : updates) runs.push_back(c_.target.StagedAt(u.row));
    const std::uint64_t changed = c_.target.Connection().Use([&](Client& client) {
        std::string sql = "UPDATE " + client.QuoteName(c_.target.TableName()) + " SET ";
        std::vector<Value> params;
        std::string when;
        if (key.size() == 1) {
            when = " WHEN ?";
        } else {
            for (std::size_t k = 0; k < key.size(); ++k) when += (k ? " AND " : " WHEN ") + client.QuoteName(key[k]) + " = ?";
        }
        bool first = true;
        for (std::size_t c = 0; c < set.size(); ++c) {
            if (set[c] == Keep) continue;
            sql += (first ? "" : ", ") + client.QuoteName(columns[c]) + " = ";
            first = false;
            if (set[c] == Default) {
                sql += "DEFAULT";
                continue;
            }
            sql += key.size() == 1 ? "CASE " + client.QuoteName(key[0]) : std::string("CASE");
            for (std::size_t u = 0; u < updates.size(); ++u) {
                sql += when + " THEN ?";
                params.insert(params.end(), updates[u].key.begin(), updates[u].key.end());
                params.push_back(runs[u].values[c]);
            }
            sql += " END";
        }
        for (const Update& u : updates) params.insert(params.end(), u.key.begin(), u.key.end());
        return client.ExecuteBound(sql + " WHERE " + keyIn(client, updates.size()), params);
    });
    counts_.changed += changed;
    counts_.unchanged += updates.size() - std::min<std::size_t>(changed, updates.size());
}

std::vector<MergeApply::Refusal> MergeApply::insertPass(const std::vector<std::size_t>& rows) {
    std::vector<Refusal> refused;
    std::vector<std::size_t> taken;
    std::vector<EUniError> takenErrors;
    const TUniConnection& connection = c_.target.Connection();
    TUniTable::StagedRow run;
    sendNarrowed(
        rows.size(),
        [&](std::size_t at) {
            return fitting(at, rows.size(), byteLimit_, [&](std::size_t i, std::size_t& params, std::size_t& bytes) {
                params = 0;  // bound as arrays: one placeholder a column, whatever the rows
                c_.target.StagedAt(rows[i], run);
                for (const Value& v : run.values) bytes += connection.SentBytes(v) + 4;
            });
        },
        [&](std::size_t at, std::size_t count) { sendInserts(std::span(rows).subspan(at, count)); },
        [&](std::size_t at, const EUniError& e) {
            if (takenKey(e)) {
                taken.push_back(rows[at]);
                takenErrors.push_back(e);
            } else {
                refused.push_back({rows[at], true, {}, e});
            }
        });
    if (taken.empty()) return refused;
    // A key refused the row: the application may have added its code since the locking read. Then
    // the row that holds the code now is updated instead.
    Placed placed = place(taken);
    for (auto& twice : placed.spelledTwice) spelledTwice_.push_back(twice);
    for (Refusal& r : updatePass(std::move(placed.updates))) refused.push_back(std::move(r));
    for (const std::size_t r : placed.inserts) {
        const auto at = static_cast<std::size_t>(std::find(taken.begin(), taken.end(), r) - taken.begin());
        refused.push_back({r, true, {}, takenErrors[at]});
    }
    return refused;
}

// In a savepoint: an array-bound insert that the server refuses may have written some of its rows.
void MergeApply::sendInserts(std::span<const std::size_t> rows) {
    const std::vector<std::string>& columns = comparison_.ColumnNames();
    const std::string& table = c_.target.TableName();
    std::vector<std::vector<Value>> values;
    std::vector<std::vector<std::uint8_t>> present;
    for (const std::size_t r : rows) {
        TUniTable::StagedRow row = c_.target.StagedAt(r);
        values.push_back(std::move(row.values));
        present.push_back(std::move(row.present));
    }
    c_.target.Connection().Use([&](Client& client) {
        client.Execute("SAVEPOINT korvalo_batch");
        try {
            if (rows.size() > 1) {
                client.InsertBatch(table, columns, values, present);
                return;
            }
            // A row on its own names only its columns, as a row-by-row run does.
            std::vector<std::string> named;
            std::vector<Value> given;
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (!present[0][c]) continue;
                named.push_back(columns[c]);
                given.push_back(values[0][c]);
            }
            client.Insert(table, named, given);
        } catch (const EUniError& e) {
            if (e.Kind() == Fault::Row) client.Execute("ROLLBACK TO SAVEPOINT korvalo_batch");
            throw;
        }
    });
    counts_.added += rows.size();
    for (const std::size_t r : rows) {
        if (r >= inserted_.size()) inserted_.resize(r + 1, 0);
        inserted_[r] = 1;
    }
}

}  // namespace korvalo
