/*
 * Fingerprints the rows a merge writes, once before and once after the write, so that a later
 * reading can tell which of the two the table holds. Rows are picked by primary key through Row,
 * or by code through NewCode when no key was added. Find needs both fingerprints, and they must
 * differ.
 */
#include "transfer/CommitCheck.h"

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

void CommitCheck::Row(std::vector<Value> key) { keys_.push_back(std::move(key)); }

void CommitCheck::NewCode(Value code) { codes_.push_back(std::move(code)); }

void CommitCheck::Before(Client& client) {
    if (!Empty()) before_ = read(client);
}

void CommitCheck::After(Client& client) {
    if (!Empty()) after_ = read(client);
}

TableChange CommitCheck::Find(Client& client) const {
    // Without two different fingerprints a new reading could not tell the outcomes apart.
    if (!before_ || !after_ || *before_ == *after_) {
        throw Exception(Say("birleştirmenin yazdığı satırlardan bakılanlar değişmemişti",
                            "the rows of the merge that are looked at had not changed"));
    }
    const Print now = read(client);
    if (now == *after_) return TableChange::Changed;
    if (now == *before_) return TableChange::Unchanged;
    throw Exception(Say("birleştirmenin yazdığı satırlar ne eskisi gibi ne de birleştirmenin yazdığı gibi: başka bir "
                        "oturum onları o zamandan beri değiştirdi",
                        "the rows the merge wrote hold neither what they held before nor what the merge wrote: "
                        "another session has written them since"));
}

// How many of the rows are there, and one digest of them all, whatever their order: each row's
// columns as hex text (a NULL as N), hashed, and the hashes folded with XOR.
CommitCheck::Print CommitCheck::read(Client& client) const {
    std::string row;
    for (const std::string& column : printed_) {
        // Hex text has no comma, so a value cannot fake the separator that CONCAT_WS puts in, and
        // since N is no hex digit, a NULL differs from an empty string.
        row += (row.empty() ? "" : ", ") + ("IFNULL(HEX(CONCAT(" + client.QuoteName(column) + ")), 'N')");
    }
    // The first 16 hex digits of each row's MD5, read as a 64-bit number and folded with BIT_XOR.
    std::string sql = "SELECT COUNT(*), COALESCE(BIT_XOR(CAST(CONV(LEFT(MD5(CONCAT_WS(',', " + row +
                      ")), 16), 16, 10) AS UNSIGNED)), 0) FROM " + client.QuoteName(table_) + " WHERE ";
    std::vector<Value> params;
    // With a two-column key and three rows: (a, b) IN ((?, ?), (?, ?), (?, ?)), with six
    // parameters taken row by row.
    if (!keys_.empty()) {
        std::string tuple, marks;
        for (std::size_t k = 0; k < keyColumns_.size(); ++k) {
            tuple += (k ? ", " : "") + client.QuoteName(keyColumns_[k]);
            marks += k ? ", ?" : "?";
        }
        sql += "(" + tuple + ") IN (";
        for (std::size_t r = 0; r < keys_.size(); ++r) {
            sql += (r ? ", (" : "(") + marks + ")";
            params.insert(params.end(), keys_[r].begin(), keys_[r].end());
        }
        sql += ")";
    } else {
        sql += client.QuoteName(codeColumn_) + " IN (";
        for (std::size_t r = 0; r < codes_.size(); ++r) sql += r ? ", ?" : "?";
        sql += ")";
        params = codes_;
    }
    const auto rows = QueryRows(client, sql, params);
    return {rows.at(0).at(0), rows.at(0).at(1)};
}

}  // namespace korvalo
