#pragma once

#include "base/Exception.h"
#include "transfer/RecordRule.h"
#include "transfer/RunSummary.h"
#include "transfer/TargetWriter.h"
#include "transfer/TransferView.h"

#include <string>
#include <string_view>

namespace korvalo {

class TUniQuery;
struct CommandDef;

// Everything that tells one transfer command from another, with the components it runs on.
struct TransferCommand {
    const CommandDef& def;
    TUniTable& source;
    TUniTable& target;
    TUniQuery& clearer;
};

struct RunOptions {
    WriteMode mode = WriteMode::Rows;
    bool dryRun = false;      // compare with the table and write nothing, whatever the mode
    std::string historyPath;  // the run history; empty: none (and no comparison state beside it)
    // Merge and dry run: how old the comparison state kept beside the history may grow before a
    // run compares the whole table again ([transfer] full_compare_every).
    long long fullCompareEverySeconds = 24 * 3600;
    std::string mysqlTls;     // how the MySQL link is protected, for the summary
    // Merge: delete codes gone from the source, up to this share of the table ([transfer]
    // merge_removed and max_removed_percent, from the settings file at settingsPath).
    bool removeGone = true;
    int maxRemovedPercent = 10;
    std::string settingsPath;
    // The option that set maxRemovedPercent for this run; empty: the settings file did.
    std::string limitOption;
};

// Why a run failed, with the summary of what it did. The message is the cause's, followed by what
// the table holds now; the class name stays the cause's, as the logs show it.
class ETransferFailed : public Exception {
public:
    ETransferFailed(std::string message, std::string className, RunSummary summary)
        : Exception(std::move(message)), className_(std::move(className)), summary_(std::move(summary)) {}
    std::string_view ClassName() const noexcept override { return className_; }
    const RunSummary& Summary() const { return summary_; }

private:
    std::string className_;
    RunSummary summary_;
};

// One whole run, the same for the window and the command line:
//  - the source is read and the target checked (its fields, the rights and whatever the way of
//    writing needs) before anything changes;
//  - the table is held against other runs (GET_LOCK) from before its first change to the end;
//  - every source row passes through the record rule, with progress between rows and window
//    messages at most every 15 ms;
//  - the rows reach the table as options.mode decides.
// A refused row of a guarded command is logged and the run goes on; any other failure ends the run
// with ETransferFailed, after the way of writing has left the table as it promises. A stop
// requested through the view ends the run after the current row or batch, with result Stopped.
// Every run that got past its checks appends its summary to the run history.
RunSummary RunTransfer(const TransferCommand& command, TransferView& view, const RunOptions& options);

}  // namespace korvalo
