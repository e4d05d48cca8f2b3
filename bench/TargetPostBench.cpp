// Posting product rows through the urunler binding, row by row as the product transfer does
// (Locate of the code among the rows written, Append, the rule's assignments, Post), against the
// least a Connector/C program does for the same rows: a prepared INSERT, a prepared SELECT of the
// new row by its id, auto-commit. Every commit is durable, so the server's log flush per row is
// in both figures and the ratio shows what the binding adds on top of it.
//
//   bench_target_post [--mysql-port N --mysql-password P] [--rows N] [--repeat N]
//
// Without --mysql-port the parent starts a private MariaDB of its own. Each measurement runs in a
// fresh process on an emptied table.
#include "TargetSupport.h"

#include "bindings/Bindings.h"
#include "db/TUniTable.h"
#include "transfer/ProductRule.h"

#include <cmath>
#include <iostream>

namespace korvalo::bench {
namespace {

// A 2008 product card made from its number alone: unique codes, Turkish names, every unit spelling
// the rule tells apart, prices with kuruş.
class SyntheticProduct final : public SourceRow {
public:
    explicit SyntheticProduct(std::size_t n) : n_(n) {}
    AnsiString Ansi(std::size_t field) const override {
        const ProductEdition& e = k2008EditionProducts;
        if (field == e.code) return std::to_string(8690000000000ULL + n_);
        if (field == e.type) return n_ % 7 == 0 ? "T" : "S";
        if (field == e.unit) {
            static const char* const units[] = {"ADET", "Adet", "KG", "kg", "LT", ""};
            return units[n_ % 6];
        }
        return {};
    }
    WideString Wide(std::size_t) const override {
        return u"Şekerli Çörek Ğ " + FromUtf8(std::to_string(n_)) + u" ıİöÖüÜ";
    }
    std::int64_t Integer(std::size_t field) const override {
        return field == k2008EditionProducts.buyVat ? 8 : static_cast<std::int64_t>(n_ % 3 == 0 ? 1 : 18);
    }
    double Float(std::size_t field) const override {
        return static_cast<double>(n_ % 10'000) / 100.0 + static_cast<double>(field % 5);
    }

private:
    std::size_t n_;
};

struct Rows {
    std::vector<AnsiString> codes;
    std::vector<Assignments> assignments;
};

Rows makeRows(std::size_t count) {
    const ProductRule rule(k2008EditionProducts);
    Rows rows;
    rows.codes.reserve(count);
    rows.assignments.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        const SyntheticProduct product(n);
        rows.codes.push_back(product.Ansi(k2008EditionProducts.code));
        rows.assignments.push_back(*rule.Build(product));
    }
    return rows;
}

void measureBinding(const WriteArgs& args) {
    const Rows rows = makeRows(args.rows);
    BareSession(args).execute("TRUNCATE TABLE urunler");

    auto connection = MySqlConnection(args);
    connection->Connect();
    const auto& def = bindings::kUrunler;
    TUniTable urunler(std::string(def.name), *connection, std::string(def.table), def.fields);

    double locate = 0;
    std::size_t found = 0;
    const double cpu = cpuSeconds();
    const Stopwatch watch;
    urunler.Open();
    for (std::size_t i = 0; i < rows.codes.size(); ++i) {
        const double entered = Now();
        if (urunler.Locate("barkod", rows.codes[i])) ++found;
        locate += Now() - entered;
        WriteRow(urunler, rows.assignments[i]);
    }
    const double seconds = watch.seconds();
    const double cpuUsed = cpuSeconds() - cpu;
    if (found != 0) throw std::runtime_error("a unique code was found among the rows written");
    if (BareSession(args).count("urunler") != static_cast<std::int64_t>(rows.codes.size())) {
        throw std::runtime_error("the binding did not write every row");
    }
    figure("rows", static_cast<double>(rows.codes.size()));
    figure("seconds", seconds);
    figure("cpu_seconds", cpuUsed);
    figure("locate_seconds", locate);
    figure("peak_bytes", peakRssBytes());
}

void measureBare(const WriteArgs& args) {
    const Rows rows = makeRows(args.rows);
    figure("rows", static_cast<double>(rows.assignments.size()));
    MeasureBareWrites(args, "urunler", "id", bindings::kUrunlerFields, rows.assignments);
}

void measureAll(WriteArgs args) {
    const Servers servers(args, 100, 100);
    const std::string common = args.childArguments();
    std::vector<double> binding, bare, ratio, locateShare, cpu, bareCpu, peak;
    for (int i = 0; i < args.repeat; ++i) {
        const auto b = runChild(common + " --measure binding");
        const auto r = runChild(common + " --measure bare");
        binding.push_back(b.at("rows") / b.at("seconds"));
        bare.push_back(r.at("rows") / r.at("seconds"));
        // Each ratio is of two runs next to each other: the disk's flush time drifts between runs.
        ratio.push_back(binding.back() / bare.back());
        locateShare.push_back(b.at("locate_seconds") / b.at("seconds"));
        cpu.push_back(b.at("cpu_seconds") / b.at("rows") * 1e6);
        bareCpu.push_back(r.at("cpu_seconds") / r.at("rows") * 1e6);
        peak.push_back(b.at("peak_bytes"));
    }
    figure("target_post_rows_per_s", std::round(Median(binding)));
    figure("target_post_bare_rows_per_s", std::round(Median(bare)));
    figure("target_post_ratio", Median(ratio));
    figure("locate_share", Median(locateShare));
    figure("target_post_cpu_us_per_row", Median(cpu));
    figure("target_post_bare_cpu_us_per_row", Median(bareCpu));
    figure("target_post_peak_rss_mb", Median(peak) / (1024.0 * 1024.0));
}

}  // namespace
}  // namespace korvalo::bench

int main(int argc, char** argv) {
    using namespace korvalo::bench;
    try {
        const WriteArgs args = ParseWriteArgs(argc, argv);
        if (args.measure == "binding") measureBinding(args);
        else if (args.measure == "bare") measureBare(args);
        else measureAll(args);
    } catch (const std::exception& e) {
        std::cerr << "bench_target_post: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
