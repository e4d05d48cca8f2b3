/*
 * Parses the run history file, one JSON object a line, into run lines, notice lines, the last
 * delivery outcome per notice and sink, and the last refused-codes digest per key, and builds the
 * notice-side lines in the same shape. Read is the only way in, and the query methods then scan
 * the parsed vectors in file order, so oldest-first and newest-last hold throughout. NoticeRecord,
 * DeliveryRecord and RefusedCodesRecord build lines for a caller to append, and Read tells them
 * apart by their kind member. Pointers from RunsOf point into runs_, so Forget, which erases from
 * it, can leave them pointing at another line or past the end.
 */
#include "notify/RunHistory.h"

#include "base/Platform.h"
#include "notify/JsonLine.h"

#include <algorithm>
#include <fstream>
#include <set>

namespace korvalo {

namespace {

// Run, notice and refused_codes lines all carry the key under these same three member names, so a
// notice matches its runs by plain equality of the three texts.
RunKey keyOf(const JsonLine& json) {
    return {json.Text("command"), json.Text("mysql_server"), json.Text("mysql_database")};
}

// Splits the comma-joined sinks list that NoticeRecord writes, dropping empty pieces, so "a,,b,"
// gives {a, b} and an empty list gives none. find returns npos once no comma is left, and min
// turns that into the string's end so the last piece is still taken.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < list.size()) {
        const std::size_t comma = std::min(list.find(',', begin), list.size());
        if (comma > begin) out.push_back(list.substr(begin, comma - begin));
        begin = comma + 1;
    }
    return out;
}

// Starts with a comma, so it must follow at least one member already written, as kind is in both
// callers.
std::string keyMembers(const RunKey& key) {
    return ",\"command\":" + JsonString(key.command) + ",\"mysql_server\":" + JsonString(key.mysqlServer) +
           ",\"mysql_database\":" + JsonString(key.mysqlDatabase);
}

}  // namespace

// Example: busy with busyInARow 2 is Neutral, and with 3 it is a Failure. done_with_refusals
// counts as a failure only when the caller reports that the refused code set changed.
Verdict Judge(const std::string& result, int busyInARow, bool refusedSetChanged) {
    if (result == "done") return Verdict::Good;
    if (result == "done_with_refusals") return refusedSetChanged ? Verdict::Failure : Verdict::Good;
    if (result == "failed" || result == "cannot_connect" || result == "refused_by_limit") return Verdict::Failure;
    // A run that outlasts its schedule keeps the next ones busy; one or two may be chance.
    if (result == "busy") return busyInARow >= 3 ? Verdict::Failure : Verdict::Neutral;
    // stopped (by the operator), previewed and declined (the window's merge plan), and whatever
    // a later version adds: not a failure of the run.
    return Verdict::Neutral;
}

// A file that cannot be opened leaves the stream failed, so getline stops at once and an empty
// history comes back. Unparsable lines and lines of an unknown kind are skipped.
RunHistory RunHistory::Read(const std::string& path) {
    RunHistory history;
    std::ifstream in(platform::PathOf(path), std::ios::binary);
    for (std::string text; std::getline(in, text);) {
        const auto json = JsonLine::Parse(text);
        if (!json) continue;
        const std::string kind = json->Text("kind");
        if (kind.empty()) {
            // A line without kind is a run line, but it is kept only when it has both a result and
            // a command.
            if (!json->Has("result") || !json->Has("command")) continue;
            RunLine run;
            run.key = keyOf(*json);
            run.result = json->Text("result");
            run.tableChanged = json->Text("table_changed");
            run.started = json->Text("started");
            run.ended = json->Text("ended");
            run.mode = json->Text("mode");
            run.message = json->Text("message");
            run.dryRun = json->Text("dry_run") == "true";
            run.read = json->Number("read");
            run.written = json->Number("written");
            run.refused = json->Number("refused");
            // Only merged runs' lines carry added, so its presence decides whether the four merge
            // counts are known.
            run.merged = json->Has("added");
            run.added = json->Number("added");
            run.removed = json->Number("removed");
            run.changed = json->Number("changed");
            run.unchanged = json->Number("unchanged");
            history.runs_.push_back(std::move(run));
        } else if (kind == "notice") {
            NoticeLine notice;
            notice.id = json->Text("id");
            notice.key = keyOf(*json);
            notice.table = json->Text("table");
            notice.event = json->Text("event");
            notice.cause = json->Text("cause");
            notice.at = json->Text("at");
            notice.since = json->Text("since");
            notice.subject = json->Text("subject");
            notice.text = json->Text("text");
            notice.line = json->Text("line");
            notice.run = json->Text("run");
            notice.sinks = split(json->Text("sinks"));
            history.notices_.push_back(std::move(notice));
        } else if (kind == "delivery") {
            // Later lines overwrite earlier ones, so the map ends up holding the last attempt for
            // each notice and sink.
            history.delivered_[{json->Text("id"), json->Text("sink")}] = json->Text("delivered") == "true";
        } else if (kind == "refused_codes") {
            // Here too the last refused_codes line for a key wins.
            history.refusedDigests_[keyOf(*json)] = json->Text("digest");
        }
    }
    return history;
}

// Keys come out in the order in which each key's first run appears in the file.
std::vector<RunKey> RunHistory::Keys() const {
    std::vector<RunKey> keys;
    for (const RunLine& run : runs_) {
        if (std::find(keys.begin(), keys.end(), run.key) == keys.end()) keys.push_back(run.key);
    }
    return keys;
}

std::vector<const RunLine*> RunHistory::RunsOf(const RunKey& key) const {
    std::vector<const RunLine*> runs;
    for (const RunLine& run : runs_) {
        if (run.key == key) runs.push_back(&run);
    }
    return runs;
}

int RunHistory::BusyInARow(const RunKey& key) const {
    const auto runs = RunsOf(key);
    int busy = 0;
    // Counts from the newest run back until a result other than busy; a key with no runs gives 0.
    for (auto it = runs.rbegin(); it != runs.rend() && (*it)->result == "busy"; ++it) ++busy;
    return busy;
}

Streak RunHistory::StreakOf(const RunKey& key) const {
    // Each run judged as it came, busy runs counted as they piled up; refused rows count as a
    // good run here: which codes were refused is not in a run's line.
    std::vector<std::pair<Verdict, const RunLine*>> judged;
    // busy is recomputed at each run, so each run is judged with the count it had then: busy,
    // busy, busy gives Neutral, Neutral, Failure, and any other result resets it to 0.
    int busy = 0;
    for (const RunLine* run : RunsOf(key)) {
        busy = run->result == "busy" ? busy + 1 : 0;
        const Verdict verdict = Judge(run->result, busy, false);
        // Neutral runs are left out, so they neither extend nor break a streak.
        if (verdict != Verdict::Neutral) judged.emplace_back(verdict, run);
    }
    Streak streak;
    // Walks from the newest judged run back while the verdict matches the newest one. Example:
    // Good, Failure, Neutral, Failure gives Failure, 2 runs, since the start of the second run.
    // With no judged runs the Streak stays Neutral with 0 runs.
    for (auto it = judged.rbegin(); it != judged.rend() && (streak.runs == 0 || it->first == streak.verdict); ++it) {
        streak.verdict = it->first;
        ++streak.runs;
        streak.since = it->second->started;
    }
    return streak;
}

const NoticeLine* RunHistory::LastNotice(const RunKey& key) const {
    for (auto it = notices_.rbegin(); it != notices_.rend(); ++it) {
        if (it->key == key) return &*it;
    }
    return nullptr;
}

// Walking newest first lets the set keep only each key's latest notice. The reverse then puts
// those notices back in file order.
std::vector<const NoticeLine*> RunHistory::LastNotices() const {
    std::vector<const NoticeLine*> last;
    std::set<RunKey> seen;
    for (auto it = notices_.rbegin(); it != notices_.rend(); ++it) {
        if (seen.insert(it->key).second) last.push_back(&*it);
    }
    std::reverse(last.begin(), last.end());
    return last;
}

std::optional<bool> RunHistory::Delivered(const std::string& id, const std::string& sink) const {
    const auto it = delivered_.find({id, sink});
    if (it == delivered_.end()) return std::nullopt;
    return it->second;
}

std::string RunHistory::RefusedDigest(const RunKey& key) const {
    const auto it = refusedDigests_.find(key);
    return it == refusedDigests_.end() ? std::string() : it->second;
}

// Searches from the end, so only the newest line with that key and both times is removed, and
// nothing is removed when none matches. std::next(it).base() gives the forward iterator at the
// same element.
void RunHistory::Forget(const RunKey& key, const std::string& started, const std::string& ended) {
    for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
        if (it->key == key && it->started == started && it->ended == ended) {
            runs_.erase(std::next(it).base());
            return;
        }
    }
}

// Sinks are joined with commas for split to undo. run is inserted unquoted as raw JSON, and
// written as null when empty.
std::string NoticeRecord(const NoticeLine& n) {
    std::string sinks;
    for (const std::string& sink : n.sinks) sinks += (sinks.empty() ? "" : ",") + sink;
    return "{\"kind\":\"notice\",\"id\":" + JsonString(n.id) + ",\"event\":" + JsonString(n.event) +
           ",\"cause\":" + JsonString(n.cause) + keyMembers(n.key) + ",\"table\":" + JsonString(n.table) +
           ",\"at\":" + JsonString(n.at) + ",\"since\":" + JsonString(n.since) + ",\"sinks\":" + JsonString(sinks) +
           ",\"subject\":" + JsonString(n.subject) + ",\"line\":" + JsonString(n.line) + ",\"text\":" + JsonString(n.text) +
           ",\"run\":" + (n.run.empty() ? std::string("null") : n.run) + "}\n";
}

// The reason member is left out when reason is empty.
std::string DeliveryRecord(const std::string& id, const std::string& sink, const std::string& at, bool delivered,
                           const std::string& reason) {
    return "{\"kind\":\"delivery\",\"id\":" + JsonString(id) + ",\"sink\":" + JsonString(sink) + ",\"at\":" +
           JsonString(at) + ",\"delivered\":" + (delivered ? "true" : "false") +
           (reason.empty() ? std::string() : ",\"reason\":" + JsonString(reason)) + "}\n";
}

// codes is written as a bare JSON number beside the digest; Read keeps only the digest.
std::string RefusedCodesRecord(const RunKey& key, const std::string& at, std::size_t codes, const std::string& digest) {
    return "{\"kind\":\"refused_codes\"" + keyMembers(key) + ",\"at\":" + JsonString(at) +
           ",\"codes\":" + std::to_string(codes) + ",\"digest\":" + JsonString(digest) + "}\n";
}

}  // namespace korvalo
