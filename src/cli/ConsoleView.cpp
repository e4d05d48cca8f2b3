/*
 * Writes a run's log entries to stdout and its progress to stderr. RowProgress only records the
 * counts. ProcessMessages, called between rows, either redraws the live bar (at most every 100 ms
 * when stderr is a terminal) or prints a plain progress line (every lineInterval_ otherwise).
 * While a bar or phase text sits on the terminal, barShown_ says so, and printEntry and Finish
 * erase it before text that must start on a fresh line.
 */
#include "cli/ConsoleView.h"

#include "base/AnsiString.h"
#include "base/Platform.h"

#include <cstdlib>

namespace korvalo {

std::atomic<int> gStopSignal{0};

namespace {

constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr auto kLineInterval = std::chrono::seconds(10);
constexpr int kBarWidth = 30;

// Rounds to the nearest second, then shows h:mm:ss from an hour up and m:ss below that. For
// example, 3725.4 s gives "1:02:05" and 59.6 s gives "1:00".
std::string clockText(double seconds) {
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

// Tests shorten the plain line's interval; nobody else needs to.
std::chrono::milliseconds lineInterval() {
    if (const char* text = std::getenv("KORVALO_TRANSFER_PROGRESS_MS"); text && *text) {
        char* end = nullptr;
        const long ms = std::strtol(text, &end, 10);
        // The whole value must be a non-negative decimal number, or the default of 10 s is used. A
        // value of 0 prints a line on every call.
        if (*end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
    }
    return kLineInterval;
}

}  // namespace

ConsoleView::ConsoleView(std::string command, bool quiet)
    : command_(std::move(command)),
      quiet_(quiet),
      terminal_(platform::IsTerminal(stderr)),
      entriesToTerminal_(platform::IsTerminal(stdout)),
      lineInterval_(lineInterval()) {}

std::string ConsoleView::OneLine(const std::string& entry) {
    std::string line;
    line.reserve(entry.size() + 4);
    for (std::size_t i = 0; i < entry.size(); ++i) {
        // CRLF becomes " | " and any other CR or LF becomes a space: "A\r\nB" gives "A | B", and
        // "A\n\nB" gives "A  B".
        if (entry[i] == '\r' && i + 1 < entry.size() && entry[i + 1] == '\n') {
            line += " | ";
            ++i;
        } else if (entry[i] == '\r' || entry[i] == '\n') {
            line += ' ';
        } else {
            line += entry[i];
        }
    }
    return line;
}

void ConsoleView::RowProgress(std::int32_t row, std::int32_t total) {
    // The first row also starts the plain-line clock, so the first line comes one interval after
    // the first row. lastDraw_ keeps its zero value, so the bar is drawn on the first call.
    if (!started_) {
        started_ = true;
        firstRow_ = lastLine_ = Clock::now();
    }
    row_ = row;
    total_ = total;
}

void ConsoleView::AddDuplicateNotice(const WideString& text) {
    if (!quiet_) printEntry(ToUtf8(text));
}

// Refused rows are failures, so --quiet keeps them.
void ConsoleView::AddErrorEntry(const std::string& text) { printEntry(OneLine(text)); }

void ConsoleView::printEntry(const std::string& line) {
    // The bar sits on stderr without a newline. When stdout goes to the terminal too, the bar's
    // line is cleared first so the entry does not run on after it; the next ProcessMessages draws
    // the bar again.
    if (barShown_ && entriesToTerminal_) {
        std::fputs("\r\033[K", stderr);
        barShown_ = false;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (entriesToTerminal_) std::fflush(stdout);
}

void ConsoleView::ProcessMessages() {
    // stdout is flushed on every call, even with --quiet, so entries sent to a pipe or file keep
    // up with the run.
    std::fflush(stdout);
    if (quiet_ || !started_) return;
    const Clock::time_point now = Clock::now();
    if (terminal_) {
        if (now - lastDraw_ >= kBarInterval) drawBar(now);
    } else if (now - lastLine_ >= lineInterval_) {
        printLine(now);
    }
}

double ConsoleView::rate(Clock::time_point now) const {
    // The first moments say nothing about the pace.
    const double seconds = std::chrono::duration<double>(now - firstRow_).count();
    return seconds >= 0.5 ? row_ / seconds : 0;
}

void ConsoleView::drawBar(Clock::time_point now) {
    lastDraw_ = now;
    const double perSecond = rate(now);
    // The product is taken in long long because 30 times a large row count may not fit an int. For
    // 50 of 200 rows, 1500/200 gives 7 of 30 marks; a total of 0 draws an empty bar.
    const int filled = total_ > 0 ? static_cast<int>(static_cast<long long>(kBarWidth) * row_ / total_) : 0;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kBarWidth, '.');
    std::string left = "--:--";
    if (perSecond > 0) left = clockText((total_ - row_) / perSecond);
    std::string pace = "-";
    if (perSecond > 0) pace = std::to_string(static_cast<long>(perSecond));
    std::fprintf(stderr, "\r%s [%s] %d/%d rows  %s rows/s  %s left\033[K", command_.c_str(), bar.c_str(), row_,
                 total_, pace.c_str(), left.c_str());
    std::fflush(stderr);
    barShown_ = true;
}

void ConsoleView::printLine(Clock::time_point now) {
    lastLine_ = now;
    const double perSecond = rate(now);
    std::string pace = "rows/s not known yet";
    if (perSecond > 0) {
        pace = std::to_string(static_cast<long>(perSecond)) + " rows/s, " + clockText((total_ - row_) / perSecond) +
               " left";
    }
    std::fprintf(stderr, "korvalo-transfer %s: %d of %d rows, %s\n", command_.c_str(), row_, total_, pace.c_str());
    std::fflush(stderr);
}

void ConsoleView::Phase(const std::string& text) {
    // Setting barShown_ makes the next entry, or Finish, clear the phase text just as it clears
    // the bar.
    if (quiet_ || !terminal_) return;
    std::fprintf(stderr, "\r%s: %s\033[K", command_.c_str(), text.c_str());
    std::fflush(stderr);
    barShown_ = true;
}

void ConsoleView::Finish() {
    std::fflush(stdout);
    // The bar is cleared here whatever stdout is, so the summary on stderr starts at the beginning
    // of a line.
    if (barShown_) {
        std::fputs("\r\033[K", stderr);
        barShown_ = false;
    }
    std::fflush(stderr);
}

}  // namespace korvalo
