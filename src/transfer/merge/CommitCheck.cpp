#include "transfer/merge/CommitCheck.h"

#include "base/Exception.h"
#include "base/Language.h"
#include "db/Client.h"
#include "transfer/ServerQueries.h"

namespace korvalo {

CommitCheck::CommitCheck(std::string table, std::vector<std::string> keyColumns, std::vector<std::string> printed,
                         std::string codeColumn)
    : table_(std::move(table)),
      keyColumns_(std::move(keyColumns)),
      printed_(std::move(printed)),
      codeColumn_(std::move(codeColumn)) {}

void CommitCheck::Row(std::vector<Value> key) { items_.push_back({std::move(key), false, {}, {}}); }

void CommitCheck::NewCode(Value code) { items_.push_back({{std::move(code)}, true, {}, {}}); }

void CommitCheck::Before(Client& client) {
    // Locked until the transaction ends, so that whatever differs afterwards is this transaction's
    // doing and no other session's. A new code is not there yet, and an unindexed one would lock
    // every row it passes.
    const std::vector<Print> prints = readAll(client, true);
    for (std::size_t i = 0; i < items_.size(); ++i) items_[i].before = prints[i];
}

void CommitCheck::After(Client& client) {
    const std::vector<Print> prints = readAll(client, false);
    for (std::size_t i = 0; i < items_.size(); ++i) items_[i].after = prints[i];
}

TableChange CommitCheck::Find(Client& client) const {
    const std::vector<Print> now = readAll(client, false);
    bool written = false, asBefore = false, anyChanged = false;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (!item.before || !item.after || *item.before == *item.after) continue;
        anyChanged = true;
        // A row that is not there could be the shop's deletion just as well.
        if (!now[i].Present()) continue;
        if (now[i] == *item.after) written = true;
        if (now[i] == *item.before) asBefore = true;
    }
    if (!anyChanged) {
        throw Exception(Say("birleştirmenin yazdığı satırlardan bakılanlar değişmemişti",
                            "the rows of the merge that are looked at had not changed"));
    }
    if (written && !asBefore) return TableChange::Changed;
    if (asBefore && !written) return TableChange::Unchanged;
    if (written) {
        throw Exception(Say("bakılan satırların bir kısmı birleştirmenin yazdığı gibi, bir kısmı eskisi gibi: başka bir "
                            "oturum onları o zamandan beri değiştirdi",
                            "some of the rows looked at hold what the merge wrote and some what they held before: "
                            "another session has written them since"));
    }
    throw Exception(Say("bakılan satırlar ya yok ya da ne eskisi gibi ne de birleştirmenin yazdığı gibi; bir satırın "
                        "yokluğu dükkânın kendi silmesi de olabilir",
                        "the rows looked at are either gone or hold neither what they held before nor what the "
                        "merge wrote; a row that is gone may just as well have been deleted by the shop"));
}

std::vector<CommitCheck::Print> CommitCheck::readAll(Client& client, bool lock) const {
    const std::vector<Print> byKey = read(client, false, lock);
    const std::vector<Print> byCode = read(client, true, false);
    std::vector<Print> prints;
    std::size_t k = 0, c = 0;
    for (const Item& item : items_) prints.push_back(item.byCode ? byCode.at(c++) : byKey.at(k++));
    return prints;
}

// For each item, how many rows have its key or code, and one digest of them, whatever their order:
// each row's columns as hex text (a NULL as N), hashed, and the hashes folded with XOR. One pass
// over the rows of all items.
std::vector<CommitCheck::Print> CommitCheck::read(Client& client, bool byCode, bool lock) const {
    std::vector<const Item*> items;
    for (const Item& item : items_) {
        if (item.byCode == byCode) items.push_back(&item);
    }
    if (items.empty()) return {};
    std::string row;
    for (const std::string& column : printed_) {
        row += (row.empty() ? "" : ", ") + ("IFNULL(HEX(CONCAT(" + client.QuoteName(column) + ")), 'N')");
    }
    const std::string hash = "CAST(CONV(LEFT(MD5(CONCAT_WS(',', " + row + ")), 16), 16, 10) AS UNSIGNED)";
    std::string match, tuple, marks;
    if (byCode) {
        tuple = client.QuoteName(codeColumn_);
        match = tuple + " = ?";
        marks = "?";
    } else {
        for (std::size_t k = 0; k < keyColumns_.size(); ++k) {
            const std::string column = client.QuoteName(keyColumns_[k]);
            match += (k ? " AND " : "") + column + " = ?";
            tuple += (k ? ", " : "") + column;
            marks += k ? ", ?" : "?";
        }
        tuple = "(" + tuple + ")";
        marks = "(" + marks + ")";
    }
    std::string sql = "SELECT ";
    std::vector<Value> params;
    for (std::size_t i = 0; i < items.size(); ++i) {
        sql += (i ? ", " : "") + ("COUNT(CASE WHEN " + match + " THEN 1 END), COALESCE(BIT_XOR(CASE WHEN " + match +
                                  " THEN " + hash + " END), 0)");
        // Once for the count, once for the digest.
        for (int twice = 0; twice < 2; ++twice) params.insert(params.end(), items[i]->key.begin(), items[i]->key.end());
    }
    sql += " FROM " + client.QuoteName(table_) + " WHERE " + tuple + " IN (";
    for (std::size_t i = 0; i < items.size(); ++i) {
        sql += (i ? ", " : "") + marks;
        params.insert(params.end(), items[i]->key.begin(), items[i]->key.end());
    }
    sql += ")";
    if (lock) sql += " FOR UPDATE";
    const auto rows = QueryRows(client, sql, params);
    std::vector<Print> prints;
    for (std::size_t i = 0; i < items.size(); ++i) prints.push_back({rows.at(0).at(2 * i), rows.at(0).at(2 * i + 1)});
    return prints;
}

}  // namespace korvalo
