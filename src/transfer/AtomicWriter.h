#pragma once

#include "transfer/TargetWriter.h"

namespace korvalo {

// Builds the new rows in a table of its own beside the target and swaps it in with one RENAME at
// the end: readers see the old rows until then, and a failure leaves them as they were.
std::unique_ptr<TargetWriter> MakeAtomicWriter(const WriterContext& context);

}  // namespace korvalo
