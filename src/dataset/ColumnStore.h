#pragma once

#include "dataset/FieldKinds.h"
#include "dataset/Value.h"

#include <cstdint>
#include <string>
#include <string_view>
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

    bool isNull(std::size_t row) const { return block(row).nulls[slot(row)] != 0; }
    std::int64_t intAt(std::size_t row) const { return block(row).ints[slot(row)]; }
    double realAt(std::size_t row) const { return block(row).reals[slot(row)]; }
    bool flagAt(std::size_t row) const { return block(row).flags[slot(row)] != 0; }
    std::string_view bytesAt(std::size_t row) const;
    std::u16string_view utf16At(std::size_t row) const;
    Value valueAt(std::size_t row) const;

    std::size_t memoryBytes() const;

private:
    static constexpr std::size_t kBlockRows = 4096;

    // One block's rows; its text lives in its own pool, addressed by each row's end offset.
    struct Block {
        std::vector<std::uint8_t> nulls;
        std::vector<std::int32_t> ints;  // integer columns that may be declared are all 32 bits or less
        std::vector<double> reals;
        std::vector<std::uint8_t> flags;
        std::string bytes;
        std::u16string utf16;
        std::vector<std::uint32_t> ends;
    };

    static std::size_t slot(std::size_t row) { return row % kBlockRows; }
    const Block& block(std::size_t row) const { return blocks_[row / kBlockRows]; }
    // The block the next row goes into, with its null flag set.
    Block& next(bool isNull) {
        if (size_ % kBlockRows == 0) startBlock();
        ++size_;
        Block& b = blocks_.back();
        b.nulls.push_back(isNull ? 1 : 0);
        return b;
    }
    void startBlock();

    Storage storage_;
    std::size_t size_ = 0;
    std::vector<Block> blocks_;
};

}  // namespace korvalo
