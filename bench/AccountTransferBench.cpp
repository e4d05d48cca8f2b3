// Both account commands ("D2008Cari aktar" with exact amounts, "cari aktar yuvarla " with whole
// ones) on the TDS test server's Kart, driven by RunTransfer with a view that only counts.
//
// --mode rows (the default): each command beside the bare Connector/C loop writing the rows its
// rule wrote (prepared INSERT + SELECT by id, auto-commit).
// --mode atomic: "D2008Cari aktar" in atomic mode, each run beside one LOAD DATA LOCAL INFILE of
// the same rows into a copy of cari_kart.
//
//   bench_account_transfer [--mode rows|atomic] [--port N --user U --password P]
//                          [--mysql-port N --mysql-password P] [--rows N] [--repeat N]
//
// --rows is the number of accounts when the parent starts a TDS server of its own (no --port);
// with bench/run's server every row of Kart is transferred. Each measurement runs in a fresh
// process.
#include "TargetSupport.h"

#include "bindings/Bindings.h"
#include "db/TUniTable.h"
#include "transfer/AccountRule.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <cmath>
#include <iostream>

namespace korvalo::bench {
namespace {

const AccountRule kExactRule(kExactAmounts);
const AccountRule kWholeRule(kWholeAmounts);

const AccountRule& ruleOf(const std::string& command) {
    if (command == "exact") return kExactRule;
    if (command == "whole") return kWholeRule;
    throw std::runtime_error("no account command " + command);
}

void measureTransfer(const WriteArgs& args, const std::string& command) {
    auto sql = SqlServerConnection(args);
    auto mysql = MySqlConnection(args);
    sql->Connect();
    mysql->Connect();
    TUniTable kart(std::string(bindings::kKart.name), *sql, std::string(bindings::kKart.table), bindings::kKart.fields);
    TUniTable cariKart(std::string(bindings::kCariKart.name), *mysql, std::string(bindings::kCariKart.table),
                       bindings::kCariKart.fields);
    TUniQuery clearer("UniQuery1", *mysql);
    TransferSplit split;
    TimingView view(split);
    const TimingRule rule(ruleOf(command), split);

    const double cpu = cpuSeconds();
    split.start = Now();
    CommandDef def = CommandNamed("accounts");
    def.rule = &rule;
    const RunSummary summary = RunTransfer({def, kart, cariKart, clearer}, view, RunOptionsOf(args));
    const double seconds = Now() - split.start;
    const double cpuUsed = cpuSeconds() - cpu;
    const double peak = peakRssBytes();
    if (summary.result == RunResult::Stopped) throw std::runtime_error("the run was stopped");

    figure("rows", static_cast<double>(summary.read));
    figure("written", static_cast<double>(summary.written));
    figure("seconds", seconds);
    figure("write_seconds", summary.writeSeconds);
    figure("cpu_seconds", cpuUsed);
    figure("source_seconds", split.sourceLoaded - split.start);
    figure("post_seconds", split.post);
    figure("view_seconds", split.view);
    figure("peak_bytes", peak);
}

// The rows the command's rule writes, found without the binding.
std::vector<Assignments> ruleRows(const WriteArgs& args, const std::string& command, std::size_t& sourceRows) {
    const AccountRule& rule = ruleOf(command);
    std::vector<Assignments> rows;
    auto sql = SqlServerConnection(args);
    TUniTable kart(std::string(bindings::kKart.name), *sql, std::string(bindings::kKart.table), bindings::kKart.fields);
    kart.Open();
    sourceRows = static_cast<std::size_t>(kart.RecordCount());
    const DataSetRow row(kart);
    kart.First();
    for (std::size_t i = 0; i < sourceRows; ++i, kart.Next()) {
        if (auto assignments = rule.Build(row)) rows.push_back(std::move(*assignments));
    }
    return rows;
}

void measureBare(const WriteArgs& args, const std::string& command) {
    std::size_t sourceRows = 0;
    const std::vector<Assignments> rows = ruleRows(args, command, sourceRows);
    figure("rows", static_cast<double>(sourceRows));
    MeasureBareWrites(args, "cari_kart", "cari_id", bindings::kCariKartFields, rows);
}

void measureLoad(const WriteArgs& args, const std::string& command) {
    std::size_t sourceRows = 0;
    const std::vector<Assignments> rows = ruleRows(args, command, sourceRows);
    figure("rows", static_cast<double>(sourceRows));
    MeasureLoadData(args, "cari_kart", "cari_id", bindings::kCariKartFields, rows);
}

void measureRowsMode(WriteArgs args) {
    const Servers servers(args, 100, args.rows);
    const std::string common = args.childArguments();
    const double mb = 1024.0 * 1024.0;
    double slowest = 0, lowestRatio = 0;
    bool first = true;
    for (const std::string command : {"exact", "whole"}) {
        std::vector<double> rate, written, bare, pairRatio, cpu, bareCpu, post, source, peak;
        for (int i = 0; i < args.repeat; ++i) {
            const auto t = runChild(common + " --measure transfer-" + command);
            const auto b = runChild(common + " --measure bare-" + command);
            if (t.at("written") != b.at("written")) {
                std::cerr << "bench_account_transfer: the " << command << " run wrote " << t.at("written")
                          << " rows, the bare loop " << b.at("written") << "\n";
            }
            const double s = t.at("seconds");
            rate.push_back(t.at("rows") / s);
            written.push_back(t.at("written") / s);
            bare.push_back(b.at("written") / b.at("seconds"));
            // Each ratio is of two runs next to each other: the disk's flush time drifts between runs.
            pairRatio.push_back(written.back() / bare.back());
            cpu.push_back(t.at("cpu_seconds") / t.at("written") * 1e6);
            bareCpu.push_back(b.at("cpu_seconds") / b.at("written") * 1e6);
            post.push_back(t.at("post_seconds") / s);
            source.push_back(t.at("source_seconds") / s);
            peak.push_back(t.at("peak_bytes"));
        }
        const std::string prefix = "account_transfer_" + command;
        const double ratio = Median(pairRatio);
        figure(prefix + "_rows_per_s", std::round(Median(rate)));
        figure(prefix + "_bare_rows_per_s", std::round(Median(bare)));
        figure(prefix + "_ratio", ratio);
        figure(prefix + "_cpu_us_per_row", Median(cpu));
        figure(prefix + "_bare_cpu_us_per_row", Median(bareCpu));
        figure(prefix + "_source_share", Median(source));
        figure(prefix + "_post_share", Median(post));
        figure(prefix + "_peak_rss_mb", Median(peak) / mb);
        if (first || Median(rate) < slowest) slowest = Median(rate);
        if (first || ratio < lowestRatio) lowestRatio = ratio;
        first = false;
    }
    figure("account_transfer_rows_per_s", std::round(slowest));
    figure("account_transfer_ratio", lowestRatio);
}

void measureAtomicMode(WriteArgs args) {
    const Servers servers(args, 100, args.rows);
    const std::string common = args.childArguments();
    std::vector<double> rate, writeRate, load, ratio, peak;
    for (int i = 0; i < args.repeat; ++i) {
        const auto t = runChild(common + " --measure transfer-exact");
        const auto l = runChild(common + " --measure load-exact");
        if (t.at("written") != l.at("written")) {
            std::cerr << "bench_account_transfer: the atomic run wrote " << t.at("written") << " rows, LOAD DATA "
                      << l.at("written") << "\n";
        }
        rate.push_back(t.at("rows") / t.at("seconds"));
        writeRate.push_back(t.at("written") / t.at("write_seconds"));
        load.push_back(l.at("written") / l.at("seconds"));
        ratio.push_back(writeRate.back() / load.back());
        peak.push_back(t.at("peak_bytes"));
    }
    figure("atomic_account_rows_per_s", std::round(Median(rate)));
    figure("atomic_account_write_rows_per_s", std::round(Median(writeRate)));
    figure("account_load_data_rows_per_s", std::round(Median(load)));
    figure("atomic_account_write_ratio", Median(ratio));
    figure("atomic_account_peak_rss_mb", Median(peak) / (1024.0 * 1024.0));
}

}  // namespace
}  // namespace korvalo::bench

int main(int argc, char** argv) {
    using namespace korvalo::bench;
    try {
        const WriteArgs args = ParseWriteArgs(argc, argv);
        if (args.measure.rfind("transfer-", 0) == 0) measureTransfer(args, args.measure.substr(9));
        else if (args.measure.rfind("bare-", 0) == 0) measureBare(args, args.measure.substr(5));
        else if (args.measure.rfind("load-", 0) == 0) measureLoad(args, args.measure.substr(5));
        else if (args.mode == korvalo::WriteMode::Atomic) measureAtomicMode(args);
        else measureRowsMode(args);
    } catch (const std::exception& e) {
        std::cerr << "bench_account_transfer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
