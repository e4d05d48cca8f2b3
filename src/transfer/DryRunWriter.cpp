#include "transfer/DryRunWriter.h"

#include "base/Exception.h"

namespace korvalo {

std::unique_ptr<TargetWriter> MakeDryRunWriter(const WriterContext&) {
    throw Exception("A dry run is not available yet");
}

}  // namespace korvalo
