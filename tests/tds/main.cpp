// korvalo-tds-test-server: the TDS test server as a process, for manual checks (tsql) and for tests
// of programs that are started as processes themselves.
#include "tds/TdsTestServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Writes the usage to stderr, so that stdout never carries anything but the port line a starting
// process waits for.
void usage() {
    std::cerr << "usage: korvalo-tds-test-server [--host 127.0.0.1] [--port N] [--fixture FILE]\n"
                 "                               --user NAME --password PW [--silent] [--verbose]\n"
                 "                               [--tls-certificate PEM --tls-key PEM]\n"
                 "Prints the port it listens on as the first line of stdout; runs until SIGTERM or SIGINT.\n"
                 "--port 0 (the default) takes a free port. Without --fixture it serves one empty\n"
                 "database \"master\". --silent accepts connections and never answers them. With a\n"
                 "certificate and key it offers TLS inside PRELOGIN, as SQL Server does.\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", fixturePath, user, password, tlsCertificate, tlsKey;
    long port = 0;
    bool silent = false, verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns the argument after the current option and moves i past it, so the loop does not
        // read it again as an option; an option given last, with no value, prints the usage and
        // exits with status 2.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        // An option given twice keeps its last value, since each match simply overwrites the
        // variable.
        if (arg == "--host") host = value();
        else if (arg == "--port") port = std::strtol(value().c_str(), nullptr, 10);
        else if (arg == "--fixture") fixturePath = value();
        else if (arg == "--user") user = value();
        else if (arg == "--password") password = value();
        else if (arg == "--tls-certificate") tlsCertificate = value();
        else if (arg == "--tls-key") tlsKey = value();
        else if (arg == "--silent") silent = true;
        else if (arg == "--verbose") verbose = true;
        else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    // A user is required, the port must fit into 16 bits (0 lets the server pick one) and
    // certificate and key come only as a pair; an empty password is accepted. Any violation is a
    // usage error with status 2, kept apart from the runtime status 1 below.
    if (user.empty() || port < 0 || port > 65535 || tlsCertificate.empty() != tlsKey.empty()) {
        usage();
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        korvalo::tds::Fixture fixture;
        // Without --fixture the default-constructed Fixture is served; anything thrown while
        // loading or starting ends in the catch below.
        if (!fixturePath.empty()) fixture = korvalo::tds::Fixture::load(fixturePath);
        korvalo::tds::TdsTestServer server(std::move(fixture), user, password);
        server.setSilent(silent);
        if (!tlsCertificate.empty()) server.setTls(tlsCertificate, tlsKey);
        if (verbose) server.setLog([](std::string_view line) { std::cerr << line << std::endl; });
        // The range check above keeps this cast lossless; with port 0 the chosen port is known
        // only through port() after start.
        server.start(host, static_cast<std::uint16_t>(port));
        std::cout << server.port() << std::endl;  // endl flushes: the caller waits for this line

        int signal = 0;
        // Blocks until SIGTERM or SIGINT arrives; which of the two it was is not used, and stop()
        // runs before the server is destroyed.
        sigwait(&stopSignals, &signal);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "korvalo-tds-test-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
