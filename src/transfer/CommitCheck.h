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
// committed it: a few of the rows the transaction writes are read by key inside the transaction
// before its first write and after its last, and then again on the new link. A transaction is
// committed whole or not at all, so those rows as the merge wrote them mean committed, and as they
// were mean rolled back. Only the key and the columns the merge writes are read, so the web
// application's own columns changing meanwhile change nothing; it needs no right beyond SELECT,
// and nothing of it is left in the database.
class CommitCheck {
public:
    // printed: the columns read of each row (the key and the columns the merge writes).
    CommitCheck(std::string table, std::vector<std::string> keyColumns, std::vector<std::string> printed,
                std::string codeColumn);

    // A row the transaction deletes or updates, by its key; or one it inserts, by its code.
    void Row(std::vector<Value> key);
    void NewCode(Value code);
    bool Empty() const { return keys_.empty() && codes_.empty(); }

    // Inside the transaction: before its first write, and after its last.
    void Before(Client& client);
    void After(Client& client);
    // On a new link once the transaction's session has ended: Changed when the rows are as the
    // transaction wrote them, Unchanged when as they were. Throws Exception, saying so, when they
    // are neither (another session wrote them since) or were the same both times.
    TableChange Find(Client& client) const;

private:
    struct Print {
        std::string rows, digest;
        bool operator==(const Print&) const = default;
    };
    Print read(Client& client) const;

    std::string table_;
    std::vector<std::string> keyColumns_, printed_;
    std::string codeColumn_;
    std::vector<std::vector<Value>> keys_;
    std::vector<Value> codes_;
    std::optional<Print> before_, after_;
};

}  // namespace korvalo
