#pragma once

#include "transfer/TargetWriter.h"

namespace korvalo {

// Writes only the differences: holds the run's rows against the table's by code at the end, then in
// one short transaction (MergeApply.h) deletes the rows of codes gone from the source, updates the
// columns that differ, and inserts the new codes. Rows that did not change get no statement at all.
std::unique_ptr<TargetWriter> MakeMergeWriter(const WriterContext& context);

}  // namespace korvalo
