/*
 * Relays a transfer run's reports from the run's thread to the window. The run's calls note
 * progress, pane clearings and entries under the mutex, and the window's thread moves them into
 * its own shown copies and applies them to the form. Begin resets the per-run state and starts a
 * 20 ms timer whose ticks call Flush; Flush takes only when the mutex is free. End stops the timer
 * and takes with waiting, so nothing noted before the run ended stays unshown. ConfirmPlan
 * decides, by the rule Begin set, whether a merge's plan is written, and keeps its description for
 * TakePlan.
 */
#include "ui/WindowView.h"

#include "ui/AutoSizeLabel.h"
#include "ui/Unit1.h"

#include <QPlainTextEdit>
#include <QStringList>

#include <utility>

namespace korvalo {

namespace {

// Often enough that the label seems to count every row, rarely enough to cost nothing.
constexpr int kShowEveryMilliseconds = 20;

}  // namespace

// Joins the entries with CR LF so that the pane gets them in one addPaneEntry call, which starts a
// further line at each CR LF. Clearing the vector afterwards keeps a later show from appending
// them again.
template <typename Entry, typename ToText>
void WindowView::addEntries(QPlainTextEdit* pane, std::vector<Entry>& entries, ToText toText)
{
    if (entries.empty())
        return;
    QStringList texts;
    for (const Entry& entry : entries)
        texts << toText(entry);
    form_.addPaneEntry(pane, texts.join(QStringLiteral("\r\n")));
    entries.clear();
}

WindowView::WindowView(TForm1& form) : QObject(&form), form_(form)
{
    timer_.setInterval(kShowEveryMilliseconds);
    connect(&timer_, &QTimer::timeout, this, &WindowView::Flush);
}

void WindowView::Begin(PlanRule rule, std::uint64_t expected)
{
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        closing_.reset();
        plan_.reset();
        rule_ = rule;
        expected_ = expected;
        // Under WriteIfSame the run's pane entries are dropped until ConfirmPlan accepts the plan,
        // since the run that made the plan already showed them.
        holding_ = rule == PlanRule::WriteIfSame;
    }
    timer_.start();
}

void WindowView::End()
{
    timer_.stop();
    // Takes with waiting: the run has ended, so its last reports must be taken even if that means
    // blocking for a moment.
    take(true);
    show();
}

void WindowView::Flush()
{
    if (take(false))
        show();
}

bool WindowView::take(bool wait)
{
    // try_lock keeps a timer tick from blocking the window while the run's thread holds the mutex;
    // whatever is left is taken at the next tick.
    std::unique_lock<std::mutex> hold(mutex_, std::defer_lock);
    if (wait)
        hold.lock();
    else if (!hold.try_lock())
        return false;
    if (progress_)
        shownProgress_ = std::exchange(progress_, std::nullopt);
    // A clearing also drops entries already taken but not yet shown, so entries noted before it
    // never reach the panes. The shown flag makes show empty both panes before it appends
    // anything.
    if (std::exchange(clear_, false)) {
        shownClear_ = true;
        shownUpper_.clear();
        shownLower_.clear();
    }
    // The entries are moved and appended after those already taken, so they keep their order
    // across takes.
    shownUpper_.insert(shownUpper_.end(), std::make_move_iterator(upper_.begin()), std::make_move_iterator(upper_.end()));
    shownLower_.insert(shownLower_.end(), std::make_move_iterator(lower_.begin()), std::make_move_iterator(lower_.end()));
    upper_.clear();
    lower_.clear();
    return true;
}

void WindowView::show()
{
    if (shownProgress_)
        form_.setProgress(QString::fromStdString(*std::exchange(shownProgress_, std::nullopt)));
    if (std::exchange(shownClear_, false)) {
        form_.clearPane(form_.Memo1);
        form_.clearPane(form_.Memo2);
    }
    // Each pane takes what came in one append: appending and scrolling once per entry costs more
    // than a row.
    addEntries(form_.Memo1, shownUpper_, [](const WideString& e) { return QString::fromStdU16String(e); });
    addEntries(form_.Memo2, shownLower_, [](const std::string& e) { return QString::fromStdString(e); });
}

std::optional<std::string> WindowView::TakeClosingMessage()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    std::optional<std::string> text;
    text.swap(closing_);
    return text;
}

std::optional<MergePreview> WindowView::TakePlan()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    std::optional<MergePreview> plan;
    plan.swap(plan_);
    return plan;
}

void WindowView::SetProgress(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    progress_ = text;
}

void WindowView::ClearPanes()
{
    const std::lock_guard<std::mutex> hold(mutex_);
    if (holding_)
        return;
    clear_ = true;
    upper_.clear();
    lower_.clear();
}

void WindowView::AddDuplicateNotice(const WideString& text)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!holding_)
        upper_.push_back(text);
}

void WindowView::AddErrorEntry(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    if (!holding_)
        lower_.push_back(text);
}

void WindowView::ProcessMessages() {}

void WindowView::ShowClosingMessage(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    closing_ = text;
}

// Reads the rule and fingerprint, then releases the lock, so Describe runs without blocking the
// window's take.
bool WindowView::ConfirmPlan(const MergePlan& plan)
{
    PlanRule rule;
    std::uint64_t expected;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        rule = rule_;
        expected = expected_;
    }
    if (rule == PlanRule::Write)
        return true;
    MergePreview described = plan.Describe();
    // A plan is written only when it has no refusal. Under WriteIfSame its fingerprint must also
    // equal the expected one; under Preview it must write nothing.
    const bool write = described.refusal.empty() &&
                       (rule == PlanRule::WriteIfSame ? described.fingerprint == expected : !described.Writes());
    const std::lock_guard<std::mutex> hold(mutex_);
    // The description is kept whether or not the plan is written, for TakePlan. Accepting the plan
    // ends holding, so the writing's own reports are shown.
    plan_ = std::move(described);
    if (write)
        holding_ = false;
    return write;
}

}  // namespace korvalo
