#pragma once

#include "base/Exception.h"
#include "transfer/TargetWriter.h"

#include <cstddef>
#include <string>

namespace korvalo {

// A merge would remove more of the table's rows than the settings allow; nothing was changed.
KORVALO_DECLARE_EXCEPTION(ERemovalLimit, Exception);

// A merge may remove rows only up to the context's share of the table, unless it removes 10 rows
// or fewer: everyday removals and small tables pass, a source read that came back empty or short
// does not. Empty when `removed` of the table's `tableRows` rows may go; else a message (in the
// program's language) that names the numbers, the setting and the file it lives in.
std::string RemovalLimitMessage(const WriterContext& context, std::size_t removed, std::size_t tableRows);

// A count as people read it: 4,858 (English), 4.858 (Turkish).
std::string GroupedCount(std::size_t n);

}  // namespace korvalo
