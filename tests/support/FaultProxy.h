#pragma once

// A TCP proxy on 127.0.0.1 between a client under test and its server, which on command stops
// forwarding while keeping every socket open (a dead router, a suspended machine), or cuts every
// connection in the middle of what it forwards. One thread serves all connections.
//
//   FaultProxy proxy("127.0.0.1", server.port());
//   ... point the client at 127.0.0.1:proxy.port() ...
//   proxy.stallAfter(FaultProxy::ToClient, 64 * 1024);  // mid-reply, once 64 KB more went through

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace korvalo::test {

class FaultProxy {
public:
    enum Direction { ToServer = 0, ToClient = 1 };

    // Listens at once; connects to host:port for each client it accepts.
    FaultProxy(std::string host, std::uint16_t port);
    ~FaultProxy();  // closes every socket and stops the thread
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    std::uint16_t port() const;

    // Nothing is forwarded any more, either way, on old or new connections; no socket is closed.
    void stall();
    // The same, once `bytes` more have been forwarded in `direction`; the chunk in hand is split
    // there, so the stall falls where a packet would. With onlyThatLink, only the connection that
    // carried the last byte stalls; the others and new ones go on (a route that died for one link).
    void stallAfter(Direction direction, std::uint64_t bytes, bool onlyThatLink = false);
    // Stalls at the next statement a MySQL client sends as text (a COM_QUERY packet) that starts
    // with `start`: before it, so that the server never sees it, or with `forwardIt` after it, so
    // that the server runs it and its answer never comes. Only that connection stalls, unless
    // `everything`: then the whole proxy does, as stall(), new connections too.
    void stallAtStatement(std::string start, bool forwardIt, bool everything = false);
    // Forwards `bytes` more in `direction`, splitting the chunk in hand, then closes every
    // connection, both sides.
    void cutAfter(Direction direction, std::uint64_t bytes);
    // Forwarding goes on as before (connections that were cut stay cut).
    void resume();

    // Bytes forwarded in a direction since the proxy started, over all connections.
    std::uint64_t forwarded(Direction direction) const;
    // Something stalled: the whole proxy or one link.
    bool stalled() const;
    // Connections accepted since the proxy started.
    int connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace korvalo::test
