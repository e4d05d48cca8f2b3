#pragma once

#include "transfer/merge/RowDigest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalo {

// What a comparison of one table found, kept for the next run of the same command on it: each
// segment's digest on both sides, and whether the segment was in step (its rows met one for one,
// byte for byte by code, and none of them differed). A segment whose digests are both as kept, and
// which was in step, is in step still; only the others need to be read and compared.
struct CompareState {
    // Whose state it is: the command, the source and the table (servers, databases, names).
    std::string owner;
    // The table's definition and how the session reads it: a changed one voids the state.
    std::uint64_t definition = 0;
    // When the last comparison of the whole table was (seconds since 1970, UTC).
    std::int64_t wholeComparedAt = 0;
    struct Segment {
        SegmentDigest source, table;
        bool inStep = false;
    };
    std::vector<Segment> segments;  // a power of two of them

    // Nothing when the file is missing, unreadable or not a state of this format.
    static std::optional<CompareState> Load(const std::string& path);
    // Written whole beside its place and then put in it, readable by the user alone, so that a
    // reader never sees half a state and two runs ending together leave one of theirs. False when
    // that fails; the next run then compares the whole table.
    bool Save(const std::string& path) const;
};

}  // namespace korvalo
