/*
 * Decides after each run whether a failure, reminder or recovery notice is due. It sends that
 * notice together with earlier notices whose sending failed. RunEnded reads the run history,
 * judges the run and writes any new notice to the history before sending it. It records the
 * refused codes when their set changed, sends everything in one Delivery::SendAll, then appends a
 * delivery record for each notice sent. RunStarting only sends the start ping.
 */
#include "notify/Notifier.h"

#include "base/Duration.h"
#include "base/Platform.h"
#include "notify/Delivery.h"
#include "notify/JsonLine.h"
#include "notify/RunHistory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

namespace korvalo {

namespace {

// With no newline, the whole text is the first line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The refused codes as a set, in a few bytes: FNV-1a over the sorted codes.
std::string refusedDigest(const RunSummary& summary) {
    std::set<std::string> codes;
    for (const Refusal& refusal : summary.refusals) codes.insert(refusal.code);
    // No codes and no refused rows give an empty digest.
    if (codes.empty() && summary.refused == 0) return {};
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::string& code : codes) {
        // A newline after each code keeps "ab","c" apart from "a","bc".
        for (const char c : code + '\n') {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    }
    char text[40];
    // The count precedes the hash, so a change in the number of refused rows alone also changes
    // the digest.
    std::snprintf(text, sizeof text, "%zu:%016llx", summary.refused, static_cast<unsigned long long>(hash));
    return text;
}

std::string whereTo(const RunKey& key, const std::string& table) {
    return table + " (database " + key.mysqlDatabase + " on " + key.mysqlServer + ")";
}

// Distinct codes in the order first met, at most ten, then ", …".
std::string someCodes(const RunSummary& summary) {
    std::string codes;
    std::set<std::string> shown;
    for (const Refusal& refusal : summary.refusals) {
        if (shown.count(refusal.code)) continue;
        if (shown.size() == 10) return codes + ", …";
        codes += (shown.empty() ? "" : ", ") + refusal.code;
        shown.insert(refusal.code);
    }
    return codes;
}

// The notice's texts: a subject that names the shop's database and the command, a few lines of
// what failed and what the table holds now, and one line for chats.
void compose(NoticeLine& n, const RunSummary& s, const std::string& tableOutcome, int failingRuns, int busyInARow) {
    const std::string result(ResultName(s.result));
    const std::string who = "korvalo-transfer " + s.command + " into " + whereTo(n.key, n.table);
    const std::string error = firstLine(s.message);
    if (n.event == "recovery") {
        n.subject = "[Korvalo] " + n.key.mysqlDatabase + ": " + s.command + " works again";
        n.text = who + " works again: " + result + " at " + s.ended + ".\n";
        n.text += "Table: " + tableOutcome + ".\n";
        n.text += "It had failed since " + n.since + ".\n";
        // The chat line for a recovery names the result and the table's outcome.
        n.line = n.subject + ": " + result + "; " + tableOutcome + ".";
        return;
    }
    const bool reminder = n.event == "reminder";
    n.subject = "[Korvalo] " + n.key.mysqlDatabase + ": " + s.command + (reminder ? " still fails" : " failed");
    n.text = who + (reminder ? " still fails: " : " failed: ") + result + " at " + s.ended + ".\n";
    if (s.result == RunResult::Busy) {
        n.text += "Another run has held the table for " + std::to_string(busyInARow) +
                  " runs in a row: a run outlasts its schedule, or hangs.\n";
    }
    if (s.result == RunResult::DoneRefusals) {
        n.text += "The server refused " + std::to_string(s.refused) + " rows, other codes than the last run's: " +
                  someCodes(s) + ".\n";
    }
    n.text += "Table: " + tableOutcome + ".\n";
    if (!error.empty()) n.text += "Error: " + error + "\n";
    if (reminder) {
        n.text += "Failing since " + n.since + ", " + std::to_string(failingRuns) + " failed runs.\n";
    }
    n.line = n.subject + ": " + result + (error.empty() ? "" : ": " + error);
    // Cut at 400 bytes for chats.
    if (n.line.size() > 400) n.line = n.line.substr(0, 400) + "…";
}

std::string webhookBody(const NoticeLine& n) {
    // run is ToJson's text inserted as is, or null when empty.
    return "{\"event\":" + JsonString(n.event) + ",\"subject\":" + JsonString(n.subject) +
           ",\"text\":" + JsonString(n.line) + ",\"run\":" + (n.run.empty() ? std::string("null") : n.run) + "}";
}

std::string messageId(const NoticeLine& n) {
    std::string id;
    // Any character other than a letter, digit, '-' or '.' becomes '.', so the id "a b:c" gives
    // "a.b.c@korvalo".
    for (const char c : n.id) id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '.';
    return id + "@korvalo";
}

// Always in the order mail, webhook, telegram.
std::vector<std::string> sinksOf(const NotifySettings& settings) {
    std::vector<std::string> sinks;
    if (settings.Mail()) sinks.emplace_back("mail");
    if (settings.Webhook()) sinks.emplace_back("webhook");
    if (settings.Telegram()) sinks.emplace_back("telegram");
    return sinks;
}

// Any sink other than mail or webhook is sent to Telegram.
Request requestFor(const NotifySettings& settings, const NoticeLine& n, const std::string& sink) {
    if (sink == "mail") return Delivery::Mail(settings, n.subject, n.text, messageId(n));
    if (sink == "webhook") return Delivery::Webhook(settings, webhookBody(n));
    return Delivery::Telegram(settings, n.subject + "\n\n" + n.text);
}

}  // namespace

Notifier::Notifier(const NotifySettings& settings, std::string historyPath)
    : settings_(settings), historyPath_(std::move(historyPath)) {}

bool Notifier::Active() const { return settings_.Notices() || settings_.Ping(); }

std::vector<std::string> Notifier::RunStarting() const {
    if (!settings_.Ping()) return {};
    const Delivery delivery(settings_);
    const std::vector<Sent> sent = delivery.SendAll({Delivery::Ping(settings_, "start")});
    // SendAll returns one Sent per request, so sent[0] exists.
    if (sent[0].ok) return {};
    return {"the ping to the watcher (start) failed: " + sent[0].reason + "."};
}

std::vector<std::string> Notifier::RunEnded(const RunSummary& s, const std::string& table,
                                            const std::string& tableOutcome) const {
    if (!Active()) return {};
    const RunKey key{s.command, s.mysqlServer, s.mysqlDatabase};
    const std::string now = UtcNow();
    RunHistory history = RunHistory::Read(historyPath_);
    // This run is judged from what it holds, whether or not its line reached the history.
    history.Forget(key, s.started, s.ended);

    // Counts this busy run on top of the busy runs already in the history.
    const int busyInARow = s.result == RunResult::Busy ? history.BusyInARow(key) + 1 : 0;
    const bool finished = s.result == RunResult::Done || s.result == RunResult::DoneRefusals;
    // Only finished runs carry a digest. For other results refusedChanged is false, so no
    // refused-codes record is written.
    const std::string digest = finished ? refusedDigest(s) : std::string();
    const bool refusedChanged = finished && digest != history.RefusedDigest(key);
    // Refused rows are passed as a failure only when their codes differ from the last recorded
    // set.
    Verdict verdict = Judge(std::string(ResultName(s.result)), busyInARow, s.result == RunResult::DoneRefusals && refusedChanged);

    const NoticeLine* last = history.LastNotice(key);
    // A streak is open while the key's last notice is anything other than a recovery.
    const bool inStreak = last && last->event != "recovery";
    // The same refusals as the ones that began the streak: nothing new, and nothing mended.
    if (verdict == Verdict::Good && inStreak && last->cause == "refusals" && s.result == RunResult::DoneRefusals) {
        verdict = Verdict::Neutral;
    }

    std::vector<std::string> said;
    std::vector<Request> requests;
    std::vector<std::pair<std::string, std::string>> noticeOf;  // per request: notice id and its event; empty: ping
    NoticeLine fresh;
    if (settings_.Notices()) {
        if (verdict == Verdict::Failure && !inStreak) {
            fresh.event = "failure";
            fresh.since = s.started;
        } else if (verdict == Verdict::Failure && inStreak) {
            const auto lastAt = UtcSeconds(last->at), nowSeconds = UtcSeconds(now);
            // A reminder only after remindEverySeconds since the last notice: with 86400 and a
            // notice 3600 s old, event stays empty and nothing new is sent.
            if (lastAt && nowSeconds && *nowSeconds - *lastAt >= settings_.remindEverySeconds) fresh.event = "reminder";
            fresh.since = last->since;
        } else if (verdict == Verdict::Good && inStreak) {
            fresh.event = "recovery";
            fresh.since = last->since;
        }
        // What earlier runs could not send, unless this run's notice takes the place of its key's.
        for (const NoticeLine* n : history.LastNotices()) {
            if (!fresh.event.empty() && n->key == key) continue;
            for (const std::string& sink : n->sinks) {
                // Sinks since removed from the settings are no longer tried.
                const auto configured = sinksOf(settings_);
                if (std::find(configured.begin(), configured.end(), sink) == configured.end()) continue;
                // Only a recorded success skips a sink.
                if (history.Delivered(n->id, sink) == true) continue;
                requests.push_back(requestFor(settings_, *n, sink));
                noticeOf.emplace_back(n->id, n->event);
            }
        }
        if (!fresh.event.empty()) {
            fresh.key = key;
            fresh.table = table;
            fresh.at = now;
            // The id joins time, command and event, and messageId builds the mail's Message-ID
            // from it.
            fresh.id = now + " " + s.command + " " + fresh.event;
            // The latest cause: refused rows alone, or a run that did not do its work.
            fresh.cause = s.result == RunResult::DoneRefusals ? "refusals" : "run";
            fresh.run = ToJson(s, false);
            fresh.sinks = sinksOf(settings_);
            // Starts at 1 for this run, which Forget took out of the history.
            int failingRuns = 1;
            for (const RunLine* run : history.RunsOf(key)) {
                // Earlier runs count from the streak's start, each judged on its result alone.
                if (run->started >= fresh.since && Judge(run->result, 1, false) == Verdict::Failure) ++failingRuns;
            }
            compose(fresh, s, tableOutcome, failingRuns, busyInARow);
            // Written before it is sent: a run killed while sending still leaves it to send.
            platform::AppendPrivately(historyPath_, NoticeRecord(fresh));
            for (const std::string& sink : fresh.sinks) {
                requests.push_back(requestFor(settings_, fresh, sink));
                noticeOf.emplace_back(fresh.id, fresh.event);
            }
        }
    }
    // Kept for the ping too, which tells refused rows as a failure only when they are new.
    if (refusedChanged) platform::AppendPrivately(historyPath_, RefusedCodesRecord(key, now, s.refusals.size(), digest));
    if (settings_.Ping()) {
        // A run judged neutral or good pings plain success.
        requests.push_back(Delivery::Ping(settings_, verdict == Verdict::Failure ? "fail" : ""));
        // An empty pair marks the ping, which gets no delivery record.
        noticeOf.emplace_back();
    }

    const Delivery delivery(settings_);
    const std::vector<Sent> sent = delivery.SendAll(requests);
    std::string records;
    const std::string at = UtcNow();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (noticeOf[i].first.empty()) {
            if (!sent[i].ok) said.push_back("the ping to the watcher failed: " + sent[i].reason + ".");
            continue;
        }
        // Each notice's outcome per sink, so that a later run resends only what failed.
        records += DeliveryRecord(noticeOf[i].first, requests[i].sink, at, sent[i].ok, sent[i].reason);
        if (!sent[i].ok) {
            said.push_back("the " + noticeOf[i].second + " notice by " + requests[i].sink + " was not sent: " + sent[i].reason +
                           "; it is kept in the run history and sent again after the next run.");
        }
    }
    // All delivery records go to the history in one append.
    if (!records.empty()) platform::AppendPrivately(historyPath_, records);
    return said;
}

}  // namespace korvalo
