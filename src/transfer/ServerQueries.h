#pragma once

#include "dataset/Value.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

class Client;
class TUniConnection;
class TUniTable;
class TableCatalogue;

// Every row of a small query, each value as UTF-8 text (NULL as empty). For catalogue look-ups
// and locks, not for table data.
std::vector<std::vector<std::string>> QueryRows(TUniConnection& connection, std::string_view sql,
                                                std::span<const Value> params);
// The same on a client at hand (a link of TUniConnection::Aside).
std::vector<std::vector<std::string>> QueryRows(Client& client, std::string_view sql, std::span<const Value> params);

// Refuses, before anything changes, a table whose engine cannot roll back (MyISAM, Aria, ...): a
// way of writing that relies on one transaction (`way`, for example "atomic") would otherwise
// leave half of a refused batch behind. The message names the engine and the ways out.
void RequireTransactions(const TableCatalogue& catalogue, std::string_view way);

// A privilege a way of writing needs, with what it is needed for (for the message).
struct Right {
    const char* privilege;
    const char* turkishUse;
    const char* englishUse;
};
// Refuses before anything changes when the MySQL user lacks one of the rights on the target table,
// naming the first one missing.
void RequireRights(const TableCatalogue& catalogue, std::span<const Right> rights);

// The most bytes of values a batch statement may carry: a batch must fit in one packet, counted in
// the bytes the session sends (SentBytes), with room for the statement's own bytes.
std::size_t BatchByteLimit(TUniConnection& connection);

// SHA-1 of a UTF-8 text, in hex, as the server computes it: the same on every machine and build.
std::string ServerSha1(TUniConnection& connection, std::string_view text);

}  // namespace korvalo
