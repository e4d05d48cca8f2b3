/*
 * Keeps one column's values in blocks of 4,096 rows. Each push turns its value into the column's
 * one storage form and goes through next(), which starts a new block at each boundary and sets the
 * row's null bit. Every block begins with its narrowest parts (16-bit text ends, doubles held as
 * hundredths) and widens a part when the first value that does not fit arrives. A row is read from
 * block row / 4096 at slot row % 4096. truncate() undoes pushes from the end, one row at a time.
 */
#include "dataset/ColumnStore.h"

#include "dataset/EDatabaseError.h"

#include <cmath>
#include <limits>
#include <optional>

namespace korvalo {

// Only four families get a storage of their own; every other family is held as 8-bit bytes.
ColumnStore::Storage ColumnStore::StorageFor(KindFamily family) {
    switch (family) {
        case KindFamily::WideText: return Storage::Utf16;
        case KindFamily::Integer: return Storage::Int;
        case KindFamily::Double: return Storage::Real;
        case KindFamily::Boolean: return Storage::Flag;
        default: return Storage::Bytes;
    }
}

// Drops every block with its memory; the storage kind stays, so the store can be filled again from
// row 0.
void ColumnStore::clear() {
    blocks_.clear();
    size_ = 0;
}

namespace {

// The double as a whole number of hundredths, when that number gives back exactly the same double
// (negative zero and NaN never do).
std::optional<std::int32_t> asHundredths(double v) {
    // nearbyint rounds halves to even under the default mode. 19.99 scales to 1999, and 1999 /
    // 100.0 gives back 19.99, so 1999 is held. 0.125 scales to 12.5, which rounds to 12, and 0.12
    // differs, so it is not.
    const double scaled = std::nearbyint(v * 100.0);
    // NaN fails both comparisons and ends up here, as does any value whose hundredths lie outside
    // the 32-bit range.
    if (!(scaled >= -2147483648.0 && scaled <= 2147483647.0)) return std::nullopt;
    const auto h = static_cast<std::int32_t>(scaled);
    // The sign test catches negative zero, which compares equal to the 0.0 that 0 gives back.
    if (static_cast<double>(h) / 100.0 != v || std::signbit(v) != std::signbit(static_cast<double>(h) / 100.0)) {
        return std::nullopt;
    }
    return h;
}

}  // namespace

void ColumnStore::Block::pushEnd(std::size_t end) {
    // The first end past 65,535 widens the block for good. The 16-bit ends already held are copied
    // into 32-bit ones and their memory is freed. A pool that reaches 70,000 bytes at slot 10
    // moves its ten earlier ends into ends32, and 70,000 goes there too.
    if (ends32.empty() && end > std::numeric_limits<std::uint16_t>::max()) {
        ends32.assign(ends16.begin(), ends16.end());
        ends32.reserve(kBlockRows);
        std::vector<std::uint16_t>().swap(ends16);
    }
    // Whichever vector is non-empty gives the block's width; rows() and end() choose the same way.
    if (ends32.empty()) ends16.push_back(static_cast<std::uint16_t>(end));
    else ends32.push_back(static_cast<std::uint32_t>(end));
}

void ColumnStore::Block::popEnd() {
    if (ends32.empty()) ends16.pop_back();
    else ends32.pop_back();
}

void ColumnStore::Block::pushReal(double v) {
    // While reals is empty the block is still in hundredths. The first inexact value turns the
    // hundredths held so far into doubles and frees them, and every later value of the block goes
    // to reals.
    if (reals.empty()) {
        if (const auto h = asHundredths(v)) {
            hundredths.push_back(*h);
            return;
        }
        reals.reserve(kBlockRows);
        for (const std::int32_t h : hundredths) reals.push_back(static_cast<double>(h) / 100.0);
        std::vector<std::int32_t>().swap(hundredths);
    }
    reals.push_back(v);
}

void ColumnStore::truncate(std::size_t rows) {
    // Rows go one at a time from the end, and each is undone in the way its push added it.
    while (size_ > rows) {
        Block& b = blocks_.back();
        const std::size_t i = slot(size_ - 1);
        // The bit must be cleared, because next() only sets bits; a later push into this slot
        // would otherwise read as null.
        b.nulls[i / 64] &= ~(std::uint64_t{1} << (i % 64));
        switch (storage_) {
            case Storage::Int: b.ints.pop_back(); break;
            case Storage::Real:
                // A block that has widened to reals stays widened.
                if (b.reals.empty()) b.hundredths.pop_back();
                else b.reals.pop_back();
                break;
            case Storage::Flag: b.flags.pop_back(); break;
            case Storage::Bytes:
                b.popEnd();
                // The pool is cut back to the end of the last row kept, or emptied when none is
                // left.
                b.bytes.resize(b.rows() == 0 ? 0 : b.end(b.rows() - 1));
                break;
            case Storage::Utf16:
                b.popEnd();
                b.utf16.resize(b.rows() == 0 ? 0 : b.end(b.rows() - 1));
                break;
        }
        --size_;
        // When the size falls on a block boundary, the now empty last block is dropped so that
        // next() starts a fresh one. Truncating 4,097 rows to 4,096 clears slot 0 of the second
        // block and then drops that block.
        if (slot(size_) == 0) blocks_.pop_back();
    }
}

void ColumnStore::startBlock() {
    const Block* previous = blocks_.empty() ? nullptr : &blocks_.back();
    // Sized like the block before it, its text pool rarely has to grow and copy.
    const std::size_t bytes = previous ? previous->bytes.size() + previous->bytes.size() / 16 : 0;
    const std::size_t units = previous ? previous->utf16.size() + previous->utf16.size() / 16 : 0;
    // Room is reserved in the part that the previous block ended in, wide ends or exact doubles.
    const bool wideEnds = previous && !previous->ends32.empty();
    const bool exactReals = previous && !previous->reals.empty();
    Block& b = blocks_.emplace_back();
    // 4,096 rows / 64 = 64 words, with every row starting as not null.
    b.nulls.assign(kBlockRows / 64, 0);
    switch (storage_) {
        case Storage::Int: b.ints.reserve(kBlockRows); break;
        case Storage::Real:
            if (exactReals) b.reals.reserve(kBlockRows);
            else b.hundredths.reserve(kBlockRows);
            break;
        case Storage::Flag: b.flags.reserve(kBlockRows); break;
        case Storage::Bytes:
        case Storage::Utf16:
            if (wideEnds) b.ends32.reserve(kBlockRows);
            else b.ends16.reserve(kBlockRows);
            b.bytes.reserve(bytes);
            b.utf16.reserve(units);
            break;
    }
}

void ColumnStore::pushNull() {
    // A null still takes a slot in the value vector, so that slots stay aligned with rows. valueAt
    // checks the bit first, so the placeholder is never read as a value. For text, an end equal to
    // the pool size gives an empty span.
    Block& b = next(true);
    switch (storage_) {
        case Storage::Int: b.ints.push_back(0); break;
        case Storage::Real: b.pushReal(0.0); break;
        case Storage::Flag: b.flags.push_back(0); break;
        case Storage::Bytes: b.pushEnd(b.bytes.size()); break;
        case Storage::Utf16: b.pushEnd(b.utf16.size()); break;
    }
}

void ColumnStore::pushInt(std::int64_t v) {
    // Each storage takes the integer in its own form: a double, true for any nonzero value, or its
    // decimal digits as text.
    switch (storage_) {
        case Storage::Int: next(false).ints.push_back(static_cast<std::int32_t>(v)); break;
        case Storage::Real: pushReal(static_cast<double>(v)); break;
        case Storage::Flag: pushFlag(v != 0); break;
        case Storage::Bytes: pushBytes(std::to_string(v)); break;
        case Storage::Utf16: pushUtf16(AnsiToWide(std::to_string(v))); break;
    }
}

void ColumnStore::pushReal(double v) {
    if (storage_ != Storage::Real) {
        // Outside Real storage the double goes on as an integer truncated toward zero (2.7 becomes
        // 2), and pushInt then converts it.
        pushInt(static_cast<std::int64_t>(v));
        return;
    }
    next(false).pushReal(v);
}

void ColumnStore::pushFlag(bool v) {
    if (storage_ != Storage::Flag) {
        // Outside Flag storage, true and false go on as 1 and 0.
        pushInt(v ? 1 : 0);
        return;
    }
    next(false).flags.push_back(v ? 1 : 0);
}

void ColumnStore::pushBytes(std::string_view v) {
    // 8-bit text in a UTF-16 column is widened first, and the numeric storages refuse text.
    if (storage_ == Storage::Utf16) {
        pushUtf16(AnsiToWide(v));
        return;
    }
    if (storage_ != Storage::Bytes) throw EDatabaseError("Text delivered for a numeric column");
    // A single value over half the 32-bit range is refused before anything is appended. The pool
    // check after the append keeps every end within the 32-bit ends.
    if (v.size() > std::numeric_limits<std::uint32_t>::max() / 2) throw EDatabaseError("A text value is too long");
    Block& b = next(false);
    b.bytes.append(v);
    if (b.bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw EDatabaseError("A column holds too much text");
    b.pushEnd(b.bytes.size());
}

void ColumnStore::pushUtf16(std::u16string_view v) {
    if (storage_ == Storage::Bytes) {
        pushBytes(WideToAnsi(v));
        return;
    }
    if (storage_ != Storage::Utf16) throw EDatabaseError("Text delivered for a numeric column");
    if (v.size() > std::numeric_limits<std::uint32_t>::max() / 2) throw EDatabaseError("A text value is too long");
    Block& b = next(false);
    b.utf16.append(v);
    if (b.utf16.size() > std::numeric_limits<std::uint32_t>::max()) throw EDatabaseError("A column holds too much text");
    b.pushEnd(b.utf16.size());
}

void ColumnStore::push(const Value& v) {
    // Each Value alternative goes to its own push; the last branch takes the remaining alternative
    // as UTF-16 text.
    std::visit(
        [this](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) pushNull();
            else if constexpr (std::is_same_v<T, std::int64_t>) pushInt(x);
            else if constexpr (std::is_same_v<T, double>) pushReal(x);
            else if constexpr (std::is_same_v<T, bool>) pushFlag(x);
            else if constexpr (std::is_same_v<T, AnsiString>) pushBytes(x);
            else pushUtf16(x);
        },
        v);
}

std::pair<std::uint32_t, std::uint32_t> ColumnStore::span(std::size_t row) const {
    const Block& b = block(row);
    const std::size_t i = slot(row);
    // With ends 5, 5, 12, slot 0 spans 0 to 5, slot 1 is an empty span at 5, and slot 2 is the 7
    // units from 5.
    const std::uint32_t begin = i == 0 ? 0 : b.end(i - 1);
    return {begin, b.end(i) - begin};
}

std::string_view ColumnStore::bytesAt(std::size_t row) const {
    const auto [begin, length] = span(row);
    return std::string_view(block(row).bytes).substr(begin, length);
}

std::u16string_view ColumnStore::utf16At(std::size_t row) const {
    const auto [begin, length] = span(row);
    return std::u16string_view(block(row).utf16).substr(begin, length);
}

Value ColumnStore::valueAt(std::size_t row) const {
    // The null bit decides before the storage is read, whatever placeholder the slot holds.
    if (isNull(row)) return {};
    switch (storage_) {
        case Storage::Int: return intAt(row);
        case Storage::Real: return realAt(row);
        case Storage::Flag: return flagAt(row);
        case Storage::Bytes: return AnsiString(bytesAt(row));
        case Storage::Utf16: return WideString(utf16At(row));
    }
    return {};
}

std::size_t ColumnStore::memoryBytes() const {
    // Counts reserved capacity, not used size, including the Block slots reserved in blocks_, so
    // the figure is what the store keeps hold of.
    std::size_t total = blocks_.capacity() * sizeof(Block);
    for (const Block& b : blocks_) {
        total += b.nulls.capacity() * sizeof(std::uint64_t) + b.ints.capacity() * sizeof(std::int32_t) +
                 b.hundredths.capacity() * sizeof(std::int32_t) + b.reals.capacity() * sizeof(double) +
                 b.flags.capacity() + b.bytes.capacity() + b.utf16.capacity() * sizeof(char16_t) +
                 b.ends16.capacity() * sizeof(std::uint16_t) + b.ends32.capacity() * sizeof(std::uint32_t);
    }
    return total;
}

}  // namespace korvalo
