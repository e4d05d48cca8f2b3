#include "transfer/merge/CodeKey.h"

#include "base/AnsiString.h"
#include "db/TUniTable.h"
#include "transfer/ServerQueries.h"

#include <map>
#include <vector>

namespace korvalo {

CodeKey CodeKeyOf(TUniTable& target, std::string_view codeColumn) {
    const Value table[] = {AnsiString(target.TableName())};
    struct Index {
        bool unique = false;
        std::vector<std::string> columns;  // in index order
    };
    std::map<std::string, Index> indexes;
    for (auto& row : QueryRows(target.Connection(),
                               "SELECT INDEX_NAME, NON_UNIQUE = 0, COLUMN_NAME FROM information_schema.STATISTICS "
                               "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                               table)) {
        Index& index = indexes[row[0]];
        index.unique = row[1] == "1";
        index.columns.push_back(std::move(row[2]));
    }
    CodeKey key = CodeKey::None;
    for (const auto& [name, index] : indexes) {
        // An index helps a look by code only when the code comes first in it; a unique key of the
        // code with other columns lets the code itself repeat.
        if (!SameName(index.columns.front(), codeColumn)) continue;
        if (index.unique && index.columns.size() == 1) return CodeKey::Unique;
        key = CodeKey::Index;
    }
    return key;
}

std::string_view CodeKeyName(CodeKey key) {
    switch (key) {
        case CodeKey::Unique: return "unique";
        case CodeKey::Index: return "index";
        case CodeKey::None: return "none";
    }
    return "none";
}

}  // namespace korvalo
