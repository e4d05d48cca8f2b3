#pragma once

// Sending over libcurl: mail over SMTP, HTTPS posts and pings, all at once and within one time
// bound, so that a dead server costs a run a few seconds and never more.

#include <chrono>
#include <string>
#include <vector>

namespace korvalo {

struct NotifySettings;

// One message to one place.
struct Request {
    enum class Kind { Mail, PostJson, Get };
    Kind kind = Kind::Get;
    std::string sink;  // mail | webhook | telegram | ping: what a failure names
    std::string url;   // may hold a secret (a bot token, a watcher's key): never shown
    std::string body;  // JSON for a post; headers and text for mail
    // Mail only.
    std::string envelopeFrom;
    std::vector<std::string> envelopeTo;
};

struct Sent {
    bool ok = false;
    std::string reason;  // why not, with every secret of the settings taken out
};

class Delivery {
public:
    // Each request gets perRequest; all of them together no more than total.
    explicit Delivery(const NotifySettings& settings, std::chrono::milliseconds perRequest = std::chrono::seconds(5),
                      std::chrono::milliseconds total = std::chrono::seconds(8));

    // Sends every request at the same time and waits for all, within the bounds; one answer each,
    // in the same order.
    std::vector<Sent> SendAll(const std::vector<Request>& requests) const;

    // text with the settings' secrets (the SMTP password, the bot token, the webhook's and the
    // ping's addresses beyond their host) replaced by "***".
    std::string Redacted(std::string text) const;

    // The requests for the three sinks that take notices, for those the settings name.
    static Request Mail(const NotifySettings& settings, const std::string& subject, const std::string& text,
                        const std::string& messageId);
    static Request Webhook(const NotifySettings& settings, const std::string& body);
    static Request Telegram(const NotifySettings& settings, const std::string& text);
    // A ping: "start", "" (success) or "fail".
    static Request Ping(const NotifySettings& settings, const std::string& what);

private:
    const NotifySettings& settings_;
    std::chrono::milliseconds perRequest_, total_;
    std::vector<std::string> secrets_;
};

// The address inside "Name <address>", or the text itself.
std::string MailAddress(const std::string& text);

}  // namespace korvalo
