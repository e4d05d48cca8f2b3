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

void ColumnStore::clear() {
    blocks_.clear();
    size_ = 0;
}

void ColumnStore::truncate(std::size_t rows) {
    while (size_ > rows) {
        Block& b = blocks_.back();
        b.nulls.pop_back();
        switch (storage_) {
            case Storage::Int: b.ints.pop_back(); break;
            case Storage::Real: b.reals.pop_back(); break;
            case Storage::Flag: b.flags.pop_back(); break;
            case Storage::Bytes:
                b.ends.pop_back();
                b.bytes.resize(b.ends.empty() ? 0 : b.ends.back());
                break;
            case Storage::Utf16:
                b.ends.pop_back();
                b.utf16.resize(b.ends.empty() ? 0 : b.ends.back());
                break;
        }
        --size_;
        if (b.nulls.empty()) blocks_.pop_back();
    }
}

void ColumnStore::startBlock() {
    const Block* previous = blocks_.empty() ? nullptr : &blocks_.back();
    // Sized like the block before it, its text pool rarely has to grow and copy.
    const std::size_t bytes = previous ? previous->bytes.size() + previous->bytes.size() / 16 : 0;
    const std::size_t units = previous ? previous->utf16.size() + previous->utf16.size() / 16 : 0;
    Block& b = blocks_.emplace_back();
    b.nulls.reserve(kBlockRows);
    switch (storage_) {
        case Storage::Int: b.ints.reserve(kBlockRows); break;
        case Storage::Real: b.reals.reserve(kBlockRows); break;
        case Storage::Flag: b.flags.reserve(kBlockRows); break;
        case Storage::Bytes:
            b.ends.reserve(kBlockRows);
            b.bytes.reserve(bytes);
            break;
        case Storage::Utf16:
            b.ends.reserve(kBlockRows);
            b.utf16.reserve(units);
            break;
    }
}

void ColumnStore::pushNull() {
    Block& b = next(true);
    switch (storage_) {
        case Storage::Int: b.ints.push_back(0); break;
        case Storage::Real: b.reals.push_back(0.0); break;
        case Storage::Flag: b.flags.push_back(0); break;
        case Storage::Bytes: b.ends.push_back(static_cast<std::uint32_t>(b.bytes.size())); break;
        case Storage::Utf16: b.ends.push_back(static_cast<std::uint32_t>(b.utf16.size())); break;
    }
}

void ColumnStore::pushInt(std::int64_t v) {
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
        pushInt(static_cast<std::int64_t>(v));
        return;
    }
    next(false).reals.push_back(v);
}

void ColumnStore::pushFlag(bool v) {
    if (storage_ != Storage::Flag) {
        pushInt(v ? 1 : 0);
        return;
    }
    next(false).flags.push_back(v ? 1 : 0);
}

void ColumnStore::pushBytes(std::string_view v) {
    if (storage_ == Storage::Utf16) {
        pushUtf16(AnsiToWide(v));
        return;
    }
    if (storage_ != Storage::Bytes) throw EDatabaseError("Text delivered for a numeric column");
    if (v.size() > std::numeric_limits<std::uint32_t>::max() / 2) throw EDatabaseError("A text value is too long");
    Block& b = next(false);
    b.bytes.append(v);
    if (b.bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw EDatabaseError("A column holds too much text");
    b.ends.push_back(static_cast<std::uint32_t>(b.bytes.size()));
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
    b.ends.push_back(static_cast<std::uint32_t>(b.utf16.size()));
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
    const Block& b = block(row);
    const std::size_t i = slot(row);
    const std::uint32_t begin = i == 0 ? 0 : b.ends[i - 1];
    return std::string_view(b.bytes).substr(begin, b.ends[i] - begin);
}

std::u16string_view ColumnStore::utf16At(std::size_t row) const {
    const Block& b = block(row);
    const std::size_t i = slot(row);
    const std::uint32_t begin = i == 0 ? 0 : b.ends[i - 1];
    return std::u16string_view(b.utf16).substr(begin, b.ends[i] - begin);
}

Value ColumnStore::valueAt(std::size_t row) const {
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
    std::size_t total = blocks_.capacity() * sizeof(Block);
    for (const Block& b : blocks_) {
        total += b.nulls.capacity() + b.ints.capacity() * sizeof(std::int32_t) + b.reals.capacity() * sizeof(double) +
                 b.flags.capacity() + b.bytes.capacity() + b.utf16.capacity() * sizeof(char16_t) +
                 b.ends.capacity() * sizeof(std::uint32_t);
    }
    return total;
}

}  // namespace korvalo
