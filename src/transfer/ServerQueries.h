#pragma once

#include "dataset/Value.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

class TUniConnection;

// Every row of a small query, each value as UTF-8 text (NULL as empty). For catalogue look-ups
// and locks, not for table data.
std::vector<std::vector<std::string>> QueryRows(TUniConnection& connection, std::string_view sql,
                                                std::span<const Value> params);

// Refuses, before anything changes, a table whose engine cannot roll back (MyISAM, Aria, ...): a
// way of writing that relies on one transaction (`way`, for example "atomic") would otherwise
// leave half of a refused batch behind. The message names the engine and the ways out.
void RequireTransactions(TUniConnection& connection, const std::string& table, std::string_view way);

// SHA-1 of a UTF-8 text, in hex, as the server computes it: the same on every machine and build.
std::string ServerSha1(TUniConnection& connection, std::string_view text);

}  // namespace korvalo
