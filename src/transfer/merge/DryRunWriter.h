#pragma once

#include "transfer/TargetWriter.h"

namespace korvalo {

// Writes nothing: holds every row the run would write against the rows the table holds, by code,
// and fills the summary's DryRunDiff.
std::unique_ptr<TargetWriter> MakeDryRunWriter(const WriterContext& context);

}  // namespace korvalo
