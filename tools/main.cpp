// korvalo-sample-data: writes a point-of-sale sample database in the TDS test server's fixture text
// format, for korvalo-tds-test-server --fixture and for trying transfers by hand; or serves it.
#include "tds/TdsTestServer.h"
#include "tools/SampleData.h"

#include <csignal>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>

namespace {

// Generates a seeded point-of-sale sample database and either writes it as fixture text or serves
// it from a TDS test server. Options are read first, then one of two paths runs. With --serve, the
// server gets the fixture and runs until a stop signal arrives. Without it, the text goes to
// standard output or to --out. Exit status is 0 on success, 1 on runtime or I/O failure, and 2 on
// bad command lines.
constexpr const char* kUsage =
    "usage: korvalo-sample-data [--seed N] [--products N] [--accounts N] [--out FILE]\n"
    "       korvalo-sample-data [--seed N] [--products N] [--accounts N] --serve --user NAME --password PW\n"
    "\n"
    "Writes both editions of a point-of-sale database as fixture text: database dorvika2008 with\n"
    "tables StokKart (--products rows) and Kart (--accounts rows), database dorvikaweb with table\n"
    "STOK_KART (--products rows). The same seed gives the same bytes. Defaults: seed 1, 5000\n"
    "products, 1000 accounts, standard output.\n"
    "\n"
    "--serve serves the same data from a TDS test server on 127.0.0.1 instead (a free port, printed\n"
    "as the first line of standard output) until SIGTERM or SIGINT. Its rows are made while they\n"
    "are sent, so a million products cost no memory.\n";

template <typename T>
bool parseNumber(std::string_view text, T& value) {
    // The whole text must be consumed, so "12x" fails because parsing stops at "x". Out-of-range
    // input yields result_out_of_range and is also rejected.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    korvalo::sample::SampleOptions options;
    std::string out, user, password;
    bool serve = false;
    // Only --help and --serve stand alone; every other option consumes the next argument. A
    // repeated option overwrites its earlier value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--serve") {
            serve = true;
            continue;
        }
        // An option given last with no value following it is a usage error.
        if (i + 1 >= argc) {
            std::cerr << "korvalo-sample-data: " << arg << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--seed") ok = parseNumber(value, options.seed);
        else if (arg == "--products") ok = parseNumber(value, options.products);
        else if (arg == "--accounts") ok = parseNumber(value, options.accounts);
        else if (arg == "--out") out = value;
        else if (arg == "--user") user = value;
        else if (arg == "--password") password = value;
        else {
            std::cerr << "korvalo-sample-data: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        if (!ok) {
            std::cerr << "korvalo-sample-data: " << arg << " needs a non-negative integer, not \"" << value << "\"\n";
            return 2;
        }
    }

    if (serve) {
        // Only the user name is required; an empty password is passed through as is.
        if (user.empty() || !out.empty()) {
            std::cerr << "korvalo-sample-data: --serve needs --user and takes no --out\n" << kUsage;
            return 2;
        }
        // Only sigwait below receives the stop signals, not the server's threads.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        // The mask is set before the server exists because threads created afterwards inherit it,
        // leaving sigwait as the only receiver.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        try {
            korvalo::tds::TdsTestServer server(korvalo::sample::SampleFixture(options), user, password);
            server.start();
            // std::endl flushes, so a caller reading the first line gets the port before any
            // connection is made.
            std::cout << server.port() << std::endl;
            int signal = 0;
            // Blocks the main thread until SIGTERM or SIGINT arrives; either one leads to a normal
            // shutdown and exit status 0.
            sigwait(&stop, &signal);
            server.stop();
        } catch (const std::exception& e) {
            std::cerr << "korvalo-sample-data: " << e.what() << "\n";
            return 1;
        }
        return 0;
    }

    try {
        if (out.empty()) {
            korvalo::sample::WriteSampleFixture(std::cout, options);
            std::cout.flush();
            // Flushing first lets a failed write, such as a closed pipe, show in the stream state
            // and give status 1.
            return std::cout ? 0 : 1;
        }
        std::ofstream file(out, std::ios::binary);
        if (!file) {
            std::cerr << "korvalo-sample-data: cannot write " << out << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        korvalo::sample::WriteSampleFixture(file, options);
        // close flushes buffered data; a failure there sets the failbit tested next.
        file.close();
        if (!file) {
            std::cerr << "korvalo-sample-data: writing " << out << " failed\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "korvalo-sample-data: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
