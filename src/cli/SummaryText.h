#pragma once

#include "transfer/RunSummary.h"

#include <string>

namespace korvalo {

// The end-of-run summary for standard error, several lines, each ending in a newline: the counts,
// the mode, the time and pace, what the table holds now and how the MySQL link was protected.
std::string SummaryText(const RunSummary& summary, const std::string& table, int stopSignal);

// What the table holds after the run, as one sentence.
std::string TableOutcome(const RunSummary& summary, const std::string& table, int stopSignal);

// How a merge or a dry run compared with the table: `segments: 3 of 8,192 segments read, 36 rows
// read from the table (100,000 hashed)`, or `full` and why.
std::string CompareLine(const CompareCounts& compare);

}  // namespace korvalo
