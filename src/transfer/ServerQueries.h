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

}  // namespace korvalo
