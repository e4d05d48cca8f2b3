/*
 * Reduces rows and codes to 64-bit hashes for segment digests. RowHasher writes each value into a
 * byte buffer with a kind tag and, for texts, a length; Take then hashes the buffer with Hash64
 * and clears it for the next row. CodeMeetingText gives the text that decides which segment a row
 * falls in, and CodeHash hashes it with its own seed.
 */
#include "transfer/merge/RowDigest.h"

#include "base/AnsiString.h"
#include "transfer/merge/CodeComparison.h"

#include <cstring>

namespace korvalo {

namespace {

constexpr std::uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kMul3 = 0x165667B19E3779F9ull;

// r must be from 1 to 63; a shift by 64 is undefined, and the calls here use 27, 29 and 31.
std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Every input bit reaches every output bit.
std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// Builds the word little-endian whatever the host order, with missing high bytes left zero: bytes
// 01 02 give 0x0201.
std::uint64_t load(const unsigned char* p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return w;
}

}  // namespace

std::uint64_t Hash64(std::string_view bytes, std::uint64_t seed) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    // Two lanes, mixed into each other at the end.
    std::uint64_t a = seed ^ (n * kMul1), b = rotl(seed, 29) ^ kMul3;
    while (n >= 16) {
        a = rotl((a ^ (load(p, 8) * kMul2)), 31) * kMul1;
        b = rotl((b ^ (load(p + 8, 8) * kMul1)), 27) * kMul2;
        p += 16;
        n -= 16;
    }
    // Example: 20 bytes take one 16-byte round, then the 4-byte tail goes to lane a only; a tail
    // of 9 to 15 bytes is split across both lanes.
    if (n > 8) {
        a = rotl((a ^ (load(p, 8) * kMul2)), 31) * kMul1;
        b = rotl((b ^ (load(p + 8, n - 8) * kMul1)), 27) * kMul2;
    } else if (n > 0) {
        a = rotl((a ^ (load(p, n) * kMul2)), 31) * kMul1;
    }
    return finish(a ^ finish(b + kMul3));
}

void RowHasher::length(std::size_t n) {
    // The length is stored as 4 bytes, low byte first, after truncation to 32 bits.
    const auto v = static_cast<std::uint32_t>(n);
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    bytes_.append(bytes, 4);
}

void RowHasher::Integer(std::int64_t v) {
    bytes_ += '\x01';
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
    bytes_.append(bytes, 8);
}

void RowHasher::Double(double v) {
    bytes_ += '\x02';
    std::uint64_t bits;
    // Copying the bits keeps 0.0 and -0.0 apart, and NaNs apart by payload.
    std::memcpy(&bits, &v, sizeof bits);
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (8 * i));
    bytes_.append(bytes, 8);
}

void RowHasher::Text(std::string_view v) {
    bytes_ += '\x04';
    length(v.size());
    bytes_ += v;
}

void RowHasher::Wide(std::u16string_view v) {
    bytes_ += '\x05';
    // The length counts UTF-16 units, each then written low byte first.
    length(v.size());
    for (const char16_t u : v) {
        bytes_ += static_cast<char>(u & 0xFF);
        bytes_ += static_cast<char>(u >> 8);
    }
}

void RowHasher::Add(const Value& v) {
    if (IsNull(v)) return Null();
    if (const auto* i = std::get_if<std::int64_t>(&v)) return Integer(*i);
    if (const auto* d = std::get_if<double>(&v)) return Double(*d);
    if (const auto* b = std::get_if<bool>(&v)) return Boolean(*b);
    if (const auto* a = std::get_if<AnsiString>(&v)) return Text(*a);
    if (const auto* w = std::get_if<WideString>(&v)) return Wide(*w);
}

std::uint64_t RowHasher::Take() {
    // The seed is fixed, so a row hashes the same in every run, which kept digests rely on.
    const std::uint64_t h = Hash64(bytes_, 0x6B6F7276616C6F31ull);
    bytes_.clear();
    return h;
}

// As CodeComparison's own match key (its matchKey), which this must follow.
std::string CodeMeetingText(const Value& code) {
    // NULL gives the same empty text as an empty 8-bit code. Other kinds carry the \x01 mark, so
    // the integer 5 does not meet the 8-bit code "5".
    if (IsNull(code)) return {};
    if (const auto* a = std::get_if<AnsiString>(&code)) return *a;
    return "\x01" + CodeText(code);
}

// A seed distinct from the row hash's, so the same bytes give unrelated values in the two uses.
std::uint64_t CodeHash(std::string_view meetingText) { return Hash64(meetingText, 0x7365676D656E7473ull); }

}  // namespace korvalo
