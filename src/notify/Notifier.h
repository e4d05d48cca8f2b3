#pragma once

#include "base/Settings.h"
#include "transfer/RunSummary.h"

#include <string>
#include <vector>

namespace korvalo {

// Tells people that korvalo-transfer's runs fail: once when a streak of failures begins, again
// every remind_every while it lasts, once when a run works again; and pings an outside watcher
// as each run starts and ends. Whether a notice is due is read from the run history, where the
// notices keep their own lines (notify/RunHistory.h). What it does never changes the run: it
// starts after the run's record is written and the table's lock released, it is bounded in time,
// and what it could not send stays in the history and goes after the next run.
class Notifier {
public:
    Notifier(const NotifySettings& settings, std::string historyPath);

    // Anything to do at all: some sink or a ping is configured.
    bool Active() const;

    // Pings "<url>/start". Returns lines for the operator when something could not be sent.
    std::vector<std::string> RunStarting() const;

    // After the run's record is written: the ping of its end, the notice it calls for, and the
    // notices earlier runs could not send. table: the target table; tableOutcome: what it holds
    // now, in a few words. Returns lines for the operator when something could not be sent.
    std::vector<std::string> RunEnded(const RunSummary& summary, const std::string& table,
                                      const std::string& tableOutcome) const;

private:
    const NotifySettings& settings_;
    std::string historyPath_;
};

}  // namespace korvalo
