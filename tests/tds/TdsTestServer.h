// A TDS 7.2-7.4 server that serves fixture tables well enough for the FreeTDS ODBC driver, so that
// the SQL Server side of Korvalo is tested through the real driver without a SQL Server.
//
//   korvalo::tds::Fixture fixture;
//   auto& table = fixture.addDatabase("DorvikaWeb").addTable("stok", {{"id", "int identity"}, {"ad", "nvarchar(50)"}});
//   table.addRow({"1", "Çay"});
//   korvalo::tds::TdsTestServer server(std::move(fixture), "sa", "secret");
//   server.start();   // 127.0.0.1, a free port
//   ... connect to 127.0.0.1:server.port() ...
//   server.stop();    // also done by the destructor
#pragma once

#include "tds/Fixture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvalo::tds {

class TdsTestServer {
public:
    // Without databases the server holds one empty database "master". A login without a database
    // lands in the first database of the fixture.
    TdsTestServer(Fixture fixture, std::string user, std::string password);
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    // Binds and serves in background threads (one per connection). Port 0 takes a free port.
    // Throws std::runtime_error when the address cannot be bound.
    void start(const std::string& host = "127.0.0.1", std::uint16_t port = 0);
    // Closes every connection and waits for the threads. Safe to call twice.
    void stop();
    std::uint16_t port() const;

    // While silent, new connections are accepted but never answered (a client's login time-out).
    void setSilent(bool silent);

    // Offers TLS with this certificate (PEM, the chain after it) and key, as SQL Server does: the
    // handshake travels inside PRELOGIN packets; then the login record alone is encrypted when the
    // client's pre-login said "off", and the whole connection when it said "on". Without it every
    // pre-login is answered "not supported". Call before start(); std::runtime_error for files
    // OpenSSL cannot use.
    void setTls(const std::string& certificateFile, const std::string& keyFile);

    // Changes the served data. Thread-safe: a result already being sent keeps the data it started with.
    void updateFixture(const std::function<void(Fixture&)>& change);
    std::shared_ptr<const Fixture> fixture() const;

    // Receives one line per batch, login, TLS handshake and refusal (for --verbose and for diagnosing a test).
    void setLog(std::function<void(std::string_view)> log);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace korvalo::tds
