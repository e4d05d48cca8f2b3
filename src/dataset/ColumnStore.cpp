#include "dataset/ColumnStore.h"

#include "dataset/EDatabaseError.h"

#include <limits>

namespace korvalo {

ColumnStore::Storage ColumnStore::StorageFor(KindFamily family) {
    switch (family) {
        case KindFamily::WideText: return Storage::Utf16;
        case KindFamily::Integer: return Storage::Int;
        case KindFamily::Double: return Storage::Real;
        case KindFamily::Boolean: return Storage::Flag;
        default: return Storage::Bytes;
    }
}

void ColumnStore::reserve(std::size_t rows) {
    nulls_.reserve(rows);
    switch (storage_) {
        case Storage::Int: ints_.reserve(rows); break;
        case Storage::Real: reals_.reserve(rows); break;
        case Storage::Flag: flags_.reserve(rows); break;
        default: ends_.reserve(rows); break;
    }
}

void ColumnStore::clear() {
    *this = ColumnStore(storage_);
}

void ColumnStore::checkPoolSize(std::size_t poolSize) const {
    if (poolSize > std::numeric_limits<std::uint32_t>::max()) {
        throw EDatabaseError("A column holds more than 4 GB of text");
    }
}

void ColumnStore::pushNull() {
    nulls_.push_back(1);
    switch (storage_) {
        case Storage::Int: ints_.push_back(0); break;
        case Storage::Real: reals_.push_back(0.0); break;
        case Storage::Flag: flags_.push_back(0); break;
        case Storage::Bytes: ends_.push_back(static_cast<std::uint32_t>(bytes_.size())); break;
        case Storage::Utf16: ends_.push_back(static_cast<std::uint32_t>(utf16_.size())); break;
    }
}

void ColumnStore::pushInt(std::int64_t v) {
    switch (storage_) {
        case Storage::Int:
            nulls_.push_back(0);
            ints_.push_back(static_cast<std::int32_t>(v));
            break;
        case Storage::Real: pushReal(static_cast<double>(v)); break;
        case Storage::Flag: pushFlag(v != 0); break;
        case Storage::Bytes: pushBytes(std::to_string(v)); break;
        case Storage::Utf16: pushUtf16(AnsiToWide(std::to_string(v))); break;
    }
}

void ColumnStore::pushReal(double v) {
    if (storage_ != Storage::Real) {
        pushInt(static_cast<std::int64_t>(v));
        return;
    }
    nulls_.push_back(0);
    reals_.push_back(v);
}

void ColumnStore::pushFlag(bool v) {
    if (storage_ != Storage::Flag) {
        pushInt(v ? 1 : 0);
        return;
    }
    nulls_.push_back(0);
    flags_.push_back(v ? 1 : 0);
}

void ColumnStore::pushBytes(std::string_view v) {
    if (storage_ == Storage::Utf16) {
        pushUtf16(AnsiToWide(v));
        return;
    }
    if (storage_ != Storage::Bytes) throw EDatabaseError("Text delivered for a numeric column");
    checkPoolSize(bytes_.size() + v.size());
    nulls_.push_back(0);
    bytes_.append(v);
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void ColumnStore::pushUtf16(std::u16string_view v) {
    if (storage_ == Storage::Bytes) {
        pushBytes(WideToAnsi(v));
        return;
    }
    if (storage_ != Storage::Utf16) throw EDatabaseError("Text delivered for a numeric column");
    checkPoolSize(utf16_.size() + v.size());
    nulls_.push_back(0);
    utf16_.append(v);
    ends_.push_back(static_cast<std::uint32_t>(utf16_.size()));
}

void ColumnStore::push(const Value& v) {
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

std::string_view ColumnStore::bytesAt(std::size_t row) const {
    const std::uint32_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::string_view(bytes_).substr(begin, ends_[row] - begin);
}

std::u16string_view ColumnStore::utf16At(std::size_t row) const {
    const std::uint32_t begin = row == 0 ? 0 : ends_[row - 1];
    return std::u16string_view(utf16_).substr(begin, ends_[row] - begin);
}

Value ColumnStore::valueAt(std::size_t row) const {
    if (isNull(row)) return {};
    switch (storage_) {
        case Storage::Int: return std::int64_t{ints_[row]};
        case Storage::Real: return reals_[row];
        case Storage::Flag: return flagAt(row);
        case Storage::Bytes: return AnsiString(bytesAt(row));
        case Storage::Utf16: return WideString(utf16At(row));
    }
    return {};
}

std::size_t ColumnStore::memoryBytes() const {
    return nulls_.capacity() + ints_.capacity() * sizeof(std::int32_t) + reals_.capacity() * sizeof(double) +
           flags_.capacity() + bytes_.capacity() + utf16_.capacity() * sizeof(char16_t) +
           ends_.capacity() * sizeof(std::uint32_t);
}

}  // namespace korvalo
