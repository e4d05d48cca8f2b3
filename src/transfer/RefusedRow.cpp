/*
 * Names a refused row by its code and name, and formats its refusal both for the run summary and
 * for the lower pane. The name comes from a row the target holds staged, or from the target's new
 * row while it is in insert mode. A column that is absent, or a null field, gives empty text.
 */
#include "transfer/RefusedRow.h"

#include "base/AnsiString.h"
#include "base/Exception.h"
#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/merge/CodeComparison.h"

#include <algorithm>

namespace korvalo {

RowName HeldRowName(TUniTable& target, std::size_t row, std::string_view codeColumn, std::string_view nameColumn) {
    const TUniTable::StagedRow held = target.StagedAt(row);
    const std::vector<std::string> columns = target.ColumnNames();
    auto text = [&](std::string_view column) {
        // Columns are matched with SameName, and the staged value at the same index becomes text
        // through CodeText.
        const auto at = std::find_if(columns.begin(), columns.end(), [&](const std::string& c) { return SameName(c, column); });
        return at == columns.end() ? std::string() : CodeText(held.values[static_cast<std::size_t>(at - columns.begin())]);
    };
    return {text(codeColumn), text(nameColumn)};
}

RowName NewRowName(TUniTable& target, std::string_view codeColumn, std::string_view nameColumn) {
    if (!target.InInsertMode()) return {};
    auto text = [&](std::string_view column) {
        const TField* field = target.FindField(column);
        return field && !field->IsNull() ? AnsiToUtf8(field->AsString()) : std::string();
    };
    return {text(codeColumn), text(nameColumn)};
}

Refusal RefusalOf(const Exception& e, const RowName& row) { return {row.code, row.name, e.Message()}; }

std::string RefusalEntry(const Exception& e, const RowName& row) {
    std::string named;
    // With neither a code nor a name, the entry is just the two exception lines. A name without a
    // code still prints the code label, followed by empty text.
    if (!row.code.empty() || !row.name.empty()) {
        named = Say(" — kod: " + row.code, " — code: " + row.code);
        if (!row.name.empty()) named += Say(", ad: " + row.name, ", name: " + row.name);
    }
    return "Exception class name = " + std::string(e.ClassName()) + "\r\nException message = " + e.Message() + named;
}

}  // namespace korvalo
