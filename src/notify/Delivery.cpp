/*
 * Builds the requests for mail, webhook, Telegram and ping, and sends any number of them at once
 * over one libcurl multi handle. The static builders only turn settings into a Request. SendAll
 * gives each request a Transfer that owns its easy handle, its header lists and a copy of the
 * body. It then drives all of them until they end or the total bound passes, and turns each
 * outcome into a Sent in request order. Error texts go through Redacted, using the secrets the
 * constructor collects from the settings.
 */
#include "notify/Delivery.h"

#include "base/Duration.h"
#include "base/Settings.h"
#include "notify/JsonLine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvalo {

namespace {

// Deleters for unique_ptr, so easy handles, the multi handle and lists are freed on every return
// path.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl's global set-up runs once per process even when constructors run on several threads; every
// Delivery constructor calls it.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request in flight, with what curl reads from and writes into.
struct Transfer {
    // Points into the vector passed to SendAll, so it is valid only during that call.
    const Request* request = nullptr;
    Easy easy;
    List headers, recipients;
    // A copy of the request's body. CURLOPT_POSTFIELDS keeps only the pointer, and readUpload
    // reads from it, so it must live as long as the transfer.
    std::string upload;
    // How many bytes of upload readUpload has handed to curl so far.
    std::size_t uploaded = 0;
    char error[CURL_ERROR_SIZE] = {};
    // Set when curl reports the transfer done, or at once when the handles could not be created.
    bool finished = false;
    CURLcode code = CURLE_OK;
};

// curl's read callback for mail: copies up to size * count bytes from where it last stopped. A
// return of 0 tells curl the upload is over. For 10000 bytes and 4096-byte calls it returns 4096,
// 4096, 1808, then 0.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t.upload.size() - t.uploaded);
    std::memcpy(buffer, t.upload.data() + t.uploaded, n);
    t.uploaded += n;
    return n;
}

// The answer's body is of no interest; only its status.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// CR and LF become spaces and trailing spaces are dropped, so "a\r\nb\n" becomes "a  b".
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// "https://host:port/path?query": everything after the host, which is where services put keys.
std::string afterHost(const std::string& url) {
    // Without a scheme the whole text is taken as the part to hide.
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t path = url.find_first_of("/?#", scheme + 3);
    // A URL that ends at its host gives an empty string, which the constructor then drops.
    return path == std::string::npos ? std::string() : url.substr(path);
}

std::string headerText(std::string text) {
    text = oneLine(std::move(text));
    // Pure ASCII goes into the header as it is.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return text;
    // RFC 2047: the UTF-8 bytes in base64.
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Three bytes give four digits. A last group of two bytes ends in one '=', and a group of one
    // byte in "==".
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const unsigned a = static_cast<unsigned char>(text[i]);
        const unsigned b = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned c = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        encoded += kDigits[a >> 2];
        encoded += kDigits[((a & 3) << 4) | (b >> 4)];
        encoded += i + 1 < text.size() ? kDigits[((b & 15) << 2) | (c >> 6)] : '=';
        encoded += i + 2 < text.size() ? kDigits[c & 63] : '=';
    }
    // The whole subject becomes a single encoded word.
    return "=?UTF-8?B?" + encoded + "?=";
}

}  // namespace

// Uses the last '<' and the last '>', so "Team <a> <b>" gives "b". Without a bracketed pair the
// text itself, made one line, is the address.
std::string MailAddress(const std::string& text) {
    const std::size_t open = text.rfind('<');
    const std::size_t close = text.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        return text.substr(open + 1, close - open - 1);
    }
    return oneLine(text);
}

Delivery::Delivery(const NotifySettings& settings, std::chrono::milliseconds perRequest, std::chrono::milliseconds total)
    : settings_(settings), perRequest_(perRequest), total_(total) {
    initOnce();
    for (const std::string& secret : {settings.smtpPassword, settings.telegramBotToken, settings.webhookUrl,
                                      afterHost(settings.webhookUrl), settings.pingUrl, afterHost(settings.pingUrl)}) {
        if (secret.size() > 1) secrets_.push_back(secret);
    }
    // The longest first, so that a shorter one inside it does not leave the rest behind.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

// After each replacement the search resumes just past the inserted "***". With secret "abc", the
// text "xabcabc" becomes "x***abc", then "x******".
std::string Delivery::Redacted(std::string text) const {
    for (const std::string& secret : secrets_) {
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

Request Delivery::Mail(const NotifySettings& s, const std::string& subject, const std::string& text,
                       const std::string& messageId) {
    Request r;
    r.kind = Request::Kind::Mail;
    r.sink = "mail";
    const bool tls = s.smtpSecurity == "tls";
    // An explicit port wins. Otherwise the port is 465 for "tls", 587 for "starttls" and 25 for
    // anything else.
    const int port = s.smtpPort ? s.smtpPort : tls ? 465 : s.smtpSecurity == "starttls" ? 587 : 25;
    const bool ipv6 = s.smtpServer.find(':') != std::string::npos && s.smtpServer.front() != '[';
    r.url = std::string(tls ? "smtps://" : "smtp://") + (ipv6 ? "[" + s.smtpServer + "]" : s.smtpServer) + ":" +
            std::to_string(port);
    // The envelope takes the bare address in angle brackets, while the From header keeps the full
    // text with any name.
    r.envelopeFrom = "<" + MailAddress(s.mailFrom) + ">";
    std::string to;
    for (const std::string& address : s.mailTo) {
        r.envelopeTo.push_back("<" + MailAddress(address) + ">");
        // The To header lists every recipient as written, comma-separated; the envelope gets one
        // bare address per recipient.
        to += (to.empty() ? "" : ", ") + oneLine(address);
    }
    std::string body = "Date: " + MailDate(UtcSecondsNow()) + "\r\n";
    body += "From: " + oneLine(s.mailFrom) + "\r\n";
    body += "To: " + to + "\r\n";
    body += "Subject: " + headerText(subject) + "\r\n";
    body += "Message-ID: <" + messageId + ">\r\n";
    body += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    // Turns LF line ends into CRLF, as SMTP expects. A missing final newline is added, and a
    // trailing one adds no empty line: both "a\nb" and "a\nb\n" give "a\r\nb\r\n".
    for (std::size_t begin = 0; begin < text.size();) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        body += text.substr(begin, end - begin) + "\r\n";
        begin = end + 1;
    }
    r.body = std::move(body);
    return r;
}

Request Delivery::Webhook(const NotifySettings& s, const std::string& body) {
    Request r;
    r.kind = Request::Kind::PostJson;
    r.sink = "webhook";
    r.url = s.webhookUrl;
    r.body = body;
    return r;
}

Request Delivery::Telegram(const NotifySettings& s, const std::string& text) {
    Request r;
    r.kind = Request::Kind::PostJson;
    r.sink = "telegram";
    // The bot token sits in the URL path, which is why the constructor counts it among the
    // secrets.
    r.url = s.telegramApi + "/bot" + s.telegramBotToken + "/sendMessage";
    r.body = "{\"chat_id\":" + JsonString(s.telegramChatId) + ",\"text\":" + JsonString(text) +
             ",\"disable_web_page_preview\":true}";
    return r;
}

Request Delivery::Ping(const NotifySettings& s, const std::string& what) {
    Request r;
    r.kind = Request::Kind::Get;
    r.sink = "ping";
    // "" pings pingUrl itself; "start" and "fail" append "/start" and "/fail".
    r.url = s.pingUrl + (what.empty() ? "" : "/" + what);
    return r;
}

std::vector<Sent> Delivery::SendAll(const std::vector<Request>& requests) const {
    // One Sent per request, not ok until shown otherwise.
    std::vector<Sent> sent(requests.size());
    if (requests.empty()) return sent;
    Multi multi(curl_multi_init());
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (const Request& request : requests) {
        auto t = std::make_unique<Transfer>();
        t->request = &request;
        t->easy.reset(curl_easy_init());
        // If either handle is missing, the request is marked failed with out-of-memory and not
        // added. With no multi handle, the wait loop below never runs.
        if (!multi || !t->easy) {
            t->finished = true;
            t->code = CURLE_OUT_OF_MEMORY;
            transfers.push_back(std::move(t));
            continue;
        }
        CURL* e = t->easy.get();
        curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
        // Keeps curl from using signals for its timeouts.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Both the whole transfer and its connect phase are bounded by perRequest.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(perRequest_.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(perRequest_.count()));
        // The peer's certificate is always checked, against the settings' CA or the system's.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 requires the certificate to name the host in the URL.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings_.tlsCa.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, settings_.tlsCa.c_str());
        } else {
#ifdef KORVALO_NATIVE_CA
            // The system's own store is used only in builds that define this macro; other builds
            // fall back to curl's default CA.
            curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
        }
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "korvalo-transfer");
        t->upload = request.body;
        if (request.kind == Request::Kind::Mail) {
            // A mail request can only speak SMTP or SMTPS, whatever its URL says.
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
            // Plain mail only to this machine (the settings refuse anything else).
            curl_easy_setopt(e, CURLOPT_USE_SSL,
                             static_cast<long>(settings_.smtpSecurity == "none" ? CURLUSESSL_NONE : CURLUSESSL_ALL));
            if (!settings_.smtpUser.empty()) {
                curl_easy_setopt(e, CURLOPT_USERNAME, settings_.smtpUser.c_str());
                curl_easy_setopt(e, CURLOPT_PASSWORD, settings_.smtpPassword.c_str());
            }
            curl_easy_setopt(e, CURLOPT_MAIL_FROM, request.envelopeFrom.c_str());
            curl_slist* list = nullptr;
            for (const std::string& to : request.envelopeTo) list = curl_slist_append(list, to.c_str());
            // The list is owned by the Transfer, so it outlives the transfer that reads it.
            t->recipients.reset(list);
            curl_easy_setopt(e, CURLOPT_MAIL_RCPT, list);
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, readUpload);
            curl_easy_setopt(e, CURLOPT_READDATA, t.get());
            // The size is announced up front, matching what readUpload will deliver.
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
        } else {
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
            // Redirects are not followed, so a 3xx answer counts as a failure below.
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
            // A Get request needs nothing more: an easy handle does GET by default.
            if (request.kind == Request::Kind::PostJson) {
                t->headers.reset(curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
                curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->upload.c_str());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->upload.size()));
            }
        }
        // Lets a finished message lead back to its Transfer.
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_multi_add_handle(multi.get(), e);
        transfers.push_back(std::move(t));
    }

    // The total bound starts only after all handles are set up.
    const auto deadline = std::chrono::steady_clock::now() + total_;
    // Starts at 1 so the loop runs at least once; curl_multi_perform then sets the real count.
    int running = 1;
    while (multi && running > 0 && std::chrono::steady_clock::now() < deadline) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        int left = 0;
        // Drains all completion messages. Only CURLMSG_DONE records an outcome.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
            t->finished = true;
            t->code = message->data.result;
        }
        // Waits up to 100 ms for activity, so the deadline is checked at least that often.
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }

    // The smaller bound in whole seconds: 5000 ms and 8000 ms give 5. A bound under a second gives
    // 0, which the message shows as 1 s.
    const long bound = static_cast<long>(std::min(perRequest_, total_).count() / 1000);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        Transfer& t = *transfers[i];
        // Covers transfers still running when the total bound passed.
        if (!t.finished) {
            sent[i].reason = "no answer within " + std::to_string(std::max(1L, bound)) + " s";
        } else if (t.code != CURLE_OK) {
            std::string why = curl_easy_strerror(t.code);
            // curl's detail is added only when it says more than the code's generic text.
            if (t.error[0] && std::strcmp(t.error, why.c_str()) != 0) why += ": " + std::string(t.error);
            sent[i].reason = Redacted(oneLine(why));
        } else if (t.request->kind != Request::Kind::Mail) {
            long status = 0;
            curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            sent[i].ok = status >= 200 && status < 300;
            if (!sent[i].ok) sent[i].reason = "the server answered HTTP " + std::to_string(status);
        } else {
            sent[i].ok = true;
        }
        // Detaches each easy handle before its Transfer, and so the handle, is destroyed on
        // return.
        if (multi && t.easy) curl_multi_remove_handle(multi.get(), t.easy.get());
    }
    return sent;
}

}  // namespace korvalo
