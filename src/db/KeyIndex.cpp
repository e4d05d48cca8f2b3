/*
 * Maps each value of one column to its first row in an open-addressing table of 64-bit slots, each
 * holding a 32-bit fold of the value's hash above the row plus one. Lookups probe linearly and
 * reread candidate values from the ColumnStore passed in, which must be the one the rows came
 * from. grow keeps the table a power of two at most half full, so every probe reaches an empty
 * slot.
 */
#include "db/KeyIndex.h"

#include "base/AnsiString.h"

#include <bit>
#include <functional>
#include <limits>
#include <stdexcept>

namespace korvalo {

namespace {

// The row's value as the index compares it; nullopt for a null or a value that cannot be a key.
std::optional<std::string_view> keyOf(const ColumnStore& store, std::size_t row, std::string& scratch) {
    if (store.isNull(row)) return std::nullopt;
    switch (store.storage()) {
        case ColumnStore::Storage::Bytes: return UpToNul(store.bytesAt(row));
        // Wide text and integers are converted into scratch, so the returned view lives only until
        // scratch is next written.
        case ColumnStore::Storage::Utf16: scratch = WideToAnsi(store.utf16At(row)); return scratch;
        case ColumnStore::Storage::Int: scratch = std::to_string(store.intAt(row)); return scratch;
        default: return std::nullopt;
    }
}

// Folds the 64-bit hash to the 32 bits a slot keeps.
std::uint32_t hashOf(std::string_view key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

KeyIndex::KeyIndex(const ColumnStore& store) {
    grow(store.size());
    for (std::size_t row = 0; row < store.size(); ++row) Add(store, row);
}

std::size_t KeyIndex::probe(const ColumnStore& store, std::string_view key, std::uint32_t hash, bool& found) const {
    const std::size_t mask = slots_.size() - 1;
    // A local scratch, not scratch_: Add's key may view scratch_, which rereading a candidate
    // would overwrite.
    std::string scratch;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        const std::uint32_t row = rowOf(slot);
        if (row == kEmpty) {
            found = false;
            return i;
        }
        if (row != kGone && hashOf(slot) == hash && keyOf(store, row - 1, scratch) == key) {
            found = true;
            return i;
        }
    }
}

std::optional<std::size_t> KeyIndex::Find(const ColumnStore& store, std::string_view key) const {
    bool found = false;
    // Qualified, since the static member hashOf hides the free one inside the class.
    const std::size_t i = probe(store, key, korvalo::hashOf(key), found);
    if (!found) return std::nullopt;
    return rowOf(slots_[i]) - 1;
}

void KeyIndex::Add(const ColumnStore& store, std::size_t row) {
    const auto key = keyOf(store, row, scratch_);
    if (!key) return;
    // Row plus one must stay below kGone: row 0xFFFFFFFE would be stored as 0xFFFFFFFF and read as
    // removed.
    if (row >= kGone - 1) throw std::length_error("too many rows to index");
    // Grown before probing so the index found is in the final table; 8 used of 16 slots grows to
    // 32.
    if ((used_ + 1) * 2 > slots_.size()) grow(used_ + 1);
    const std::uint32_t hash = korvalo::hashOf(*key);
    bool found = false;
    const std::size_t i = probe(store, *key, hash, found);
    if (found) return;
    slots_[i] = (std::uint64_t{hash} << 32) | static_cast<std::uint32_t>(row + 1);
    ++used_;
}

void KeyIndex::Remove(const ColumnStore& store, std::size_t row) {
    const auto key = keyOf(store, row, scratch_);
    if (!key) return;
    bool found = false;
    const std::size_t i = probe(store, *key, korvalo::hashOf(*key), found);
    // Only the value's first row is held; a later one was never added.
    if (found && rowOf(slots_[i]) == row + 1) slots_[i] = (slots_[i] & ~std::uint64_t{0xFFFFFFFF}) | kGone;
}

void KeyIndex::grow(std::size_t rows) {
    // At most half full, so that a probe stays short; the gone slots are dropped on the way.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, rows * 2 + 2));
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(capacity, 0);
    used_ = 0;
    const std::size_t mask = capacity - 1;
    for (const std::uint64_t slot : old) {
        const std::uint32_t row = rowOf(slot);
        if (row == kEmpty || row == kGone) continue;
        // Reinserted by the stored hash, so no value is reread from the store.
        std::size_t i = hashOf(slot) & mask;
        while (rowOf(slots_[i]) != kEmpty) i = (i + 1) & mask;
        slots_[i] = slot;
        ++used_;
    }
}

}  // namespace korvalo
