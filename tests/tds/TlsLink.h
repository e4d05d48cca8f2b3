// The server's half of TLS as TDS carries it: the handshake records travel inside PRELOGIN packets,
// and once it is done the records go over the socket bare, the TDS packets inside them. OpenSSL
// works on memory buffers here, so the session decides where each byte goes.
// Internal to the test server; tests use TdsTestServer.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace korvalo::tds {

// A certificate and its key, loaded once and shared by every connection.
class TlsContext {
public:
    // Throws std::runtime_error naming the file OpenSSL could not use.
    TlsContext(const std::string& certificateFile, const std::string& keyFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    struct Handle;
    Handle& handle() const { return *handle_; }

private:
    std::unique_ptr<Handle> handle_;
};

// One connection's TLS session.
class TlsLink {
public:
    explicit TlsLink(const TlsContext& context);
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Feeds the handshake bytes of one PRELOGIN message and returns what goes back to the client
    // (possibly nothing). Throws std::runtime_error with OpenSSL's reason when the handshake fails.
    std::string handshake(std::string_view fromClient);
    bool established() const { return established_; }
    // "TLSv1.2" and the like, once established.
    std::string version() const;

    // The records that carry `plain`.
    std::string seal(std::string_view plain);
    // Appends to `plain` whatever the records in `raw` complete; false when the client's records
    // cannot be read.
    bool open(std::string_view raw, std::string& plain);

private:
    std::string pending();

    struct Session;
    std::unique_ptr<Session> session_;
    bool established_ = false;
};

}  // namespace korvalo::tds
