#pragma once

#include "base/AnsiString.h"
#include "transfer/merge/MergePlan.h"
#include "transfer/TransferView.h"

#include <QObject>
#include <QTimer>

class QPlainTextEdit;

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvalo {

class TForm1;

// What a run reports to the window, from the run's own thread. The run only notes what is to be
// shown and never waits for the window; the window's thread shows it at its next turn (every
// 20 ms while a run goes on), before any box and when the run has ended. Pane entries keep their
// order, and a clearing of the panes drops the entries noted before it.
class WindowView final : public QObject, public TransferView {
    Q_OBJECT

public:
    // What ConfirmPlan does with a merge's plan.
    enum class PlanRule {
        Write,        // writes it without asking
        Preview,      // keeps it and writes nothing, unless there is nothing to write
        WriteIfSame,  // writes it when it is the plan kept before (by fingerprint), else keeps it
    };

    explicit WindowView(TForm1& form);

    // On the window's thread, before a run. expected: the fingerprint WriteIfSame compares with.
    void Begin(PlanRule rule, std::uint64_t expected = 0);
    // On the window's thread, when the run has ended: shows what is left to show.
    void End();
    // Shows what the run has reported so far; on the window's thread. Waits for nothing: while the
    // run's thread holds what it reports (and may have been put aside by a busy machine while it
    // does), the window shows it at its next turn.
    void Flush();
    // The operator asked to close: the run ends after its current row or batch.
    void RequestStop() { stop_ = true; }
    // After a run: the closing box's text, when the run asked for one.
    std::optional<std::string> TakeClosingMessage();
    // After a run: the merge's plan, when the run described one.
    std::optional<MergePreview> TakePlan();

    // TransferView, called on the run's thread.
    void SetProgress(const std::string& text) override;
    void ClearPanes() override;
    void AddDuplicateNotice(const WideString& text) override;
    void AddErrorEntry(const std::string& text) override;
    // Nothing: the run goes on a thread of its own and the window dispatches its own events.
    void ProcessMessages() override;
    void ShowClosingMessage(const std::string& text) override;
    bool StopRequested() const override { return stop_; }
    bool ConfirmPlan(const MergePlan& plan) override;

private:
    TForm1& form_;
    QTimer timer_;
    std::atomic<bool> stop_{false};

    // Takes what the run has reported; false when the run's thread holds it and `wait` is false.
    bool take(bool wait);
    void show();
    // Appends the entries to the pane in one go and forgets them.
    template <typename Entry, typename ToText>
    void addEntries(QPlainTextEdit* pane, std::vector<Entry>& entries, ToText toText);

    std::mutex mutex_;
    // Guarded by mutex_:
    std::optional<std::string> progress_;
    bool clear_ = false;
    std::vector<WideString> upper_;
    std::vector<std::string> lower_;
    // Taken from the above, to be shown; the window's thread's own.
    std::optional<std::string> shownProgress_;
    bool shownClear_ = false;
    std::vector<WideString> shownUpper_;
    std::vector<std::string> shownLower_;
    std::optional<std::string> closing_;
    std::optional<MergePreview> plan_;
    PlanRule rule_ = PlanRule::Write;
    std::uint64_t expected_ = 0;
    // A run that writes a plan seen before: its rows' entries were shown by the run that made the
    // plan, so only what the writing itself reports is shown.
    bool holding_ = false;
};

}  // namespace korvalo
