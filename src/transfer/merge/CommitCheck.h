#pragma once

#include "dataset/Value.h"
#include "transfer/RunSummary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalo {

class Client;

// Tells, on a new link after the answer to a merge's COMMIT was lost, whether the server had
// committed it: a few of the rows the transaction writes are read one by one inside the
// transaction before its first write (locked, so that nobody else changes them until it ends) and
// after its last, and then again on the new link. A transaction is committed whole or not at all,
// so a row there as the merge wrote it means committed, and one there as it was means rolled back.
// Only the key and the columns the merge writes are read, so the web application's own columns
// changing meanwhile change nothing; it needs no right beyond those the merge holds, and nothing of
// it is left in the database.
//
// The shop goes on writing once the transaction's session is gone, so a row is evidence only where
// the shop's own writes could not have put it: a row that is not there proves nothing (the shop
// deletes rows too), and rows that disagree, or a row that is neither, leave the outcome unknown.
class CommitCheck {
public:
    // printed: the columns read of each row (the key and the columns the merge writes).
    CommitCheck(std::string table, std::vector<std::string> keyColumns, std::vector<std::string> printed,
                std::string codeColumn);

    // A row the transaction deletes or updates, by its key; or one it inserts, by its code.
    void Row(std::vector<Value> key);
    void NewCode(Value code);
    bool Empty() const { return items_.empty(); }

    // Inside the transaction: before its first write, and after its last.
    void Before(Client& client);
    void After(Client& client);
    // On a new link once the transaction's session has ended: Changed when rows are there as the
    // transaction wrote them, Unchanged when as they were, and none says otherwise. Throws
    // Exception, saying why, when nothing tells.
    TableChange Find(Client& client) const;

private:
    // The rows found for one key or code: how many, and a digest of them.
    struct Print {
        std::string rows, digest;
        bool Present() const { return rows != "0"; }
        bool operator==(const Print&) const = default;
    };
    struct Item {
        std::vector<Value> key;  // the key's values, or the one code
        bool byCode = false;
        std::optional<Print> before, after;
    };
    // One print for each item found by code (byCode) or by key, in one statement; locks the rows
    // found by key when asked to.
    std::vector<Print> read(Client& client, bool byCode, bool lock) const;
    // Every item's print, in order; the rows found by key locked when asked to.
    std::vector<Print> readAll(Client& client, bool lock) const;

    std::string table_;
    std::vector<std::string> keyColumns_, printed_;
    std::string codeColumn_;
    std::vector<Item> items_;
};

}  // namespace korvalo
