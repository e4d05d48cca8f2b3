// korvalo-mariadb-test-server: a private MariaDB server for the demo and benchmark scripts.
// Prints the port as the first line of stdout, then runs until SIGTERM or SIGINT.

#include "support/MariaDbServer.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Prints the option summary; main sends it to stdout for --help and to stderr after an unknown
// argument.
void usage(std::ostream& out) {
    out << "usage: korvalo-mariadb-test-server [--port N] [--root-password P]\n"
           "                                   [--database NAME] [--init-sql FILE]... [--fast]\n"
           "  --port N           TCP port on 127.0.0.1; 0 (default) picks a free one\n"
           "  --root-password P  password of root@127.0.0.1 (default korvalo-test)\n"
           "  --database NAME    create NAME (utf8mb4) and run the following --init-sql in it\n"
           "  --init-sql FILE    run the statements of FILE as root (in order, repeatable)\n"
           "  --reference-targets  create urunler and cari_kart in the current --database\n"
           "  --fast             no log flush per commit (not for speed measurements)\n"
           "Prints the port as the first stdout line; stops and removes all data on SIGTERM/SIGINT.\n";
}

// One setup action from the command line, kept in the order given so that each --init-sql and
// --reference-targets runs in the database named by the latest --database before it; value stays
// empty for ReferenceTargets.
struct Step {
    enum Kind { Database, Script, ReferenceTargets } kind;
    std::string value;
};

} // namespace

int main(int argc, char** argv) {
    using namespace korvalo::test;
    MariaDbOptions options;
    std::vector<Step> steps;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns the argument after the current option and moves i past it; when the option is
        // last, the program ends here with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            // The end check rejects trailing text such as "80x", and the range check keeps the
            // cast to uint16_t exact; 0 is allowed and, per the usage text, picks a free port.
            long port = std::strtol(text.c_str(), &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                std::cerr << "bad port: " << text << "\n";
                return 2;
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--root-password") {
            options.rootPassword = value();
        } else if (arg == "--database") {
            steps.push_back({Step::Database, value()});
        } else if (arg == "--init-sql") {
            steps.push_back({Step::Script, value()});
        } else if (arg == "--reference-targets") {
            steps.push_back({Step::ReferenceTargets, {}});
        } else if (arg == "--fast") {
            options.durable = false;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "unknown argument: " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }

    // The signals are taken with sigtimedwait below; blocking them first keeps the library's
    // emergency handlers out of the normal shutdown path.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // SIGHUP is in the set as well, so closing the terminal ends the wait loop below and stops the
    // server the same way SIGTERM does.
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing the port to a reader that has gone away fails as a write error
    // instead of killing the process before it can stop the server.
    signal(SIGPIPE, SIG_IGN);

    MariaDbServer server;
    try {
        // A throw from start or from any step lands in the catch below, which stops the server so
        // a half-prepared one does not stay behind.
        server.start(options);
        std::string database;
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::Database:
                database = step.value;
                // IF NOT EXISTS lets a database that already exists be named again; the steps
                // after it then run in that database.
                server.execute("CREATE DATABASE IF NOT EXISTS `" + database +
                               "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
                break;
            case Step::Script:
                server.executeScript(readTextFile(step.value), database);
                break;
            case Step::ReferenceTargets:
                // The reference tables are created in the current database, so they need an
                // earlier --database step.
                if (database.empty())
                    throw MariaDbError("--reference-targets needs a --database before it");
                server.executeScript(referenceTargetsSql(), database);
                break;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "korvalo-mariadb-test-server: " << e.what() << "\n";
        server.stop();
        return 1;
    }

    // endl flushes, so a script reading the first line from a pipe gets the port at once rather
    // than when the buffer fills.
    std::cout << server.port() << std::endl;
    std::cerr << "korvalo-mariadb-test-server: MariaDB on 127.0.0.1:" << server.port()
              << ", data in " << server.directory().string() << "\n";

    int status = 0;
    for (;;) {
        timespec second{1, 0};
        // Waits at most one second for one of the blocked stop signals; on a timeout it returns
        // -1, and the loop checks that the server still runs, so a server that dies ends the
        // program with status 1 instead of leaving it waiting forever.
        const int sig = sigtimedwait(&stopSignals, nullptr, &second);
        if (sig > 0)
            break;
        if (!server.running()) {
            std::cerr << "korvalo-mariadb-test-server: the server exited unexpectedly\n";
            status = 1;
            break;
        }
    }
    // Reached after a stop signal or after the server died; either way stop is called before
    // exiting.
    server.stop();
    return status;
}
