/*
 * A single background thread relays bytes between loopback clients and the server, and can stall
 * or cut that flow on command. Each round it polls the wake link, the listener and both sockets of
 * every open, unstalled pair, then hands each readable socket to forward, which sends the chunk to
 * the opposite socket. Public methods only change State fields under the mutex and then poke the
 * wake link, so the loop rebuilds its poll list with the new settings. Triggers are checked chunk
 * by chunk in forward, which trims the chunk, fires once and clears itself. The thread holds its
 * own shared_ptr to State, and the destructor joins it before closing the remaining sockets.
 */
#include "support/FaultProxy.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace korvalo::test {

namespace {

// The few calls that Winsock names or types differently; the proxy is the same on both.
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
void closeSocket(Socket s) { ::closesocket(s); }
// A timeout of -1 waits without limit, so an idle loop only wakes on the wake link, a new client
// or incoming data.
int pollAll(std::vector<pollfd>& fds) { return ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1); }
Socket openSocket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
Socket acceptOne(Socket listener) { return ::accept(listener, nullptr, nullptr); }
void startSockets() {
    // The static initialiser runs WSAStartup once per process for every proxy, and a failure is
    // remembered and thrown again on each construction.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("FaultProxy: WSAStartup failed");
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
// With MSG_NOSIGNAL, a send to a closed peer returns an error instead of raising SIGPIPE, so
// writeAll can report false.
constexpr int kSendFlags = MSG_NOSIGNAL;
void closeSocket(Socket s) { ::close(s); }
int pollAll(std::vector<pollfd>& fds) { return ::poll(fds.data(), fds.size(), -1); }
// SOCK_CLOEXEC keeps proxy sockets out of any child process that calls exec.
Socket openSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }
Socket acceptOne(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
void startSockets() {}
#endif

// Two connected sockets on 127.0.0.1: a byte written to [1] wakes a poll on [0]. Winsock polls
// sockets only, so the proxy wakes itself through a connection to itself rather than a pipe.
void wakePair(Socket (&pair)[2]) {
    const Socket listener = openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the system choose a free port, and getsockname writes it back into
    // address so that the connect below reaches it.
    bool ok = listener != kNoSocket && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    // Each step runs only if every earlier one succeeded, so any failure leaves pair[0] invalid
    // and ends in the throw below.
    pair[1] = ok ? openSocket(AF_INET, SOCK_STREAM, 0) : kNoSocket;
    ok = ok && pair[1] != kNoSocket && ::connect(pair[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    pair[0] = ok ? acceptOne(listener) : kNoSocket;
    // The listener is needed only for the single accept.
    if (listener != kNoSocket) closeSocket(listener);
    if (pair[0] == kNoSocket) throw std::runtime_error("FaultProxy: cannot make its wake-up link");
}

// Stall and Cut fire when a byte budget runs out; Statement fires on a matching query packet.
enum class Trigger { None, Stall, Cut, Statement };

struct Pair {
    Socket fd[2];  // [ToServer]: the client's side, read to forward to the server; [ToClient]: the server's
    bool open = true;
    bool stalled = false;  // this link alone forwards nothing
};

// The command byte of a MySQL COM_QUERY packet, found at offset 4.
constexpr unsigned char kComQuery = 0x03;

Socket connectTo(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // -1 converts to kNoSocket on both platforms.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    Socket fd = kNoSocket;
    for (addrinfo* a = found; a && fd == kNoSocket; a = a->ai_next) {
        fd = openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd != kNoSocket && ::connect(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) != 0) {
            closeSocket(fd);
            fd = kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Writes all of it; the other side of a proxy in good health reads what it is sent.
bool writeAll(Socket fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may accept fewer bytes than asked, so the loop advances past what went out.
        const auto n = ::send(fd, data, static_cast<int>(size), kSendFlags);
        // A zero or negative result ends the write, and the caller then closes the pair.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

struct FaultProxy::State {
    std::string host;
    std::uint16_t targetPort = 0;
    Socket listener = kNoSocket;
    // [0] is polled by the thread and [1] is written by poke.
    Socket wake[2] = {kNoSocket, kNoSocket};
    // The local port clients connect to, fixed once the constructor returns.
    std::uint16_t port = 0;
    std::thread thread;

    // Guards every field below it; the thread also holds it while forwarding, so a public call
    // waits until the current chunk is done.
    mutable std::mutex mutex;
    bool stopping = false;
    // Stalls the whole proxy; Pair::stalled stalls a single link.
    bool stalled = false;
    Trigger trigger = Trigger::None;
    Direction triggerDirection = ToServer;
    std::uint64_t budget = 0;  // bytes still to forward in triggerDirection before the trigger fires
    bool onlyThatLink = false;  // a stall falls on the link that fired it alone
    std::string statement;      // Trigger::Statement: the text it starts with
    // Send the matching packet before stalling, so the server runs it.
    bool forwardStatement = false;
    // Indexed by Direction and summed over all pairs.
    std::uint64_t forwarded[2] = {0, 0};
    // Counts only clients whose server connection succeeded.
    int accepted = 0;
    // Pairs are never erased, only marked closed, so the indices kept in run's owners stay valid.
    std::vector<Pair> pairs;

    // Public methods call this with the mutex held; one byte is enough to end the thread's poll,
    // and the result is ignored.
    void poke() const {
        const char byte = 0;
        (void)!::send(wake[1], &byte, 1, kSendFlags);
    }

    // Skips closed pairs so that no socket is closed twice.
    void closeAll() {
        for (Pair& p : pairs) {
            if (!p.open) continue;
            closeSocket(p.fd[0]);
            closeSocket(p.fd[1]);
            p.open = false;
        }
    }

    // One chunk read in a direction: how much of it may go, and what happens then.
    void forward(Pair& p, int direction) {
        char buffer[16384];
        // At most 16 KB are taken per call, so one chunk is never larger than the buffer.
        const auto n = ::recv(p.fd[direction], buffer, sizeof buffer, 0);
        // End of stream or an error on either side closes both sockets, so the other peer sees the
        // connection end too.
        if (n <= 0) {
            closeSocket(p.fd[0]);
            closeSocket(p.fd[1]);
            p.open = false;
            return;
        }
        std::size_t passing = static_cast<std::size_t>(n);
        bool fire = false;
        if (trigger == Trigger::Statement) {
            // A packet: 3 bytes of length, 1 of sequence, then the command and its text.
            const std::string_view chunk(buffer, passing);
            // This assumes the packet starts the chunk: it fires only for a client-to-server chunk
            // with 0x03 at offset 4 whose text begins with statement. substr clamps, so a chunk
            // shorter than the statement never matches.
            fire = direction == ToServer && chunk.size() > 5 && static_cast<unsigned char>(chunk[4]) == kComQuery &&
                   chunk.substr(5, statement.size()) == statement;
            // Withholding the whole chunk means the server never receives the statement.
            if (fire && !forwardStatement) passing = 0;
        } else if (trigger != Trigger::None && triggerDirection == direction) {
            // With a budget of 100, a 300-byte chunk passes 100 bytes, fires and leaves the budget
            // at 0. A 60-byte chunk passes whole and leaves 40. A budget of 0 fires on the next
            // chunk in that direction without sending any of it.
            if (budget <= passing) {
                passing = static_cast<std::size_t>(budget);
                fire = true;
            }
            budget -= passing;
        }
        // Counts what is handed to writeAll, even if the write then fails.
        forwarded[direction] += passing;
        if (passing > 0 && !writeAll(p.fd[1 - direction], buffer, passing)) {
            closeSocket(p.fd[0]);
            closeSocket(p.fd[1]);
            p.open = false;
        }
        if (!fire) return;
        // What is left of the chunk is never sent.
        if (trigger == Trigger::Cut) closeAll();
        else if (onlyThatLink) p.stalled = true;
        else stalled = true;
        // Triggers fire once; later chunks flow unless a stall now blocks them.
        trigger = Trigger::None;
    }

    void run() {
        for (;;) {
            // The list is rebuilt every round, so changes to stalled, pairs or the trigger take
            // effect after a poke.
            std::vector<pollfd> fds;
            std::vector<std::pair<std::size_t, int>> owners;  // pair, direction of each fd after the first two
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (stopping) break;
                fds.push_back({wake[0], POLLIN, 0});
                fds.push_back({listener, POLLIN, 0});
                // Under a whole-proxy stall only the wake link and the listener are polled, so new
                // clients are still accepted but their data waits unread.
                if (!stalled) {
                    for (std::size_t i = 0; i < pairs.size(); ++i) {
                        if (!pairs[i].open || pairs[i].stalled) continue;
                        for (int d = 0; d < 2; ++d) {
                            fds.push_back({pairs[i].fd[d], POLLIN, 0});
                            owners.emplace_back(i, d);
                        }
                    }
                }
            }
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (pollAll(fds) < 0) continue;
            std::lock_guard<std::mutex> hold(mutex);
            if (fds[0].revents) {
                char drain[64];
                (void)!::recv(wake[0], drain, sizeof drain, 0);
            }
            // Connecting to the server happens here, with the mutex held; if it fails, the client
            // is closed at once.
            if (fds[1].revents & POLLIN) {
                const Socket client = acceptOne(listener);
                if (client != kNoSocket) {
                    const Socket server = connectTo(host, targetPort);
                    if (server == kNoSocket) {
                        closeSocket(client);
                    } else {
                        // TCP_NODELAY sends small packets on at once instead of holding them back.
                        const int one = 1;
                        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
                        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
                        pairs.push_back({{client, server}, true});
                        ++accepted;
                    }
                }
            }
            for (std::size_t k = 2; k < fds.size(); ++k) {
                // A whole-proxy stall fired earlier in this round stops all further forwarding in
                // it.
                if (stalled) break;
                const auto [i, d] = owners[k - 2];
                // Skips a pair that was closed or stalled earlier in this round, for example by a
                // Cut or by its other direction.
                if (!pairs[i].open || pairs[i].stalled || fds[k].revents == 0) continue;
                forward(pairs[i], d);
            }
        }
        closeAll();
    }
};

FaultProxy::FaultProxy(std::string host, std::uint16_t port) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.host = std::move(host);
    s.targetPort = port;
    // Winsock must be started before any socket call.
    startSockets();
    wakePair(s.wake);
    s.listener = openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s.listener == kNoSocket || ::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.listener, 16) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("FaultProxy: cannot listen on 127.0.0.1");
    }
    s.port = ntohs(address.sin_port);
    // The thread keeps its own copy of the shared_ptr, so State lives as long as the thread does.
    s.thread = std::thread([state = state_] { state->run(); });
}

FaultProxy::~FaultProxy() {
    {
        std::lock_guard<std::mutex> hold(state_->mutex);
        state_->stopping = true;
    }
    // The poke ends the poll, and the loop sees stopping at the top of its next round.
    state_->poke();
    state_->thread.join();
    // These sockets are closed only after join, so they are never pulled out from under a running
    // poll.
    closeSocket(state_->listener);
    closeSocket(state_->wake[0]);
    closeSocket(state_->wake[1]);
}

std::uint16_t FaultProxy::port() const { return state_->port; }

void FaultProxy::stall() {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->stalled = true;
    state_->poke();
}

// Replaces any pending trigger, and the budget counts from this call.
void FaultProxy::stallAfter(Direction direction, std::uint64_t bytes, bool onlyThatLink) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->trigger = Trigger::Stall;
    state_->triggerDirection = direction;
    state_->budget = bytes;
    state_->onlyThatLink = onlyThatLink;
    state_->poke();
}

// triggerDirection is not needed, because the match itself checks ToServer.
void FaultProxy::stallAtStatement(std::string start, bool forwardIt, bool everything) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->trigger = Trigger::Statement;
    state_->statement = std::move(start);
    state_->forwardStatement = forwardIt;
    state_->onlyThatLink = !everything;
    state_->poke();
}

// onlyThatLink keeps whatever an earlier call left there; Cut never reads it.
void FaultProxy::cutAfter(Direction direction, std::uint64_t bytes) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->trigger = Trigger::Cut;
    state_->triggerDirection = direction;
    state_->budget = bytes;
    state_->poke();
}

// Also cancels any pending trigger; closed pairs stay closed.
void FaultProxy::resume() {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->stalled = false;
    for (Pair& p : state_->pairs) p.stalled = false;
    state_->trigger = Trigger::None;
    state_->poke();
}

// direction is used as an index, so only ToServer and ToClient are valid.
std::uint64_t FaultProxy::forwarded(Direction direction) const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->forwarded[direction];
}

// A pair keeps its stalled flag after it is closed, until resume clears it.
bool FaultProxy::stalled() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->stalled ||
           std::any_of(state_->pairs.begin(), state_->pairs.end(), [](const Pair& p) { return p.stalled; });
}

int FaultProxy::connections() const {
    std::lock_guard<std::mutex> hold(state_->mutex);
    return state_->accepted;
}

}  // namespace korvalo::test
