#pragma once

#include "transfer/TransferView.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace korvalo {

// The first signal that asked the run to stop (SIGINT or SIGTERM), 0 while none has. Set by the
// StopWatcher's thread, read between rows.
extern std::atomic<int> gStopSignal;

// What a run shows on a terminal or in a log: the panes' entries on stdout, one a line in UTF-8;
// progress on stderr, as a live bar on a terminal and as a plain line every 10 s elsewhere.
class ConsoleView final : public TransferView {
public:
    ConsoleView(std::string command, bool quiet);

    void SetProgress(const std::string&) override {}
    void RowProgress(std::int32_t row, std::int32_t total) override;
    // A stream has nothing to empty.
    void ClearPanes() override {}
    void AddDuplicateNotice(const WideString& text) override;
    // The entry's two lines become one: "Exception class name = X | Exception message = Y".
    void AddErrorEntry(const std::string& text) override;
    void ProcessMessages() override;
    // The summary that follows says more than the window's closing box.
    void ShowClosingMessage(const std::string&) override {}
    bool StopRequested() const override { return gStopSignal.load() != 0; }

    // On a terminal, what happens before the first row (the logins, reading the source), in the
    // bar's place until the bar takes over.
    void Phase(const std::string& text);
    // Takes the live bar off the terminal before the summary; flushes the entries.
    void Finish();

    // The one-line form of a lower-pane entry.
    static std::string OneLine(const std::string& entry);

private:
    using Clock = std::chrono::steady_clock;

    void printEntry(const std::string& line);
    void drawBar(Clock::time_point now);
    void printLine(Clock::time_point now);
    // Rows a second since the first row, and the seconds left at that pace; 0 when unknown.
    double rate(Clock::time_point now) const;

    std::string command_;
    bool quiet_;
    bool terminal_;           // stderr is a terminal: draw the live bar
    bool entriesToTerminal_;  // stdout is the same kind of terminal: the bar must make way
    std::chrono::milliseconds lineInterval_;
    std::int32_t row_ = 0, total_ = 0;
    Clock::time_point firstRow_{}, lastDraw_{}, lastLine_{};
    bool started_ = false;
    bool barShown_ = false;
};

}  // namespace korvalo
