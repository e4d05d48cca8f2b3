#include "ui/WindowView.h"

#include "app/Application.h"
#include "ui/AutoSizeLabel.h"
#include "ui/Unit1.h"

#include <QPlainTextEdit>
#include <QStringList>
#include <QThread>

namespace korvalo {

namespace {

// Often enough that the label seems to count every row, rarely enough to cost nothing.
constexpr int kShowEveryMilliseconds = 20;

}  // namespace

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
        holding_ = rule == PlanRule::WriteIfSame;
    }
    timer_.start();
}

void WindowView::End()
{
    timer_.stop();
    Flush();
}

void WindowView::Flush()
{
    std::optional<std::string> progress;
    bool clear = false;
    std::vector<WideString> upper;
    std::vector<std::string> lower;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        progress.swap(progress_);
        std::swap(clear, clear_);
        upper.swap(upper_);
        lower.swap(lower_);
    }
    if (progress)
        form_.setProgress(QString::fromStdString(*progress));
    if (clear) {
        form_.clearPane(form_.Memo1);
        form_.clearPane(form_.Memo2);
    }
    // Each pane takes what came in one append: appending and scrolling once per entry costs more
    // than a row.
    if (!upper.empty()) {
        QStringList entries;
        for (const WideString& entry : upper)
            entries << QString::fromStdU16String(entry);
        form_.addPaneEntry(form_.Memo1, entries.join(QStringLiteral("\r\n")));
    }
    if (!lower.empty()) {
        QStringList entries;
        for (const std::string& entry : lower)
            entries << QString::fromStdString(entry);
        form_.addPaneEntry(form_.Memo2, entries.join(QStringLiteral("\r\n")));
    }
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

void WindowView::ProcessMessages()
{
    // A run driven on the window's own thread still keeps the window painted.
    if (QThread::currentThread() == thread()) {
        Flush();
        Application::Instance()->ProcessMessages();
    }
}

void WindowView::ShowClosingMessage(const std::string& text)
{
    const std::lock_guard<std::mutex> hold(mutex_);
    closing_ = text;
}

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
    const bool write = described.refusal.empty() &&
                       (rule == PlanRule::WriteIfSame ? described.fingerprint == expected : !described.Writes());
    const std::lock_guard<std::mutex> hold(mutex_);
    plan_ = std::move(described);
    if (write)
        holding_ = false;
    return write;
}

}  // namespace korvalo
