#pragma once

#include "transfer/RecordRule.h"
#include "transfer/TransferView.h"

#include <string_view>

namespace korvalo {

class TUniQuery;

// Everything that tells one transfer command from another.
struct TransferCommand {
    bool clearsPanes;                  // both panes emptied before anything else
    std::string_view clearingStatement;
    TUniTable& source;
    TUniTable& target;
    TUniQuery& clearer;
    const RecordRule& rule;
    bool guarded;                      // failures of a row's insert are logged and the row dropped
    std::string_view closingMessage;   // UTF-8
};

// One whole run: the source is read and the target's declared fields are checked before the
// target is emptied, so a run that cannot succeed leaves the target as it was; then every source
// row passes through the record rule, with progress and window messages between rows.
// Exceptions other than the guarded ones leave the run. Returns false when the operator stopped it.
bool RunTransfer(const TransferCommand& command, TransferView& view);

}  // namespace korvalo
