#pragma once

// The run history read back, for the notices and for `korvalo-transfer status`. Besides one line
// per run (transfer/RunSummary.h) it holds the notices' own lines, each with a "kind":
//   notice         a notice that was made: its text, the run it speaks of, the sinks it was for
//   delivery       one attempt to send a notice to one sink, and why it failed when it did
//   refused_codes  the set of codes the server refused in a key's last finished run, as a digest
// Streaks and notices are kept per key: the command and the database it writes into.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvalo {

struct RunKey {
    std::string command, mysqlServer, mysqlDatabase;
    bool operator==(const RunKey&) const = default;
    auto operator<=>(const RunKey&) const = default;
};

// What a run means for a streak of failures.
enum class Verdict {
    Good,     // it did its work
    Failure,  // someone should look
    Neutral,  // neither: an operator's stop, a preview, a single busy run
};

// result: the history's name for it. busyInARow: busy runs of the key in a row, this one included.
// refusedSetChanged: a run with refused rows refused other codes than the key's last finished run.
Verdict Judge(const std::string& result, int busyInARow, bool refusedSetChanged);

struct RunLine {
    RunKey key;
    std::string result, tableChanged, started, ended, mode, message;
    bool dryRun = false;
    long long read = 0, written = 0, refused = 0;
    bool merged = false;  // added..unchanged are known
    long long added = 0, removed = 0, changed = 0, unchanged = 0;
};

struct NoticeLine {
    std::string id, event, cause, at, since, subject, text, line, run;
    RunKey key;
    std::string table;
    std::vector<std::string> sinks;
};

// A streak as the runs alone show it, for the status and the notices' texts.
struct Streak {
    Verdict verdict = Verdict::Neutral;  // of the last run that was not neutral
    int runs = 0;                        // that many in a row had that verdict
    std::string since;                   // when the first of them started
};

class RunHistory {
public:
    // A history that cannot be read is an empty one.
    static RunHistory Read(const std::string& path);

    const std::vector<RunLine>& Runs() const { return runs_; }
    std::vector<RunKey> Keys() const;
    // The key's runs, oldest first.
    std::vector<const RunLine*> RunsOf(const RunKey& key) const;
    Streak StreakOf(const RunKey& key) const;
    // Busy runs of the key in a row at the end of its history.
    int BusyInARow(const RunKey& key) const;

    // The key's last notice; nullptr when it never had one.
    const NoticeLine* LastNotice(const RunKey& key) const;
    // Every key's last notice.
    std::vector<const NoticeLine*> LastNotices() const;
    // The last attempt to send the notice to the sink: true sent, false failed, nullopt none.
    std::optional<bool> Delivered(const std::string& id, const std::string& sink) const;
    // The digest of the refused codes last recorded for the key; empty when none was.
    std::string RefusedDigest(const RunKey& key) const;

    // Drops the line of a run (the one just finished, which the caller holds in full).
    void Forget(const RunKey& key, const std::string& started, const std::string& ended);

private:
    std::vector<RunLine> runs_;
    std::vector<NoticeLine> notices_;
    std::map<std::pair<std::string, std::string>, bool> delivered_;
    std::map<RunKey, std::string> refusedDigests_;
};

// Lines to append, each ending in a newline.
std::string NoticeRecord(const NoticeLine& notice);
std::string DeliveryRecord(const std::string& id, const std::string& sink, const std::string& at, bool delivered,
                           const std::string& reason);
std::string RefusedCodesRecord(const RunKey& key, const std::string& at, std::size_t codes, const std::string& digest);

}  // namespace korvalo
