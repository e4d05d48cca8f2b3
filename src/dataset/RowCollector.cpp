/*
 * Routes each result column to a slot by name and collects one row of Values per EndRow. Columns
 * must come first: it builds the routes and the fixed-length flags that Text and Wide consult.
 */
#include "dataset/RowCollector.h"

#include "base/AnsiString.h"

#include <algorithm>

namespace korvalo {

void RowCollector::Columns(std::span<const ColumnInfo> columns) {
    route_.assign(columns.size(), -1);
    fixed_.assign(columns.size(), 0);
    // A read-back returns the columns the open saw; only a table changed meanwhile needs the search.
    const bool asKnown = columns.size() == knownColumns_.size() && knownSlots_.size() == columns.size() &&
                         std::equal(columns.begin(), columns.end(), knownColumns_.begin(),
                                    [](const ColumnInfo& x, const ColumnInfo& y) { return x.name == y.name; });
    for (std::size_t c = 0; c < columns.size(); ++c) {
        fixed_[c] = IsFixedLength(columns[c].kind) ? 1 : 0;
        if (asKnown) {
            route_[c] = knownSlots_[c];
            continue;
        }
        // The first slot with the same name wins. A column that matches none keeps -1, so its
        // values are dropped.
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            if (SameName(slots_[s], columns[c].name)) {
                route_[c] = static_cast<int>(s);
                break;
            }
        }
    }
    current_.assign(slots_.size(), Value{});
}

void RowCollector::EndRow() {
    if (OnRow) {
        OnRow(current_);
    } else {
        rows_.push_back(std::move(current_));
    }
    // OnRow may move the values away, and push_back has moved them, so the row is refilled with
    // empty Values for every slot.
    current_.assign(slots_.size(), Value{});
}

}  // namespace korvalo
