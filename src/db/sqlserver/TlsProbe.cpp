/*
 * Finds out why a SQL Server certificate fails by acting out the start of a TDS connection itself.
 * ProbeSqlServerTls connects under one deadline and sends a pre-login through Link that asks for
 * encryption. It reads the ENCRYPTION option from the answer with serverEncryption, then runs an
 * OpenSSL client handshake over two memory BIOs. Each flight OpenSSL writes is wrapped by Link
 * into PRELOGIN packets, and each message the server sends back is fed to OpenSSL. Verification
 * does not stop the handshake, so the stored verify result can afterwards be mapped by verdictOf
 * to a TlsVerdict.
 */
#include "db/sqlserver/TlsProbe.h"

#include "base/Platform.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

namespace korvalo {

namespace {

using Clock = std::chrono::steady_clock;

// The packet type stamped on every packet sendMessage builds, for the pre-login and for the TLS
// records carried inside later messages alike.
constexpr std::uint8_t kPrelogin = 0x12;
// A bit of the header's status byte: sendMessage sets it on the last packet of a message, and
// readMessage tests it as a mask.
constexpr std::uint8_t kEndOfMessage = 0x01;
constexpr std::size_t kHeaderSize = 8;
// Each packet holds at most 4096 bytes, header included, so a 10000-byte payload goes out in
// pieces of 4088, 4088 and 1824 bytes.
constexpr std::size_t kMaxPayload = 4096 - kHeaderSize;
// Bound on a reassembled message (1 MiB), checked after each packet that lacks the end bit.
constexpr std::size_t kMaxMessage = 1u << 20;
constexpr std::uint8_t kEncryptOn = 0x01;
// An answer with this value, or one with no ENCRYPTION option at all, ends the probe as
// NotOffered; every other value goes on to the handshake.
constexpr std::uint8_t kEncryptNotSupported = 0x02;

struct FreeSslCtx {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct FreeSsl {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// A TDS exchange on one socket under one deadline.
class Link {
public:
    // Holds the stream by reference, so the stream must outlive the Link. All sends and receives
    // share one deadline, which therefore bounds the whole probe rather than each step.
    Link(platform::TcpStream& stream, Clock::time_point deadline) : stream_(stream), deadline_(deadline) {}

    bool sendMessage(std::string_view payload) {
        // A do loop, so an empty payload still goes out as one header-only packet with the end bit
        // set.
        do {
            const std::string_view piece = payload.substr(0, kMaxPayload);
            payload.remove_prefix(piece.size());
            std::string packet;
            packet += static_cast<char>(kPrelogin);
            // payload has already lost this piece, so an empty remainder marks this packet as the
            // message's last.
            packet += static_cast<char>(payload.empty() ? kEndOfMessage : 0);
            // The length is big-endian and counts the header: a full piece gives 8 + 4088 = 4096,
            // sent as 0x10 then 0x00.
            packet += static_cast<char>((kHeaderSize + piece.size()) >> 8);
            packet += static_cast<char>((kHeaderSize + piece.size()) & 0xFF);
            packet.append("\0\0\1\0", 4);  // channel, packet number, window
            packet += piece;
            if (!sendAll(packet)) return false;
        } while (!payload.empty());
        return true;
    }

    // The payload of the next whole message; nullopt when the link fails or time runs out.
    std::optional<std::string> readMessage() {
        // Bodies of consecutive packets are joined until a packet carries the end bit.
        std::string payload;
        for (;;) {
            std::string header;
            if (!readExactly(kHeaderSize, header)) return std::nullopt;
            // Big-endian packet length from header bytes 2 and 3, header included.
            const std::size_t length = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
            // A length below the header size would make length - kHeaderSize wrap around to a huge
            // count, so it ends the read instead.
            if (length < kHeaderSize) return std::nullopt;
            std::string body;
            if (!readExactly(length - kHeaderSize, body)) return std::nullopt;
            payload += body;
            // The end bit of the status byte alone ends the message.
            if (static_cast<unsigned char>(header[1]) & kEndOfMessage) return payload;
            // A handshake flight is a few kilobytes; a server that goes on is not answering it.
            if (payload.size() > kMaxMessage) return std::nullopt;
        }
    }

private:
    bool sendAll(std::string_view bytes) { return stream_.SendAll(bytes, deadline_); }

    // Loops because Receive may return fewer bytes than asked for. A return of 0 fails the read,
    // and whatever arrived is left in out.
    bool readExactly(std::size_t count, std::string& out) {
        out.clear();
        char buffer[4096];
        while (out.size() < count) {
            // Asks for no more than is still missing, so bytes of the next packet are never taken
            // here.
            const std::size_t n = stream_.Receive(buffer, std::min(sizeof buffer, count - out.size()), deadline_);
            if (n == 0) return false;
            out.append(buffer, n);
        }
        return true;
    }

    platform::TcpStream& stream_;
    Clock::time_point deadline_;
};

// VERSION, ENCRYPTION = ON, INSTOPT (empty instance name), then the terminator.
std::string preloginAskingForEncryption() {
    const std::string version("\x0F\x00\x07\xD0\x00\x00", 6);
    const std::string encryption(1, static_cast<char>(kEncryptOn));
    const std::string instance(1, '\0');
    const std::string* data[] = {&version, &encryption, &instance};
    std::string head, body;
    // The option table takes five bytes per option (token, big-endian offset, big-endian length)
    // plus one terminator, so the data starts at 3 * 5 + 1 = 16.
    const std::size_t start = std::size(data) * 5 + 1;
    for (std::size_t i = 0; i < std::size(data); ++i) {
        // Offsets count from the payload's start: version at 16, encryption at 22 (after 6 version
        // bytes), instance at 23.
        const std::size_t offset = start + body.size();
        // The option's token is its index in data, so the order of data fixes which option each
        // entry is.
        head += static_cast<char>(i);
        head += static_cast<char>(offset >> 8);
        head += static_cast<char>(offset & 0xFF);
        head += static_cast<char>(data[i]->size() >> 8);
        head += static_cast<char>(data[i]->size() & 0xFF);
        body += *data[i];
    }
    // 0xFF ends the option table; the data the offsets point into follows it.
    return head + '\xFF' + body;
}

// Walks the server's option table five bytes at a time until the 0xFF terminator or the end of the
// payload. It returns the first data byte of the option with token 0x01 (the token the request
// used for ENCRYPTION), provided its length is at least 1 and its offset lies inside the payload.
// Otherwise the result is nullopt.
std::optional<std::uint8_t> serverEncryption(std::string_view p) {
    for (std::size_t i = 0; i + 5 <= p.size() && static_cast<unsigned char>(p[i]) != 0xFF; i += 5) {
        const std::size_t offset = (static_cast<unsigned char>(p[i + 1]) << 8) | static_cast<unsigned char>(p[i + 2]);
        const std::size_t length = (static_cast<unsigned char>(p[i + 3]) << 8) | static_cast<unsigned char>(p[i + 4]);
        if (p[i] == 0x01 && length >= 1 && offset < p.size()) return static_cast<std::uint8_t>(p[offset]);
    }
    return std::nullopt;
}

// Drains a memory BIO. BIO_read returns 0 or less once it is empty, which ends the loop.
std::string bytesOf(BIO* bio) {
    std::string bytes;
    char buffer[4096];
    for (int n; (n = BIO_read(bio, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

// Any code not listed, an untrusted issuer or a bad signature among them, counts as a chain
// failure.
TlsVerdict verdictOf(long code) {
    switch (code) {
        case X509_V_OK: return TlsVerdict::Passed;
        case X509_V_ERR_CERT_HAS_EXPIRED: return TlsVerdict::Expired;
        case X509_V_ERR_CERT_NOT_YET_VALID: return TlsVerdict::NotYetValid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return TlsVerdict::Name;
        default: return TlsVerdict::Chain;
    }
}

}  // namespace

TlsProbeResult ProbeSqlServerTls(const std::string& host, int port, const std::string& caFile, int timeoutSeconds) {
    // A timeout of zero or less still gives one second.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 1));
    std::string why;
    std::optional<platform::TcpStream> stream = platform::TcpStream::Connect(host, port, deadline, why);
    if (!stream) return {TlsVerdict::Unknown, "cannot connect: " + why};
    Link link(*stream, deadline);

    if (!link.sendMessage(preloginAskingForEncryption())) return {TlsVerdict::Unknown, "the pre-login could not be sent"};
    const std::optional<std::string> answer = link.readMessage();
    if (!answer) return {TlsVerdict::Unknown, "no answer to the pre-login"};
    const std::optional<std::uint8_t> encryption = serverEncryption(*answer);
    if (!encryption || *encryption == kEncryptNotSupported) return {TlsVerdict::NotOffered, "the server offers no encryption"};

    std::unique_ptr<SSL_CTX, FreeSslCtx> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return {TlsVerdict::Unknown, "OpenSSL cannot start"};
    // The PEM file is the only trust store the check uses. No system default locations are added.
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        return {TlsVerdict::Unknown, "OpenSSL cannot read " + caFile};
    }
    // The handshake goes on past a failed check, so that the check's own result can be read.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, FreeSsl> ssl(SSL_new(ctx.get()));
    if (!ssl) return {TlsVerdict::Unknown, "OpenSSL cannot start"};
    // The parameters belong to this SSL object, so the name set below applies to this handshake
    // only.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An address (IPv4 or IPv6) is checked as one; anything else as a host name.
    const bool isAddress = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    if (!isAddress && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
        return {TlsVerdict::Unknown, "OpenSSL cannot check the name " + host};
    }
    // SNI is sent only for names, not for addresses.
    if (!isAddress) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    // Two memory BIOs stand in for the socket: OpenSSL writes its records into out and reads the
    // server's records from in.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // ssl owns them now
    // Client role, which SSL_do_handshake needs to know because no SSL_connect is called.
    SSL_set_connect_state(ssl.get());

    for (;;) {
        // Cleared each round so that ERR_get_error below reports this call's failure, not an older
        // one.
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl.get());
        // The produced flight is sent before rc is looked at, so the final flight of a handshake
        // that has just completed (rc == 1) still reaches the server.
        const std::string flight = bytesOf(out);
        if (!flight.empty() && !link.sendMessage(flight)) return {TlsVerdict::Unknown, "the link broke off in the handshake"};
        if (rc == 1) break;
        // Want-read is the only state that continues. Because verification does not stop the
        // handshake, ending here means a failure other than the certificate checks.
        if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) {
            char text[256] = "the handshake failed";
            if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
            return {TlsVerdict::Unknown, text};
        }
        // Each server message is handed to OpenSSL whole. If it does not complete a record, the
        // next SSL_do_handshake asks for more with want-read.
        const std::optional<std::string> records = link.readMessage();
        if (!records) return {TlsVerdict::Unknown, "the link broke off in the handshake"};
        BIO_write(in, records->data(), static_cast<int>(records->size()));
    }
    // With SSL_VERIFY_NONE, OpenSSL still checks the chain, the dates and the name set above, and
    // it keeps the result read here.
    const long code = SSL_get_verify_result(ssl.get());
    return {verdictOf(code), X509_verify_cert_error_string(code)};
}

}  // namespace korvalo
