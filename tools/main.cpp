// korvalo-sample-data: writes a point-of-sale sample database in the TDS test server's fixture text
// format, for korvalo-tds-test-server --fixture and for trying transfers by hand.
#include "tools/SampleData.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: korvalo-sample-data [--seed N] [--products N] [--accounts N] [--out FILE]\n"
    "\n"
    "Writes both editions of a point-of-sale database as fixture text: database dorvika2008 with\n"
    "tables StokKart (--products rows) and Kart (--accounts rows), database dorvikaweb with table\n"
    "STOK_KART (--products rows). The same seed gives the same bytes. Defaults: seed 1, 5000\n"
    "products, 1000 accounts, standard output.\n";

template <typename T>
bool parseNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    korvalo::sample::SampleOptions options;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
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
        else {
            std::cerr << "korvalo-sample-data: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        if (!ok) {
            std::cerr << "korvalo-sample-data: " << arg << " needs a non-negative integer, not \"" << value << "\"\n";
            return 2;
        }
    }

    try {
        if (out.empty()) {
            korvalo::sample::WriteSampleFixture(std::cout, options);
            std::cout.flush();
            return std::cout ? 0 : 1;
        }
        std::ofstream file(out, std::ios::binary);
        if (!file) {
            std::cerr << "korvalo-sample-data: cannot write " << out << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        korvalo::sample::WriteSampleFixture(file, options);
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
