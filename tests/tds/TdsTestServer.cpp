/*
 * Runs an in-process server that speaks enough of TDS for client tests. A listener thread accepts
 * TCP connections and gives each one its own thread running a Session. The Session answers
 * PRELOGIN (optionally negotiating TLS), checks LOGIN7 credentials and serves SQL batches parsed
 * by sql::parseBatch against an immutable Fixture snapshot. Threads share TdsTestServer::State:
 * the fixture pointer is swapped under fixtureMutex, the log callback under logMutex and the
 * connection list under connectionsMutex. Responses are built as token streams in a buffer and cut
 * into packets of the negotiated size; between full packets a session polls for ATTENTION and
 * applies per-table faults such as packet delays and dropped connections.
 */
#include "tds/TdsTestServer.h"

#include "tds/Sql.h"
#include "tds/TextCodec.h"
#include "tds/TlsLink.h"
#include "tds/Wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

namespace korvalo::tds {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns one file descriptor.
class Fd {
public:
    // Move-only owner of a descriptor where -1 means empty: moves leave the source at -1, and
    // copies are deleted, so a descriptor is closed by exactly one object on reset or destruction.
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor already held before taking the other's; the self-check keeps
    // self-assignment from closing the descriptor it would then keep.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Type bytes of the packet header; kReply marks every server response packet except the PRELOGIN
// packets that carry TLS handshake records back to the client.
enum PacketType : std::uint8_t {
    kSqlBatch = 0x01,
    kRpc = 0x03,
    kReply = 0x04,
    kAttention = 0x06,
    kTransactionManager = 0x0E,
    kLogin7 = 0x10,
    kPrelogin = 0x12,
};

// Status bit of the header; readMessage keeps reading packets until one carries it, and sendPacket
// sets it only on the last packet of a response.
constexpr std::uint8_t kEndOfMessage = 0x01;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxMessage = 64u << 20;  // a client that sends more is not a test client
constexpr const char* kServerName = "KORVALO-TDS";
constexpr std::uint32_t kUnsupported = 50000;  // user-defined message range: clearly not SQL Server's own

// The ENCRYPTION values of PRELOGIN.
constexpr std::uint8_t kEncryptOff = 0x00;
constexpr std::uint8_t kEncryptOn = 0x01;
constexpr std::uint8_t kEncryptNotSupported = 0x02;
constexpr std::uint8_t kEncryptRequired = 0x03;

// A packet with its header reduced to type and status; the length, spid and packet id are consumed
// by takePacket and not kept.
struct Packet {
    std::uint8_t type = 0;
    std::uint8_t status = 0;
    std::string payload;
};

// Little-endian: bytes 0x34 0x12 read as 0x1234. Callers check that the bytes exist before
// calling.
std::uint16_t readU16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// Composes two 16-bit reads: bytes 78 56 34 12 give 0x12345678.
std::uint32_t readU32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(readU16(s, at)) | (static_cast<std::uint32_t>(readU16(s, at + 2)) << 16);
}

// Skips the ALL_HEADERS block that TDS 7.2+ puts before batch text and RPC names.
std::optional<std::string_view> afterAllHeaders(std::string_view payload) {
    // The first four bytes hold the block's total length including themselves, and the text starts
    // right after it. Example: total 22 in a 30-byte payload returns the last 8 bytes; a total
    // below 4 or past the payload end gives nullopt.
    if (payload.size() < 4) return std::nullopt;
    const std::uint32_t total = readU32(payload, 0);
    if (total < 4 || total > payload.size()) return std::nullopt;
    return payload.substr(total);
}

}  // namespace

// ---- Shared server state -------------------------------------------------------------------------------

struct Connection {
    // One session's socket and thread; the thread sets finished after Session::run returns, so
    // acceptLoop can join it without blocking. The socket is owned here so stop can shut it down
    // from its own thread.
    Fd socket;
    std::thread thread;
    std::atomic<bool> finished{false};
};

// Shared by the server object and all its threads. Members outside a mutex are const, atomic, or
// set only while no accept thread runs (tls, listener, wake, port); nextSpid is touched only
// inside acceptLoop under connectionsMutex.
struct TdsTestServer::State {
    mutable std::mutex fixtureMutex;
    // Replaced as a whole by updateFixture and never changed in place, so a session's snapshot
    // stays consistent for a whole batch even while a test changes the fixture.
    std::shared_ptr<const Fixture> fixture;
    const std::string user;
    const std::string password;
    std::atomic<bool> silent{false};
    std::shared_ptr<const TlsContext> tls;  // null: no TLS offered

    std::mutex logMutex;
    std::function<void(std::string_view)> log;

    Fd listener;
    Fd wake;  // eventfd that ends the accept loop
    std::thread acceptThread;
    std::uint16_t port = 0;
    std::mutex connectionsMutex;
    std::list<std::unique_ptr<Connection>> connections;
    // SPIDs count up from 51, one per accepted connection, and are stamped into every packet
    // header that session sends.
    std::uint16_t nextSpid = 51;

    State(Fixture f, std::string u, std::string p)
        : fixture(std::make_shared<const Fixture>(std::move(f))), user(std::move(u)), password(std::move(p)) {}

    // Copies the shared pointer under the lock; the caller then reads the fixture with no lock for
    // as long as it holds the copy.
    std::shared_ptr<const Fixture> snapshot() const {
        std::lock_guard lock(fixtureMutex);
        return fixture;
    }

    // The callback runs with logMutex held, so lines from different sessions never interleave and
    // setLog cannot swap the callback mid-call.
    void logLine(std::string_view line) {
        std::lock_guard lock(logMutex);
        if (log) log(line);
    }

    void acceptLoop();
};

namespace {

// One client connection, run on its own thread from PRELOGIN to disconnect.
class Session {
public:
    // inbox_ holds received (and, under TLS, decrypted) bytes not yet cut into packets; queued_
    // holds packets set aside while watching for ATTENTION; out_ collects response tokens. Setting
    // closed_ anywhere ends the read loop in run. The descriptor is owned by the Connection, not
    // by the Session.
    Session(TdsTestServer::State& state, int fd, std::uint16_t spid) : state_(state), fd_(fd), spid_(spid) {}

    void run() {
        try {
            // Silent mode accepts the connection but never answers, reading until the peer closes,
            // so a client sees a server that does not respond.
            if (state_.silent) {
                drainUntilClosed();
                return;
            }
            // Handles complete messages until closed_ is set or no further message arrives.
            // Afterwards the socket is shut down both ways so the client sees the end, although
            // the descriptor closes only when its Connection is destroyed.
            Packet message;
            while (!closed_ && readMessage(message)) handle(message);
            // A client that refuses the certificate just goes.
            if (tls_ && !tls_->established()) log("the client left during the TLS handshake");
        } catch (const std::exception& e) {
            // A connection must never take the server (or the test process) down with it.
            log(std::string("connection dropped after an internal error: ") + e.what());
        }
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    enum class Outcome { Sent, Cancelled, Closed };

    // ---- input ----

    void drainUntilClosed() {
        // Discards every byte until recv returns 0 or an error.
        char buffer[4096];
        while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
        }
    }

    // Reads whatever the socket has; false when the peer is gone.
    bool fill(bool block) {
        // One recv per call. Blocking mode waits for data; non-blocking mode returns true with
        // nothing added when none is ready. Bytes go through tls_->open only once the handshake is
        // complete; before that, handshake bytes included, they go in raw. End of stream or any
        // error other than EINTR sets closed_.
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, block ? 0 : MSG_DONTWAIT);
            if (n > 0) {
                if (!tlsActive()) {
                    inbox_.append(buffer, static_cast<std::size_t>(n));
                } else if (!tls_->open(std::string_view(buffer, static_cast<std::size_t>(n)), inbox_)) {
                    log("unreadable TLS record; closing the connection");
                    closed_ = true;
                    return false;
                }
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            closed_ = true;
            return false;
        }
    }

    // Takes one complete packet from the input buffer, if there is one.
    std::optional<Packet> takePacket() {
        // Header bytes 2-3 are the big-endian packet length including the 8-byte header: bytes
        // 0x10 0x00 give 4096, so 4088 payload bytes. A length below 8 would leave a negative
        // payload, so the connection is closed.
        if (inbox_.size() < kHeaderSize) return std::nullopt;
        const std::size_t length = (static_cast<unsigned char>(inbox_[2]) << 8) | static_cast<unsigned char>(inbox_[3]);
        if (length < kHeaderSize) {
            log("malformed packet header; closing the connection");
            closed_ = true;
            return std::nullopt;
        }
        if (inbox_.size() < length) return std::nullopt;
        Packet p{static_cast<std::uint8_t>(inbox_[0]), static_cast<std::uint8_t>(inbox_[1]),
                 inbox_.substr(kHeaderSize, length - kHeaderSize)};
        // Only the taken packet is erased; following bytes stay for the next call.
        inbox_.erase(0, length);
        return p;
    }

    std::optional<Packet> nextPacket() {
        // Packets set aside by interrupted come first, so nothing the client sent during a result
        // is lost or reordered.
        if (!queued_.empty()) {
            Packet p = std::move(queued_.front());
            queued_.pop_front();
            return p;
        }
        for (;;) {
            if (auto p = takePacket()) return p;
            // Blocks in recv until a complete packet is buffered; nullopt once the peer is gone.
            if (closed_ || !fill(true)) return std::nullopt;
        }
    }

    // A message is one or more packets of the same type, the last one flagged end-of-message.
    bool readMessage(Packet& message) {
        // Continuation packets must keep the first packet's type, and the joined payload may not
        // pass kMaxMessage (64 MiB). The status taken is the last packet's, whose end-of-message
        // bit ends the loop.
        auto first = nextPacket();
        if (!first) return false;
        message = std::move(*first);
        while (!(message.status & kEndOfMessage)) {
            auto more = nextPacket();
            if (!more) return false;
            if (more->type != message.type || message.payload.size() + more->payload.size() > kMaxMessage) {
                log("malformed message; closing the connection");
                closed_ = true;
                return false;
            }
            message.payload += more->payload;
            message.status = more->status;
        }
        return true;
    }

    // Looks for an ATTENTION from the client for up to `wait`, without blocking a result longer.
    // Other packets that arrive meanwhile are kept for the main loop.
    bool interrupted(std::chrono::milliseconds wait) {
        // First sorts every buffered packet: ATTENTION sets attention_ and the rest go to queued_.
        // Then it polls for the time left, reads without blocking and sorts again. True on
        // attention or a closed peer, false when the deadline passes with neither; with wait 0 it
        // checks only what is already buffered or readable.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            while (auto p = takePacket()) {
                if (p->type == kAttention) attention_ = true;
                else queued_.push_back(std::move(*p));
            }
            if (attention_ || closed_) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            // Remaining time below zero is clamped to 0, because a negative poll timeout would
            // wait indefinitely.
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::max(left.count(), 0L)));
            if (ready > 0) {
                if (!fill(false)) return true;
                continue;
            }
            if (ready < 0 && errno == EINTR) continue;
            return false;
        }
    }

    // ---- output ----

    std::size_t payloadMax() const { return packetSize_ - kHeaderSize; }

    // TLS framing applies only after the handshake; a link that is still handshaking means plain
    // I/O.
    bool tlsActive() const { return tls_ && tls_->established(); }

    // Header: type, status with the end-of-message bit on the last packet, big-endian total
    // length, spid, a packet id that counts up and wraps within its byte, and a zero byte.
    // Example: a 4088-byte payload gives length 4096.
    bool sendPacket(std::string_view payload, bool last, std::uint8_t type = kReply) {
        std::string packet;
        packet.reserve(kHeaderSize + payload.size());
        wire::putU8(packet, type);
        wire::putU8(packet, last ? kEndOfMessage : 0);
        wire::putU16BE(packet, static_cast<std::uint16_t>(kHeaderSize + payload.size()));
        wire::putU16BE(packet, spid_);
        wire::putU8(packet, packetId_++);
        wire::putU8(packet, 0);
        packet += payload;
        // Handshake packets carry records of their own; everything after them goes inside records.
        if (tlsActive() && type != kPrelogin) packet = tls_->seal(packet);
        std::size_t sent = 0;
        // Loops over partial sends; MSG_NOSIGNAL turns a vanished peer into an error return
        // instead of SIGPIPE, and any failure sets closed_.
        while (sent < packet.size()) {
            const ssize_t n = ::send(fd_, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed_ = true;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        // Marks that this response has begun to go out, which makes flushFullPackets apply
        // packetDelay before later packets but not before the first.
        packetsSent_ = true;
        return true;
    }

    // Sends the full packets of the pending tokens. False when the client cancelled or left; the
    // unsent rest of out_ then still ends on a token boundary, because this runs between tokens.
    bool flushFullPackets(const TableFaults& faults) {
        // Sends only whole packets of payloadMax bytes, leaving a shorter tail in out_, and checks
        // for ATTENTION before each one. With packetSize_ 4096 and 10000 bytes pending, two
        // 4088-byte packets go and 1824 bytes stay.
        while (out_.size() >= payloadMax()) {
            const auto pause = packetsSent_ ? faults.packetDelay : 0ms;
            if (interrupted(pause)) return false;
            if (!sendPacket(std::string_view(out_).substr(0, payloadMax()), false)) return false;
            out_.erase(0, payloadMax());
        }
        return true;
    }

    // Sends all of out_ with the last piece flagged end-of-message, even when that piece is empty,
    // so every response ends properly; once closed_ is set the remaining sends are skipped. Resets
    // packetsSent_ for the next response.
    void finishResponse() {
        std::string_view rest = out_;
        while (rest.size() > payloadMax() && !closed_) {
            sendPacket(rest.substr(0, payloadMax()), false);
            rest.remove_prefix(payloadMax());
        }
        if (!closed_) sendPacket(rest, true);
        out_.clear();
        packetsSent_ = false;
    }

    // Ends the response with a DONE carrying the attention flag, which acknowledges the client's
    // ATTENTION; tokens still in out_ go out ahead of it.
    void finishCancelled() {
        attention_ = false;
        wire::putDone(out_, wire::kDoneAttention, 0, 0);
        finishResponse();
    }

    // Appends an ERROR token and an error DONE to whatever out_ already holds and sends it all as
    // the end of the response; handleLogin relies on this to put message 4060 before 18456.
    void replyError(std::uint32_t number, std::uint8_t severity, std::string_view text) {
        log("error " + std::to_string(number) + ": " + std::string(text));
        wire::putMessage(out_, true, number, 1, severity, text, kServerName);
        wire::putDone(out_, wire::kDoneError, 0, 0);
        finishResponse();
    }

    // Token byte, 16-bit body length, then the change type and the new and old values; callers
    // pass 1 for the database, 2 for the language and 4 for the packet size.
    void putEnvChange(std::uint8_t type, std::string_view newValue, std::string_view oldValue) {
        std::string body;
        wire::putU8(body, type);
        wire::putBVarchar(body, newValue);
        wire::putBVarchar(body, oldValue);
        wire::putU8(out_, wire::kEnvChange);
        wire::putU16(out_, static_cast<std::uint16_t>(body.size()));
        out_ += body;
    }

    // Every line carries this session's spid so that interleaved connections can be told apart.
    void log(std::string_view text) { state_.logLine("[spid " + std::to_string(spid_) + "] " + std::string(text)); }

    // ---- messages ----

    void handle(const Packet& m) {
        // Before login only PRELOGIN and LOGIN7 are accepted, and any other type closes the
        // connection. Once a TLS link exists, further PRELOGIN packets carry handshake records
        // instead of a new negotiation.
        if (!loggedIn_) {
            if (m.type == kPrelogin) return tls_ ? continueTlsHandshake(m.payload) : handlePrelogin(m.payload);
            if (m.type == kLogin7 && tls_ && !tls_->established()) {
                log("login record before the TLS handshake ended; closing the connection");
                closed_ = true;
                return;
            }
            // Under "off" only the login record travels encrypted; the answer goes in the clear.
            if (m.type == kLogin7 && loginOnlyTls_) tls_.reset();
            if (m.type == kLogin7) return handleLogin(m.payload);
            log("packet type " + std::to_string(m.type) + " before login; closing the connection");
            closed_ = true;
            return;
        }
        switch (m.type) {
        case kSqlBatch: return handleBatch(m.payload);
        case kRpc: return handleRpc(m.payload);
        case kAttention:
            // Arrived after the result was complete: acknowledge so the client stops waiting.
            return finishCancelled();
        case kTransactionManager:
            // These errors end only the response; closed_ stays unset, so the session goes on
            // reading messages.
            return replyError(kUnsupported, 16,
                              "The TDS test server does not support transaction manager requests.");
        default:
            return replyError(kUnsupported, 16,
                              "The TDS test server does not support packet type " + std::to_string(m.type) + ".");
        }
    }

    // The ENCRYPTION option of a client's PRELOGIN; NOT_SUP when it has none.
    static std::uint8_t clientEncryption(std::string_view p) {
        // Walks the 5-byte option headers (token, big-endian offset, big-endian length) until the
        // 0xFF terminator; token 0x01 is ENCRYPTION and the first byte of its data is the answer.
        // Example: header 01 00 1A 00 01 reads the byte at offset 26.
        for (std::size_t i = 0; i + 5 <= p.size() && static_cast<unsigned char>(p[i]) != 0xFF; i += 5) {
            const std::size_t offset = (static_cast<unsigned char>(p[i + 1]) << 8) | static_cast<unsigned char>(p[i + 2]);
            const std::size_t length = (static_cast<unsigned char>(p[i + 3]) << 8) | static_cast<unsigned char>(p[i + 4]);
            if (p[i] == 0x01 && length >= 1 && offset < p.size()) return static_cast<std::uint8_t>(p[offset]);
        }
        return kEncryptNotSupported;
    }

    void handlePrelogin(std::string_view request) {
        // Options VERSION, ENCRYPTION, INSTOPT, THREADID, MARS, then the terminator; data follows.
        // ENCRYPTION = NOT_SUP keeps the driver from starting TLS. With a certificate the answer
        // follows the client: "off" gives an encrypted login record, "on" or "required" an
        // encrypted connection; a client without TLS logs in in the clear.
        std::uint8_t encryption = kEncryptNotSupported;
        // Without a TLS context the answer stays NOT_SUP whatever the client asks.
        if (state_.tls) {
            const std::uint8_t asked = clientEncryption(request);
            if (asked == kEncryptOff) encryption = kEncryptOff;
            else if (asked == kEncryptOn || asked == kEncryptRequired) encryption = kEncryptOn;
        }
        struct Option {
            std::uint8_t token;
            std::string data;
        };
        const Option options[] = {
            {0x00, std::string("\x0F\x00\x07\xD0\x00\x00", 6)},
            {0x01, std::string(1, static_cast<char>(encryption))},
            {0x02, std::string("\x00", 1)},
            {0x03, std::string()},
            {0x04, std::string("\x00", 1)},
        };
        std::string head, data;
        // Option data starts after five 5-byte headers and the terminator, at offset 26: VERSION
        // at 26 (6 bytes), ENCRYPTION at 32, INSTOPT at 33, THREADID at 34 with no data, MARS at
        // 34, 35 bytes in all.
        std::size_t offset = std::size(options) * 5 + 1;
        for (const Option& o : options) {
            wire::putU8(head, o.token);
            wire::putU16BE(head, static_cast<std::uint16_t>(offset + data.size()));
            wire::putU16BE(head, static_cast<std::uint16_t>(o.data.size()));
            data += o.data;
        }
        wire::putU8(head, 0xFF);
        out_ = head + data;
        finishResponse();
        // The link is created only after this answer went out in the clear, so the client's next
        // PRELOGIN packets are routed to continueTlsHandshake.
        if (encryption != kEncryptNotSupported) {
            tls_ = std::make_unique<TlsLink>(*state_.tls);
            loginOnlyTls_ = encryption == kEncryptOff;
        }
    }

    // The client's handshake records arrive inside PRELOGIN packets and ours go back the same
    // way; from the client's last flight on, records travel bare.
    void continueTlsHandshake(std::string_view records) {
        // Any exception from the handshake drops the link and closes the connection. The records
        // of the answer are cut into PRELOGIN packets of payloadMax, the last flagged
        // end-of-message.
        std::string answer;
        try {
            answer = tls_->handshake(records);
        } catch (const std::exception& e) {
            log(std::string("TLS handshake failed: ") + e.what());
            tls_.reset();
            closed_ = true;
            return;
        }
        for (std::string_view rest = answer; !rest.empty() && !closed_;) {
            const std::string_view piece = rest.substr(0, payloadMax());
            rest.remove_prefix(piece.size());
            sendPacket(piece, rest.empty(), kPrelogin);
        }
        if (tls_->established()) {
            log("TLS handshake done: " + tls_->version() +
                (loginOnlyTls_ ? ", the login record encrypted" : ", the whole connection encrypted"));
            // Whatever came after the last handshake packet is already a record.
            std::string raw;
            // These bytes were buffered raw because the link was not yet established when they
            // arrived; they are decrypted now into a fresh inbox_.
            raw.swap(inbox_);
            if (!tls_->open(raw, inbox_)) {
                log("unreadable TLS record; closing the connection");
                closed_ = true;
            }
        }
    }

    // UCS-2 string of a LOGIN7 field given by its (offset, characters) pair at `at`.
    static std::optional<std::string> loginField(std::string_view p, std::size_t at, bool password = false) {
        // At `at` lie a 16-bit offset and a 16-bit character count, and bytes are twice the count:
        // offset 94 and count 3 read bytes 94 to 99. For the password each byte is XORed with 0xA5
        // and then has its nibbles swapped, undoing the client's scrambling before the UTF-16LE
        // conversion.
        const std::size_t offset = readU16(p, at);
        const std::size_t bytes = 2u * readU16(p, at + 2);
        if (offset + bytes > p.size()) return std::nullopt;
        std::string units(p.substr(offset, bytes));
        if (password) {
            for (char& c : units) {
                auto b = static_cast<unsigned char>(c) ^ 0xA5;
                c = static_cast<char>(((b << 4) | (b >> 4)) & 0xFF);
            }
        }
        return utf16leToUtf8(units);
    }

    void handleLogin(std::string_view p) {
        // The fixed part of LOGIN7 is 94 bytes, and every offset and count read below lies inside
        // it.
        constexpr std::size_t kFixedPart = 94;
        if (p.size() < kFixedPart) {
            log("LOGIN7 too short; closing the connection");
            closed_ = true;
            return;
        }
        // TDS version at byte 4 and requested packet size at byte 8, both little-endian.
        const std::uint32_t clientVersion = readU32(p, 4);
        const std::uint32_t requestedPacket = readU32(p, 8);
        const auto user = loginField(p, 40);
        const auto password = loginField(p, 44, true);
        const auto database = loginField(p, 68);
        if (!user || !password || !database) {
            log("LOGIN7 fields out of bounds; closing the connection");
            closed_ = true;
            return;
        }
        log("login user='" + *user + "' database='" + *database + "' tds=0x" + hex(clientVersion) +
            " packet=" + std::to_string(requestedPacket));

        // The error is sent and the connection closes after it, since closed_ ends run's loop.
        if (clientVersion < 0x72000000) {
            replyError(kUnsupported, 16, "The TDS test server speaks TDS 7.2 to 7.4; the client asked for 0x" +
                                             hex(clientVersion) + ".");
            closed_ = true;
            return;
        }
        // Exact comparison of both strings; a mismatch answers 18456 and closes the connection.
        if (*user != state_.user || *password != state_.password) {
            replyError(18456, 14, "Login failed for user '" + *user + "'.");
            closed_ = true;
            return;
        }
        const auto fixture = state_.snapshot();
        const Database* db = nullptr;
        // An empty database name selects the fixture's first database, if it has one.
        if (database->empty()) {
            if (!fixture->databases().empty()) db = &fixture->databases().front();
        } else {
            db = fixture->findDatabase(*database);
        }
        if (!db) {
            // SQL Server sends both messages and no LOGINACK.
            log("error 4060: no database '" + *database + "'");
            wire::putMessage(out_, true, 4060, 1, 11,
                             "Cannot open database \"" + *database + "\" requested by the login. The login failed.",
                             kServerName);
            replyError(18456, 14, "Login failed for user '" + *user + "'.");
            closed_ = true;
            return;
        }

        // Clients at 7.4 or above get 0x74000004; others get the highest of the three listed
        // versions not above their own. Example: 0x730B0003 stays 0x730B0003, and 0x73000000 gets
        // 0x72090002.
        std::uint32_t version = 0x74000004;
        if (clientVersion < 0x74000000) version = clientVersion >= 0x730B0003 ? 0x730B0003
                                                : clientVersion >= 0x730A0003 ? 0x730A0003
                                                                             : 0x72090002;
        // 0 means the default 4096; other values are clamped to 512..32767, so 100 becomes 512 and
        // 65536 becomes 32767.
        const std::uint32_t negotiated = requestedPacket == 0 ? 4096 : std::clamp<std::uint32_t>(requestedPacket, 512, 32767);

        database_ = db->name();
        // The same messages SQL Server sends, so that a client meets SQL_SUCCESS_WITH_INFO as it will there.
        putEnvChange(1, database_, "master");
        wire::putMessage(out_, false, 5701, 2, 0, "Changed database context to '" + database_ + "'.", kServerName);
        {
            // Collation ENVCHANGE, built by hand because its value is binary: type 7, a 5-byte new
            // value from wire::kTurkishCollation, and an empty old value.
            std::string body;
            wire::putU8(body, 7);
            wire::putU8(body, 5);
            body.append(reinterpret_cast<const char*>(wire::kTurkishCollation), 5);
            wire::putU8(body, 0);
            wire::putU8(out_, wire::kEnvChange);
            wire::putU16(out_, static_cast<std::uint16_t>(body.size()));
            out_ += body;
        }
        putEnvChange(2, "us_english", "");
        wire::putMessage(out_, false, 5703, 1, 0, "Changed language setting to us_english.", kServerName);
        {
            // LOGINACK body: interface byte, the negotiated TDS version in big-endian, program
            // name, and four bytes of program version.
            std::string body;
            wire::putU8(body, 1);  // interface: T-SQL
            wire::putU32BE(body, version);
            wire::putBVarchar(body, "Microsoft SQL Server");
            body.append("\x0F\x00\x07\xD0", 4);  // 15.0.2000
            wire::putU8(out_, wire::kLoginAck);
            wire::putU16(out_, static_cast<std::uint16_t>(body.size()));
            out_ += body;
        }
        // The old value is the size in use until now, 4096 for a fresh session.
        putEnvChange(4, std::to_string(negotiated), std::to_string(packetSize_));
        wire::putDone(out_, wire::kDoneFinal, 0, 0);
        finishResponse();  // still in the packet size the client started with
        // The new size applies from the next response on, after the login reply has gone out in
        // the old one.
        packetSize_ = negotiated;
        loggedIn_ = true;
    }

    void handleRpc(std::string_view payload) {
        std::string name = "?";
        // A length of 0xFFFF means a procedure id follows instead of a name; any other length
        // counts UTF-16 characters. Unparseable input leaves the name "?", and every RPC is
        // answered with an error.
        if (auto rest = afterAllHeaders(payload); rest && rest->size() >= 2) {
            const std::uint16_t length = readU16(*rest, 0);
            if (length == 0xFFFF && rest->size() >= 4) name = procedureName(readU16(*rest, 2));
            else if (length != 0xFFFF && rest->size() >= 2u + 2u * length) name = utf16leToUtf8(rest->substr(2, 2u * length));
        }
        replyError(kUnsupported, 16,
                   "The TDS test server does not run remote procedure calls (" + name +
                       "); send plain SQL batches with SQLExecDirect.");
    }

    void handleBatch(std::string_view payload) {
        const auto text = afterAllHeaders(payload);
        // Batches must start with ALL_HEADERS; without it the whole batch is refused.
        if (!text) return replyError(kUnsupported, 16, "The TDS test server received a batch without ALL_HEADERS.");
        const std::string sqlText = utf16leToUtf8(*text);
        // Trailing whitespace is cut for the log; an all-whitespace text gives npos + 1 = 0 and
        // logs nothing after the prefix.
        log("batch: " + sqlText.substr(0, sqlText.find_last_not_of(" \t\r\n") + 1));

        const std::vector<sql::Statement> statements = sql::parseBatch(sqlText);
        // One unsupported statement refuses the whole batch before anything runs, so the client
        // gets no partial result.
        for (const auto& s : statements)
            if (const auto* u = std::get_if<sql::Unsupported>(&s))
                return replyError(kUnsupported, 16, "The TDS test server cannot run this batch: " + u->reason);
        // An empty batch still needs a final DONE to end the response.
        if (statements.empty()) {
            wire::putDone(out_, wire::kDoneFinal, 0, 0);
            return finishResponse();
        }

        const auto fixture = state_.snapshot();
        for (std::size_t i = 0; i < statements.size(); ++i) {
            // Every statement's DONE except the last carries the more flag, telling the client
            // that further results follow: a batch of SET then SELECT sends DONE with more, then
            // DONE with the count.
            const std::uint16_t more = i + 1 < statements.size() ? wire::kDoneMore : 0;
            const sql::Statement& statement = statements[i];
            // SET statements are accepted and ignored, acknowledged by a bare DONE.
            if (std::holds_alternative<sql::Set>(statement)) {
                wire::putDone(out_, more, 0, 0);
            } else if (const auto* use = std::get_if<sql::Use>(&statement)) {
                const Database* db = fixture->findDatabase(use->database);
                // The error ends the batch; tokens of earlier statements already in out_ go out
                // before it.
                if (!db)
                    return replyError(911, 16, "Database '" + use->database +
                                                   "' does not exist. Make sure that the name is entered correctly.");
                putEnvChange(1, db->name(), database_);
                database_ = db->name();
                wire::putMessage(out_, false, 5701, 1, 0, "Changed database context to '" + database_ + "'.",
                                 kServerName);
                wire::putDone(out_, more, 0, 0);
            } else if (const auto* select = std::get_if<sql::Select>(&statement)) {
                // On Cancelled or Closed, runSelect has already finished or abandoned the
                // response, so the batch stops without finishResponse.
                if (runSelect(*fixture, *select, more) != Outcome::Sent) return;
            }
        }
        finishResponse();
    }

    Outcome runSelect(const Fixture& fixture, const sql::Select& select, std::uint16_t more) {
        const auto& parts = select.from.parts;
        // Three parts name the database first, otherwise the current one is used; a given schema
        // must be empty or dbo in any case. Example: x..T resolves in x, dbo.T in the current
        // database, and sales.T fails with 208.
        const std::string& dbName = parts.size() == 3 && !parts[0].empty() ? parts[0] : database_;
        const bool schemaOk = parts.size() < 2 || parts[parts.size() - 2].empty() ||
                              equalsIgnoreCase(parts[parts.size() - 2], "dbo");
        const Database* db = fixture.findDatabase(dbName);
        const Table* table = db && schemaOk ? db->findTable(parts.back()) : nullptr;
        if (!table) {
            replyError(208, 16, "Invalid object name '" + select.from.text() + "'.");
            return Outcome::Closed;
        }

        // COUNT(*) answers with a single unnamed, non-nullable column and one row holding
        // rowCount, and its DONE reports one row.
        if (select.list == sql::Select::List::CountStar) {
            wire::putU8(out_, wire::kColMetadata);
            wire::putU16(out_, 1);
            ColumnType count;
            count.nullable = false;
            wire::putColumnMetadata(out_, Column("", count), table->name());
            wire::putU8(out_, wire::kRow);
            wire::putValue(out_, count, std::to_string(table->rowCount()));
            wire::putDone(out_, wire::kDoneCount | more, 0xC1, 1);
            return Outcome::Sent;
        }

        // Column positions to send; empty means all, in table order.
        std::vector<std::size_t> picked;
        // Each name is matched case-insensitively to a column position, and the first unknown name
        // ends the batch with 207. A name given twice is found twice, so that column is sent
        // twice.
        for (const std::string& name : select.columns) {
            const auto& columns = table->columns();
            const auto it = std::find_if(columns.begin(), columns.end(),
                                         [&](const Column& c) { return equalsIgnoreCase(c.name, name); });
            if (it == columns.end()) {
                replyError(207, 16, "Invalid column name '" + name + "'.");
                return Outcome::Closed;
            }
            picked.push_back(static_cast<std::size_t>(it - columns.begin()));
        }
        return sendTable(*table, picked, select.rowsWanted, more);
    }

    // Sends COLMETADATA, stored rows, generated rows, then a DONE with the row count; with
    // rowsWanted false only metadata and a zero-count DONE go out. Once out_ fills a packet after
    // a row, whole packets are flushed, and that is where ATTENTION and packetDelay take effect.
    Outcome sendTable(const Table& table, const std::vector<std::size_t>& picked, bool rowsWanted, std::uint16_t more) {
        const auto& columns = table.columns();
        const std::size_t count = picked.empty() ? columns.size() : picked.size();
        const auto columnAt = [&](std::size_t i) { return picked.empty() ? i : picked[i]; };

        wire::putU8(out_, wire::kColMetadata);
        wire::putU16(out_, static_cast<std::uint16_t>(count));
        for (std::size_t i = 0; i < count; ++i) wire::putColumnMetadata(out_, columns[columnAt(i)], table.name());

        const TableFaults& faults = table.faults;
        std::uint64_t rows = 0;
        std::vector<std::string_view> cells;
        // A failed flush means the peer went (Closed, nothing more to send) or ATTENTION arrived,
        // in which case the response ends with the attention DONE.
        const auto afterRow = [&]() -> std::optional<Outcome> {
            ++rows;
            if (out_.size() >= payloadMax() && !flushFullPackets(faults)) {
                if (closed_) return Outcome::Closed;
                log("cancelled by the client after " + std::to_string(rows) + " rows of " + table.name());
                finishCancelled();
                return Outcome::Cancelled;
            }
            return std::nullopt;
        };
        // When rows equals dropAfterRows (negative disables it), whatever is buffered goes out in
        // packets none of which is flagged end-of-message, then the session closes, so the client
        // sees a response cut off. With dropAfterRows 0 only the column metadata is sent.
        const auto dropHere = [&] {
            if (faults.dropAfterRows < 0 || rows != static_cast<std::uint64_t>(faults.dropAfterRows)) return false;
            log("dropping the connection after " + std::to_string(rows) + " rows of " + table.name());
            for (std::string_view rest = out_; !rest.empty() && !closed_;) {
                sendPacket(rest.substr(0, payloadMax()), false);
                rest.remove_prefix(std::min(rest.size(), payloadMax()));
            }
            closed_ = true;
            return true;
        };

        for (std::size_t r = 0; rowsWanted && r < table.storedRowCount(); ++r) {
            if (dropHere()) return Outcome::Closed;
            wire::putU8(out_, wire::kRow);
            const std::string_view row = table.encodedRow(r);
            if (picked.empty()) {
                // Stored rows are already in wire form, so with all columns the row is copied as
                // is; picked columns need the row split first.
                out_ += row;
            } else {
                splitRow(columns, row, cells);
                for (std::size_t i = 0; i < count; ++i) out_ += cells[picked[i]];
            }
            if (auto stop = afterRow()) return *stop;
        }
        if (rowsWanted && table.generatedRowCount() > 0 && table.generator()) {
            const std::size_t base = table.storedRowCount();
            for (std::size_t r = 0; r < table.generatedRowCount(); ++r) {
                if (dropHere()) return Outcome::Closed;
                // mark lets a generator failure remove the half-written row, so the error follows
                // only complete rows.
                const std::size_t mark = out_.size();
                try {
                    wire::putU8(out_, wire::kRow);
                    for (std::size_t i = 0; i < count; ++i)
                        wire::putValue(out_, columns[columnAt(i)].type, table.generator()(base + r, columnAt(i)));
                } catch (const FixtureError& e) {
                    out_.resize(mark);
                    replyError(kUnsupported, 16, "Generated row " + std::to_string(base + r) + " of " + table.name() +
                                                     " does not fit: " + e.what());
                    return Outcome::Closed;
                }
                if (auto stop = afterRow()) return *stop;
            }
        }
        // Checked once more after the last row, so a dropAfterRows equal to the total row count
        // cuts the response before its DONE.
        if (dropHere()) return Outcome::Closed;
        wire::putDone(out_, wire::kDoneCount | more, 0xC1, rows);
        return Outcome::Sent;
    }

    // Cuts a stored row into its column values (needed only when a SELECT names columns).
    static void splitRow(const std::vector<Column>& columns, std::string_view row, std::vector<std::string_view>& cells) {
        // Walks the row column by column, asking wire::valueLength how long each encoded value is,
        // so cells[i] views exactly column i's bytes.
        cells.clear();
        std::size_t at = 0;
        for (const Column& c : columns) {
            const std::size_t length = wire::valueLength(c.type, row.substr(at));
            cells.push_back(row.substr(at, length));
            at += length;
        }
    }

    // The well-known procedures that drivers call by number instead of by name.
    static std::string procedureName(std::uint16_t id) {
        // Indexed by procedure id: id 10 gives sp_executesql, while id 0 and ids past the table
        // give "procedure id N".
        static constexpr const char* kNames[] = {nullptr,          "sp_cursor",       "sp_cursoropen",
                                                 "sp_cursorprepare", "sp_cursorexecute", "sp_cursorprepexec",
                                                 "sp_cursorunprepare", "sp_cursorfetch", "sp_cursoroption",
                                                 "sp_cursorclose", "sp_executesql",    "sp_prepare",
                                                 "sp_execute",     "sp_prepexec",     "sp_prepexecrpc",
                                                 "sp_unprepare"};
        if (id < std::size(kNames) && kNames[id]) return kNames[id];
        return "procedure id " + std::to_string(id);
    }

    static std::string hex(std::uint32_t v) {
        // Eight uppercase hex digits plus the terminator: 0x74000004 prints as 74000004.
        char buffer[9];
        std::snprintf(buffer, sizeof buffer, "%08X", v);
        return buffer;
    }

    TdsTestServer::State& state_;
    const int fd_;
    const std::uint16_t spid_;
    std::string inbox_;
    std::deque<Packet> queued_;
    std::string out_;  // tokens not yet sent
    std::uint8_t packetId_ = 1;
    bool packetsSent_ = false;  // of the current response
    std::size_t packetSize_ = 4096;
    bool closed_ = false;
    bool attention_ = false;
    bool loggedIn_ = false;
    std::string database_;
    std::unique_ptr<TlsLink> tls_;
    bool loginOnlyTls_ = false;
};

}  // namespace

// Waits on the listener and the eventfd together; any event on the eventfd ends the loop, which is
// how stop interrupts a poll that would otherwise block forever. Poll errors other than EINTR also
// end it.
void TdsTestServer::State::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A failed accept is skipped and the loop waits again.
        if (!client) continue;
        // TCP_NODELAY so that small response packets are not held back by Nagle's algorithm.
        const int one = 1;
        ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        std::lock_guard lock(connectionsMutex);
        // Join connections that have ended, so that a long test run does not collect threads.
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(client);
        // The raw pointer stays valid for the thread, because a Connection is erased only after
        // its thread is joined, here or in stop.
        Connection* c = connection.get();
        const std::uint16_t spid = nextSpid++;
        // The thread captures the State by raw pointer; State outlives it because stop joins every
        // session thread and the destructor calls stop.
        c->thread = std::thread([this, c, spid] {
            Session(*this, c->socket.get(), spid).run();
            c->finished = true;
        });
        connections.push_back(std::move(connection));
    }
}

// ---- TdsTestServer -------------------------------------------------------------------------------------

TdsTestServer::TdsTestServer(Fixture fixture, std::string user, std::string password) {
    // A fixture with no database gains "master", so a login without a database name has one to
    // select.
    if (fixture.databases().empty()) fixture.addDatabase("master");
    state_ = std::make_shared<State>(std::move(fixture), std::move(user), std::move(password));
}

TdsTestServer::~TdsTestServer() { stop(); }

void TdsTestServer::start(const std::string& host, std::uint16_t port) {
    // A running server must be stopped before it can start again.
    if (state_->acceptThread.joinable()) throw std::runtime_error("the TDS test server is already running");
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname then reads back the real port, which port()
    // reports.
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + host);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 64) != 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));

    state_->port = ntohs(address.sin_port);
    state_->listener = std::move(listener);
    state_->wake = std::move(wake);
    // stop, called from the destructor at the latest, joins this thread before state_ can be
    // released.
    state_->acceptThread = std::thread([state = state_.get()] { state->acceptLoop(); });
}

void TdsTestServer::stop() {
    // Returns at once when not running. The accept thread is woken and joined first so no new
    // connection can be added, then every socket is shut down to wake blocked sessions, which are
    // joined. The cleared list and closed descriptors let start run again.
    if (!state_->acceptThread.joinable()) return;
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends acceptLoop's poll.
    [[maybe_unused]] const auto written = ::write(state_->wake.get(), &one, sizeof one);
    state_->acceptThread.join();
    std::lock_guard lock(state_->connectionsMutex);
    // Shutting the sockets down wakes every connection thread from recv and poll.
    for (auto& c : state_->connections) ::shutdown(c->socket.get(), SHUT_RDWR);
    for (auto& c : state_->connections) c->thread.join();
    state_->connections.clear();
    state_->listener.reset();
    state_->wake.reset();
}

std::uint16_t TdsTestServer::port() const { return state_->port; }

// run reads the flag only once at its start, so a change affects only sessions that begin
// afterwards.
void TdsTestServer::setSilent(bool silent) { state_->silent = silent; }

void TdsTestServer::setTls(const std::string& certificateFile, const std::string& keyFile) {
    // Sessions read state_->tls without a lock, so the context may only change while no accept
    // thread is running.
    if (state_->acceptThread.joinable()) throw std::runtime_error("TLS is set before the TDS test server starts");
    state_->tls = std::make_shared<const TlsContext>(certificateFile, keyFile);
}

// Copy-on-write: the change is applied to a copy and then published, so sessions keep reading
// their old snapshot unchanged, and a throwing callback leaves the fixture as it was. The callback
// runs under fixtureMutex, so it must not call fixture() or updateFixture.
void TdsTestServer::updateFixture(const std::function<void(Fixture&)>& change) {
    std::lock_guard lock(state_->fixtureMutex);
    auto copy = std::make_shared<Fixture>(*state_->fixture);
    change(*copy);
    state_->fixture = std::move(copy);
}

std::shared_ptr<const Fixture> TdsTestServer::fixture() const { return state_->snapshot(); }

// Swapped under logMutex, so the callback never changes during a logLine call.
void TdsTestServer::setLog(std::function<void(std::string_view)> log) {
    std::lock_guard lock(state_->logMutex);
    state_->log = std::move(log);
}

}  // namespace korvalo::tds
