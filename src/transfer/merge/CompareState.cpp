/*
 * Keeps one table's comparison state in a file: a text head (a format line, the owner on its own
 * line, then the definition in hex, the time and the segment count), followed by a fixed binary
 * record for each segment. Save builds the whole image in memory, writes it to a sibling file with
 * a random suffix and renames it over the path. Load reads the file whole and rejects it unless
 * the head parses and the bytes after it are exactly one record per segment.
 */
#include "transfer/merge/CompareState.h"

#include "base/Platform.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace korvalo {

namespace {

// A text head, then one fixed-size record a segment, integers little-endian on every system.
constexpr std::string_view kMagic = "korvalo compare state 1\n";
// Two digests of a 4-byte row count and two 8-byte halves, plus one in-step byte: 2 × 20 + 1 = 41
// bytes.
constexpr std::size_t kRecord = 2 * (4 + 8 + 8) + 1;

// Lowest byte first; for example, v = 0x0102 with bytes = 2 appends 0x02 then 0x01, and any bits
// above the given width are dropped.
void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

// Advances p past the bytes it reads; the caller must already have checked that they are there.
std::uint64_t get(const unsigned char*& p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(*p++) << (8 * i);
    return v;
}

void putDigest(std::string& out, const SegmentDigest& d) {
    put(out, d.rows, 4);
    put(out, d.low, 8);
    put(out, d.high, 8);
}

SegmentDigest getDigest(const unsigned char*& p) {
    SegmentDigest d;
    d.rows = static_cast<std::uint32_t>(get(p, 4));
    d.low = get(p, 8);
    d.high = get(p, 8);
    return d;
}

}  // namespace

std::optional<CompareState> CompareState::Load(const std::string& path) {
    std::FILE* file = platform::OpenFile(path, "rb");
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || bytes.compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;

    // The head: the owner on a line of its own, then the definition, the time and the count.
    std::size_t at = kMagic.size();
    const std::size_t ownerEnd = bytes.find('\n', at);
    if (ownerEnd == std::string::npos) return std::nullopt;
    CompareState state;
    state.owner = bytes.substr(at, ownerEnd - at);
    at = ownerEnd + 1;
    const std::size_t headEnd = bytes.find('\n', at);
    if (headEnd == std::string::npos) return std::nullopt;
    unsigned long long definition = 0, count = 0;
    long long when = 0;
    if (std::sscanf(bytes.substr(at, headEnd - at).c_str(), "%llx %lld %llu", &definition, &when, &count) != 3) {
        return std::nullopt;
    }
    at = headEnd + 1;
    // The count must be a power of two (count & (count - 1) clears the lowest set bit, leaving
    // zero only for powers of two) and at most 2^24. The remaining length must then equal count ×
    // 41, so 4 segments need 164 bytes. This is what bounds every read in the loop below.
    if (count == 0 || (count & (count - 1)) != 0 || count > (1u << 24) || bytes.size() - at != count * kRecord) {
        return std::nullopt;
    }
    state.definition = definition;
    state.wholeComparedAt = when;
    state.segments.resize(count);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    for (Segment& s : state.segments) {
        s.source = getDigest(p);
        s.table = getDigest(p);
        // Only the byte 1 reads as in step; any other value reads as not in step.
        s.inStep = *p++ == 1;
    }
    return state;
}

bool CompareState::Save(const std::string& path) const {
    // A newline in the owner would end its line early, and Load would then parse the wrong text as
    // the head.
    if (owner.find('\n') != std::string::npos) return false;
    std::string bytes(kMagic);
    bytes += owner + "\n";
    char head[80];
    std::snprintf(head, sizeof head, "%llx %lld %llu\n", static_cast<unsigned long long>(definition),
                  static_cast<long long>(wholeComparedAt), static_cast<unsigned long long>(segments.size()));
    bytes += head;
    bytes.reserve(bytes.size() + segments.size() * kRecord);
    for (const Segment& s : segments) {
        putDigest(bytes, s.source);
        putDigest(bytes, s.table);
        bytes += s.inStep ? '\x01' : '\x00';
    }
    std::random_device random;
    char suffix[32];
    // The random suffix keeps two runs that save together from writing the same temporary file.
    std::snprintf(suffix, sizeof suffix, ".new-%08x", static_cast<unsigned>(random()));
    const std::string fresh = path + suffix;
    if (!platform::AppendPrivately(fresh, bytes)) {
        std::error_code ignored;
        std::filesystem::remove(platform::PathOf(fresh), ignored);
        return false;
    }
    std::error_code error;
    // The rename replaces whatever state is at the path. On failure, the temporary file is removed
    // and the old state is left as it was.
    std::filesystem::rename(platform::PathOf(fresh), platform::PathOf(path), error);
    if (error) {
        std::filesystem::remove(platform::PathOf(fresh), error);
        return false;
    }
    return true;
}

}  // namespace korvalo
