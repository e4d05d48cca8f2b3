#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvalo {

class RunHistory;

struct Status {
    std::string text;    // for standard output
    bool alarm = false;  // a last run failed, or is older than maxAge
};

// For each command and the database it writes into: the last run's time, result and counts, and
// the current streak. maxAge in seconds; now in seconds since 1970. historyPath only names the
// file in the text.
Status StatusReport(const RunHistory& history, const std::string& historyPath, std::optional<std::int64_t> maxAge,
                    std::int64_t now);

}  // namespace korvalo
