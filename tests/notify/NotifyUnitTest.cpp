// What the notices decide without a server: spans of time, the history read back, how a run is
// judged, and the secrets taken out of a failure's text.

#include "base/Duration.h"
#include "base/Exception.h"
#include "base/Platform.h"
#include "base/Settings.h"
#include "notify/Delivery.h"
#include "notify/JsonLine.h"
#include "notify/RunHistory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace korvalo {
namespace {

// ParseDuration reads a bare count as seconds, or counts each followed by s, m, h or d, and adds
// them: "1h30m" is 3600 + 1800 = 5400. Anything else gives no value: a trailing count without a
// unit ("1h30"), a sign, an inner blank, an unknown unit, and 99999999999 days, although its
// 8,639,999,999,913,600 seconds would fit in 64 bits.
TEST(Duration, ReadsWhatAPersonWrites) {
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"90", 90},      {"90s", 90},   {"15m", 900}, {"24h", 86400}, {"7d", 604800}, {"1h30m", 5400},
        {"2s", 2},       {"", {}},      {"h", {}},    {"1h30", {}},   {"-5s", {}},    {"5 s", {}},
        {"1w", {}},      {"99999999999d", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;
    // In these cases the text gives the two largest units: 3 * 3600 + 5 * 60 = 11100 seconds reads
    // "3 h 5 min".
    EXPECT_EQ(DurationText(45), "45 s");
    EXPECT_EQ(DurationText(3 * 3600 + 5 * 60), "3 h 5 min");
    EXPECT_EQ(DurationText(2 * 86400 + 3600), "2 d 1 h");
}

// UtcSeconds reads only the form with T and a trailing Z, and it checks the calendar rather than
// rolling over, so February 30 gives no value instead of a day in March. MailDate gives those same
// seconds back as a mail Date header, weekday first and zone +0000.
TEST(Duration, ReadsTheHistorysTimesAndWritesAMailDate) {
    EXPECT_EQ(UtcSeconds("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(UtcSeconds("2026-12-14T02:30:05Z"), 1797215405);
    EXPECT_EQ(UtcSeconds("2026-02-30T02:30:05Z"), std::nullopt);
    EXPECT_EQ(UtcSeconds("2026-12-14 02:30:05"), std::nullopt);
    EXPECT_EQ(MailDate(1797215405), "Mon, 14 Dec 2026 02:30:05 +0000");
}

TEST(JsonLine, ReadsTheMembersOfOneObject) {
    const auto line = JsonLine::Parse(
        R"({"command":"products-2008","read":400,"table_changed":null,"message":"a \"b\"\nc \u011f \ud83d\ude00","run":{"x":[1,"}"]},"ok":true})");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->Text("command"), "products-2008");
    EXPECT_EQ(line->Number("read"), 400);
    EXPECT_EQ(line->Text("table_changed"), "null");
    EXPECT_EQ(line->Text("message"), "a \"b\"\nc \xC4\x9F \xF0\x9F\x98\x80");
    EXPECT_EQ(line->Text("run"), R"({"x":[1,"}"]})");
    EXPECT_EQ(line->Text("ok"), "true");
    EXPECT_FALSE(line->Has("missing"));
    // A line cut short by a full disk is not read as a run.
    EXPECT_FALSE(JsonLine::Parse(R"({"command":"products-2008","re)"));
    EXPECT_FALSE(JsonLine::Parse(R"({"a":1} x)"));
    // JsonString must escape the quote, the newline and the control byte so that Parse returns the
    // same bytes.
    EXPECT_EQ(JsonLine::Parse("{\"t\":" + JsonString("x\n\"\x01") + "}")->Text("t"), "x\n\"\x01");
}

// Refusals are good unless the set of refused codes changed. Busy stays neutral for counts 1 and 2
// and is a failure at 3. Stopped, previewed and declined count neither way.
TEST(Judge, TellsFailuresFromTheRest) {
    const struct {
        const char* result;
        int busy;
        bool refusedSetChanged;
        Verdict verdict;
    } cases[] = {
        {"done", 0, false, Verdict::Good},
        {"done_with_refusals", 0, false, Verdict::Good},
        {"done_with_refusals", 0, true, Verdict::Failure},
        {"failed", 0, false, Verdict::Failure},
        {"cannot_connect", 0, false, Verdict::Failure},
        {"refused_by_limit", 0, false, Verdict::Failure},
        {"busy", 1, false, Verdict::Neutral},
        {"busy", 2, false, Verdict::Neutral},
        {"busy", 3, false, Verdict::Failure},
        {"stopped", 0, false, Verdict::Neutral},
        {"previewed", 0, false, Verdict::Neutral},
        {"declined", 0, false, Verdict::Neutral},
    };
    for (const auto& c : cases) EXPECT_EQ(Judge(c.result, c.busy, c.refusedSetChanged), c.verdict) << c.result << c.busy;
}

// The file mixes run lines of two keys with notice, delivery and refused-code records and one cut
// line. Read loads it all at once, which is why the file can be removed before the queries. Keys
// come back in order of first appearance. The shop has six runs: done, failed, stopped,
// cannot_connect and two busy.
TEST(RunHistory, KeepsStreaksNoticesAndDeliveriesPerCommandAndDatabase) {
    const auto path = std::filesystem::temp_directory_path() / ("korvalo-history-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const RunKey shop{"products-2008", "127.0.0.1", "velkandb"};
    const RunKey other{"accounts", "127.0.0.1", "velkandb"};
    {
        std::ofstream out(path);
        auto runLine = [&](const RunKey& k, const char* result, const char* started) {
            out << R"({"command":")" << k.command << R"(","mode":"merge","read":5,"written":4,"refused":0,"result":")"
                << result << R"(","table_changed":false,"started":")" << started << R"(","ended":")" << started
                << R"(","sql_server":"s","sql_database":"d","mysql_server":")" << k.mysqlServer
                << R"(","mysql_database":")" << k.mysqlDatabase << "\"}\n";
        };
        runLine(shop, "done", "2026-01-01T00:00:00Z");
        runLine(shop, "failed", "2026-01-02T00:00:00Z");
        runLine(other, "done", "2026-01-02T00:00:01Z");
        runLine(shop, "stopped", "2026-01-03T00:00:00Z");
        runLine(shop, "cannot_connect", "2026-01-04T00:00:00Z");
        // The half-written line ends with a newline, so Read must skip it and go on to the records
        // after it.
        out << "{\"command\":\"cut short";
        out << "\n";
        NoticeLine notice;
        notice.id = "n1";
        notice.key = shop;
        notice.event = "failure";
        notice.since = "2026-01-02T00:00:00Z";
        notice.sinks = {"mail", "webhook"};
        notice.text = "two\nlines";
        notice.run = R"({"result":"failed"})";
        out << NoticeRecord(notice) << DeliveryRecord("n1", "mail", "t", true, "")
            << DeliveryRecord("n1", "webhook", "t", false, "no answer within 5 s")
            << RefusedCodesRecord(shop, "t", 2, "2:abc");
        runLine(shop, "busy", "2026-01-05T00:00:00Z");
        runLine(shop, "busy", "2026-01-06T00:00:00Z");
    }
    RunHistory history = RunHistory::Read(path.string());
    std::filesystem::remove(path);
    EXPECT_EQ(history.Keys(), (std::vector<RunKey>{shop, other}));
    EXPECT_EQ(history.RunsOf(shop).size(), 6u);
    EXPECT_EQ(history.BusyInARow(shop), 2);
    // Counting back, cannot_connect and failed are failures, and the done before them ends the
    // streak, so since is the failed run's start.
    const Streak streak = history.StreakOf(shop);
    EXPECT_EQ(streak.verdict, Verdict::Failure);
    EXPECT_EQ(streak.runs, 2);  // the stop and the two busy runs are neither
    EXPECT_EQ(streak.since, "2026-01-02T00:00:00Z");
    ASSERT_TRUE(history.LastNotice(shop));
    EXPECT_EQ(history.LastNotice(shop)->text, "two\nlines");
    EXPECT_EQ(history.LastNotice(shop)->run, R"({"result":"failed"})");
    EXPECT_EQ(history.LastNotice(shop)->sinks, (std::vector<std::string>{"mail", "webhook"}));
    EXPECT_FALSE(history.LastNotice(other));
    EXPECT_EQ(history.Delivered("n1", "mail"), true);
    EXPECT_EQ(history.Delivered("n1", "webhook"), false);
    // A sink with no delivery record gives no value, which differs from a failed delivery.
    EXPECT_EQ(history.Delivered("n1", "telegram"), std::nullopt);
    EXPECT_EQ(history.RefusedDigest(shop), "2:abc");
    // A key with no refused-codes record gives an empty digest.
    EXPECT_EQ(history.RefusedDigest(other), "");
    // Forgetting the shop's last run by its times leaves one busy run at the end.
    history.Forget(shop, "2026-01-06T00:00:00Z", "2026-01-06T00:00:00Z");
    EXPECT_EQ(history.BusyInARow(shop), 1);
}

// Both secret variables are set to empty first, so values from outside the test cannot change its
// results. An SMTP password or a Telegram bot token written in the file sets fileHoldsPassword.
TEST(NotifySettings, SecretsAreKeptLikePasswordsAndServeOnlyTheirSink) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("korvalo-notify-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".ini");
    auto load = [&](const std::string& text) {
        std::ofstream(path) << text;
        return Settings::Load(path.string());
    };
    platform::SetEnvironment("KORVALO_SMTP_PASSWORD", "");
    platform::SetEnvironment("KORVALO_TELEGRAM_BOT_TOKEN", "");
    // mail_to is split at commas, with blanks trimmed and the empty entry after the last comma
    // dropped, which gives two addresses.
    const std::string mail = "[notify]\nsmtp_server = mail.shop.example\nmail_from = a@shop.example\nmail_to = b@x, c@y ,\n";
    Settings s = load(mail + "smtp_password = Gizli\n");
    EXPECT_TRUE(s.fileHoldsPassword);
    EXPECT_EQ(s.notify.mailTo, (std::vector<std::string>{"b@x", "c@y"}));
    EXPECT_TRUE(load("[notify]\ntelegram_bot_token = 1:x\ntelegram_chat_id = 5\n").fileHoldsPassword);
    EXPECT_FALSE(load(mail).fileHoldsPassword);
    // The environment's secrets serve the sinks the file names, and break no file that names none.
    platform::SetEnvironment("KORVALO_SMTP_PASSWORD", "Ortam");
    platform::SetEnvironment("KORVALO_TELEGRAM_BOT_TOKEN", "2:y");
    // A file that names the mail sink takes the password from the environment, and
    // fileHoldsPassword stays false.
    s = load(mail);
    EXPECT_EQ(s.notify.smtpPassword, "Ortam");
    EXPECT_FALSE(s.fileHoldsPassword);
    // A file that names only a webhook enables neither mail nor Telegram, and it does not take the
    // environment's SMTP password.
    s = load("[notify]\nwebhook_url = https://hooks.example/x\n");
    EXPECT_FALSE(s.notify.Mail());
    EXPECT_FALSE(s.notify.Telegram());
    EXPECT_EQ(s.notify.smtpPassword, "");
    platform::SetEnvironment("KORVALO_SMTP_PASSWORD", "");
    platform::SetEnvironment("KORVALO_TELEGRAM_BOT_TOKEN", "");
    EXPECT_EQ(load("[notify]\nsmtp_server = localhost\nsmtp_security = none\nmail_from = a@x\nmail_to = b@x\n").notify.smtpSecurity,
              "none");
    // remind_every goes through the duration parser: 90m is 90 * 60 = 5400 seconds.
    EXPECT_EQ(load("[notify]\nremind_every = 90m\n").notify.remindEverySeconds, 5400);
    // Both an incomplete mail sink and an unknown key make the load throw Exception.
    EXPECT_THROW(load("[notify]\nmail_to = b@x\n"), Exception);
    EXPECT_THROW(load("[notify]\ncolour = blue\n"), Exception);
    std::filesystem::remove(path);
}

// Each configured secret becomes ***: the password, the bot token inside the API path, and the
// whole webhook URL. The ping URL's path is masked even when only that path appears, which leaves
// "/fail" readable.
TEST(Delivery, TakesEverySecretOutOfAFailuresText) {
    NotifySettings s;
    s.smtpPassword = "Posta-Sifre";
    s.telegramBotToken = "123:Bot-Anahtar";
    s.webhookUrl = "https://hooks.example/services/T0/B0/Gizli";
    s.pingUrl = "https://watch.example/ping/uuid-1234";
    const Delivery delivery(s);
    EXPECT_EQ(delivery.Redacted("login Posta-Sifre refused; https://api.telegram.org/bot123:Bot-Anahtar/sendMessage; "
                                "https://hooks.example/services/T0/B0/Gizli; /ping/uuid-1234/fail"),
              "login *** refused; https://api.telegram.org/bot***/sendMessage; ***; ***/fail");
    EXPECT_EQ(MailAddress("Korvalo <korvalo@shop.example>"), "korvalo@shop.example");
    EXPECT_EQ(MailAddress("ops@shop.example"), "ops@shop.example");
    // The non-ASCII subject becomes a base64 encoded word. The body follows the blank line after
    // the headers, and each of its lines ends in CRLF.
    const Request mail = Delivery::Mail(s, "Ödeme: products-2008 failed", "one\ntwo", "id@korvalo");
    EXPECT_NE(mail.body.find("Subject: =?UTF-8?B?"), std::string::npos);
    EXPECT_NE(mail.body.find("\r\n\r\none\r\ntwo\r\n"), std::string::npos);
}

}  // namespace
}  // namespace korvalo
