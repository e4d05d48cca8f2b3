#pragma once

#include "dataset/Value.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace korvalo {

// A 64-bit hash of bytes. Not a cryptographic hash: it tells rows apart that differ by accident,
// and every byte, its place and the length count.
std::uint64_t Hash64(std::string_view bytes, std::uint64_t seed);

// A row's values as one 64-bit hash. Each value goes in with its kind and its length, so that NULL,
// '' and 0 differ, a text that holds the next value's bytes does not run into it, and a double is
// taken bit for bit as it arrived (never as a text of it: two renderings of one double differ).
class RowHasher {
public:
    void Null() { bytes_ += '\0'; }
    // A column the row leaves out (the run's rows only): not the same as NULL.
    void Absent() { bytes_ += '\x07'; }
    void Integer(std::int64_t v);
    void Double(double v);
    void Boolean(bool v) { bytes_ += v ? "\x03\x01" : "\x03"; }
    void Text(std::string_view v);
    void Wide(std::u16string_view v);
    void Add(const Value& v);
    // The row's hash; the hasher is ready for the next row.
    std::uint64_t Take();

private:
    void length(std::size_t n);
    std::string bytes_;
};

// What rows are met by, as the comparison by code meets them: 8-bit codes as their bytes, a code of
// another kind as its text after a mark, NULL as nothing. Two rows whose codes meet byte for byte
// give the same text here, so they fall in the same segment wherever their row was read.
std::string CodeMeetingText(const Value& code);
std::uint64_t CodeHash(std::string_view meetingText);

// What one segment of rows holds, as a count and the sum of their row hashes (128 bits, so that
// no row's hash is lost; a sum rather than XOR, so that a row held twice does not cancel out).
struct SegmentDigest {
    std::uint32_t rows = 0;
    std::uint64_t low = 0, high = 0;

    void Add(std::uint64_t rowHash) {
        ++rows;
        low += rowHash;
        if (low < rowHash) ++high;
    }
    bool operator==(const SegmentDigest&) const = default;
};

}  // namespace korvalo
