#pragma once

#include <string_view>

namespace korvalo {

class TUniTable;

// What the code column leads in the table's indexes. A merge looks for the codes it is about to add
// right before it adds them; only a unique key on the code alone keeps a code that the shop adds
// after that look from being added a second time. Without any index the look reads the whole
// table, which widens that moment.
enum class CodeKey { Unique, Index, None };

CodeKey CodeKeyOf(TUniTable& target, std::string_view codeColumn);

// As the summary and its JSON name it: "unique", "index" or "none".
std::string_view CodeKeyName(CodeKey key);

}  // namespace korvalo
