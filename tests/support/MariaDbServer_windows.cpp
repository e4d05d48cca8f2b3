// The Windows build's tests run under Wine, which cannot start this machine's mariadbd as a child
// it can stop again. They share the server that scripts/test-windows.sh started instead: start()
// attaches to it, on the port in KORVALO_TEST_MARIADB_PORT with the root password in
// KORVALO_TEST_MARIADB_ROOT_PASSWORD, and stop() lets go of it; the server, and what the tests
// left in it, go when the script stops it.
#include "support/MariaDbServer.h"
#include "support/MariaDbServerParts.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace korvalo::test {

void MariaDbServer::start(const MariaDbOptions& options) {
    if (running())
        throw MariaDbError("MariaDB test server already attached on port " + std::to_string(port_));
    initClientLibrary();
    const char* port = std::getenv("KORVALO_TEST_MARIADB_PORT");
    std::uint16_t number = 0;
    if (port == nullptr || std::from_chars(port, port + std::strlen(port), number).ec != std::errc{} || number == 0)
        throw MariaDbError("no MariaDB to attach to: a test of the Windows build runs against the server that "
                           "scripts/test-windows.sh starts, named by KORVALO_TEST_MARIADB_PORT");
    options_ = options;
    if (const char* password = std::getenv("KORVALO_TEST_MARIADB_ROOT_PASSWORD"); password != nullptr && *password != '\0')
        options_.rootPassword = password;
    port_ = number;
    try {
        root_ = std::make_unique<MariaDbSession>(port_, options_.rootPassword, ConnectOptions{});
    } catch (...) {
        port_ = 0;
        throw;
    }
}

bool MariaDbServer::running() const { return root_ != nullptr; }

void MariaDbServer::stop() {
    root_.reset();
    port_ = 0;
}

void MariaDbServer::restart() {
    throw MariaDbError("the shared server of the Windows build's tests cannot be restarted from a test");
}

std::string MariaDbServer::errorLog() const { return {}; }

}  // namespace korvalo::test
