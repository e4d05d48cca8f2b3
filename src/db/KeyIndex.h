#pragma once

#include "dataset/ColumnStore.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

// For one column of a binding's rows: each value → the first row holding it. The table holds only
// row numbers and a part of each value's hash, and reads the values from the column itself, so a
// million codes cost 16 MB instead of a node, a string and a bucket each.
//
// A value is the column's text up to its first NUL (8-bit text), wide text in the ANSI code page,
// or a whole number in decimal; a null is never indexed.
class KeyIndex {
public:
    // Every row the column holds now.
    explicit KeyIndex(const ColumnStore& store);

    std::optional<std::size_t> Find(const ColumnStore& store, std::string_view key) const;
    // The row has just joined the column; a value already indexed keeps its first row.
    void Add(const ColumnStore& store, std::size_t row);
    // The row is about to leave the column, and every row after it with it.
    void Remove(const ColumnStore& store, std::size_t row);

private:
    static constexpr std::uint32_t kEmpty = 0, kGone = 0xFFFFFFFF;
    // A slot: the hash's upper half, then the row plus one (or kEmpty, kGone).
    static std::uint32_t rowOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
    static std::uint32_t hashOf(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }

    // The slot holding key, or where it would go.
    std::size_t probe(const ColumnStore& store, std::string_view key, std::uint32_t hash, bool& found) const;
    void grow(std::size_t rows);

    std::vector<std::uint64_t> slots_;
    std::size_t used_ = 0;  // slots not empty, the gone ones too
    mutable std::string scratch_;
};

}  // namespace korvalo
