#pragma once

#include "dataset/FieldKinds.h"
#include "dataset/Value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalo {

// The values of one declared field over all in-memory rows, held compactly: a table of 100,000
// rows and 130 columns must not cost much more than its values. Rows live in blocks of a fixed
// number of rows, so that growing never copies what is already held, nor maps twice the memory.
class ColumnStore {
public:
    enum class Storage : std::uint8_t { Bytes, Utf16, Int, Real, Flag };

    explicit ColumnStore(Storage storage) : storage_(storage) {}

    static Storage StorageFor(KindFamily family);

    Storage storage() const { return storage_; }
    std::size_t size() const { return size_; }
    void clear();

    void pushNull();
    void pushInt(std::int64_t v);
    void pushReal(double v);
    void pushFlag(bool v);
    void pushBytes(std::string_view v);
    void pushUtf16(std::u16string_view v);
    void push(const Value& v);
    // Forgets the rows from `rows` on.
    void truncate(std::size_t rows);

    bool isNull(std::size_t row) const {
        const std::size_t i = slot(row);
        return (block(row).nulls[i / 64] >> (i % 64)) & 1U;
    }
    std::int64_t intAt(std::size_t row) const { return block(row).ints[slot(row)]; }
    double realAt(std::size_t row) const {
        const Block& b = block(row);
        return b.reals.empty() ? static_cast<double>(b.hundredths[slot(row)]) / 100.0 : b.reals[slot(row)];
    }
    bool flagAt(std::size_t row) const { return block(row).flags[slot(row)] != 0; }
    std::string_view bytesAt(std::size_t row) const;
    std::u16string_view utf16At(std::size_t row) const;
    Value valueAt(std::size_t row) const;

    std::size_t memoryBytes() const;

private:
    static constexpr std::size_t kBlockRows = 4096;

    // One block's rows; its text lives in its own pool, addressed by each row's end offset. Every
    // part is as narrow as the block's values allow, so that a million rows of a few columns stay
    // small: nulls are bits, a double that is a whole number of hundredths (a price, a rate) is
    // held as that number, and the ends of a pool under 64 KiB take 16 bits. A block widens a part
    // when a value does not fit it.
    struct Block {
        std::vector<std::uint64_t> nulls;      // one bit a row
        std::vector<std::int32_t> ints;        // integer columns that may be declared are all 32 bits or less
        std::vector<std::int32_t> hundredths;  // while every double of the block is one exactly
        std::vector<double> reals;             // once one is not
        std::vector<std::uint8_t> flags;
        std::string bytes;
        std::u16string utf16;
        std::vector<std::uint16_t> ends16;     // while the pool is under 64 KiB units
        std::vector<std::uint32_t> ends32;     // once it is not

        std::size_t rows() const { return ends32.empty() ? ends16.size() : ends32.size(); }
        std::uint32_t end(std::size_t i) const { return ends32.empty() ? ends16[i] : ends32[i]; }
        void pushEnd(std::size_t end);
        void popEnd();
        void pushReal(double v);
    };

    static std::size_t slot(std::size_t row) { return row % kBlockRows; }
    const Block& block(std::size_t row) const { return blocks_[row / kBlockRows]; }
    // The block the next row goes into, with its null flag set.
    Block& next(bool isNull) {
        if (size_ % kBlockRows == 0) startBlock();
        const std::size_t i = slot(size_);
        ++size_;
        Block& b = blocks_.back();
        if (isNull) b.nulls[i / 64] |= std::uint64_t{1} << (i % 64);
        return b;
    }
    void startBlock();
    std::pair<std::uint32_t, std::uint32_t> span(std::size_t row) const;

    Storage storage_;
    std::size_t size_ = 0;
    std::vector<Block> blocks_;
};

}  // namespace korvalo
