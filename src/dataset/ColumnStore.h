#pragma once

#include "dataset/FieldKinds.h"
#include "dataset/Value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

// The values of one declared field over all in-memory rows, held compactly: a table of 100,000
// rows and 130 columns must not cost much more than its values.
class ColumnStore {
public:
    enum class Storage : std::uint8_t { Bytes, Utf16, Int, Real, Flag };

    explicit ColumnStore(Storage storage) : storage_(storage) {}

    static Storage StorageFor(KindFamily family);

    Storage storage() const { return storage_; }
    std::size_t size() const { return nulls_.size(); }
    void reserve(std::size_t rows);
    void clear();

    void pushNull();
    void pushInt(std::int64_t v);
    void pushReal(double v);
    void pushFlag(bool v);
    void pushBytes(std::string_view v);
    void pushUtf16(std::u16string_view v);
    void push(const Value& v);

    bool isNull(std::size_t row) const { return nulls_[row] != 0; }
    std::int64_t intAt(std::size_t row) const { return ints_[row]; }
    double realAt(std::size_t row) const { return reals_[row]; }
    bool flagAt(std::size_t row) const { return flags_[row] != 0; }
    std::string_view bytesAt(std::size_t row) const;
    std::u16string_view utf16At(std::size_t row) const;
    Value valueAt(std::size_t row) const;

    std::size_t memoryBytes() const;

private:
    void checkPoolSize(std::size_t poolSize) const;

    Storage storage_;
    std::vector<std::uint8_t> nulls_;
    std::vector<std::int32_t> ints_;  // integer columns that may be declared are all 32 bits or less
    std::vector<double> reals_;
    std::vector<std::uint8_t> flags_;
    std::string bytes_;
    std::u16string utf16_;
    std::vector<std::uint32_t> ends_;  // end offset of each row's text in the pool
};

}  // namespace korvalo
