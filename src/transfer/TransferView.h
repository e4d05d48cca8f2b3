#pragma once

#include "base/AnsiString.h"

#include <cstdint>
#include <string>

namespace korvalo {

class MergePlan;

// What a transfer run shows and asks of the window. The run has no widget code, so tests and
// benchmarks drive it without one.
class TransferView {
public:
    virtual ~TransferView() = default;
    // The progress label's whole text.
    virtual void SetProgress(const std::string& text) = 0;
    // The same progress as numbers, for views that draw it otherwise: row `row` of `total` is
    // being handled.
    virtual void RowProgress(std::int32_t /*row*/, std::int32_t /*total*/) {}
    // Empties the upper pane, then the lower one.
    virtual void ClearPanes() = 0;
    // One entry in the upper pane: a source row whose code is already in the target.
    virtual void AddDuplicateNotice(const WideString& text) = 0;
    // One entry in the lower pane; a CR LF in it starts a second line. UTF-8.
    virtual void AddErrorEntry(const std::string& text) = 0;
    // Dispatches every pending window message and returns without waiting.
    virtual void ProcessMessages() = 0;
    // The closing message box; returns when the operator closes it. UTF-8.
    virtual void ShowClosingMessage(const std::string& text) = 0;
    // True once the operator has asked to close the window: the run ends after the current row.
    virtual bool StopRequested() const { return false; }
    // A merge's plan, made exactly as a dry run makes it, before anything is written: true writes
    // it, false writes nothing and ends the run as previewed (unless the removal limit refuses the
    // plan, which ends it as refused). Called on the run's thread, before the merge's transaction.
    virtual bool ConfirmPlan(const MergePlan& /*plan*/) { return true; }
};

}  // namespace korvalo
