// Atomic mode against what a live shop puts in its way, on the "D2008  Stok Aktar" run:
//  - a unique key on urunler.barkod, with a CHECK beside it that refuses the few codes ending in
//    0000 (about one in ten thousand): the duplicate test now compares the code as it is written,
//    so the sample's codes, all digits, no longer trip the key on their own. The run's time with
//    both ÷ without them, next to each other, median;
//  - another session that holds urunler open in a transaction across the swap and lets go after
//    5 s, while a reader queries the table every 20 ms: the reader's longest wait.
//
//   bench_atomic_faults [--port N --user U --password P] [--mysql-port N --mysql-password P]
//                       [--rows N] [--repeat N]
//
// Without --port or --mysql-port the parent starts the missing server itself (--rows products).
// Each run is a process of its own.
#include "TargetSupport.h"

#include "bindings/Bindings.h"
#include "db/TUniTable.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <iostream>
#include <thread>

namespace korvalo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Acts when the run reaches its last source row, just before the swap.
class LastRowView final : public TimingView {
public:
    LastRowView(TransferSplit& split, std::function<void()> atLastRow)
        : TimingView(split), atLastRow_(std::move(atLastRow)) {}
    void RowProgress(std::int32_t row, std::int32_t total) override {
        if (row == total && atLastRow_) std::exchange(atLastRow_, {})();
    }

private:
    std::function<void()> atLastRow_;
};

RunSummary runAtomic(const WriteArgs& args, TransferView& view) {
    auto sql = SqlServerConnection(args);
    auto mysql = MySqlConnection(args);
    sql->Connect();
    mysql->Connect();
    TUniTable skart(std::string(bindings::kSKart.name), *sql, std::string(bindings::kSKart.table),
                    bindings::kSKart.fields);
    TUniTable urunler(std::string(bindings::kUrunler.name), *mysql, std::string(bindings::kUrunler.table),
                      bindings::kUrunler.fields);
    TUniQuery clearer("UniQuery1", *mysql);
    RunOptions options = RunOptionsOf(args);
    options.mode = WriteMode::Atomic;
    return RunTransfer({CommandNamed("products-2008"), skart, urunler, clearer}, view, options);
}

void measureTransfer(const WriteArgs& args) {
    TransferSplit split;
    TimingView view(split);
    const Stopwatch watch;
    const RunSummary summary = runAtomic(args, view);
    figure("seconds", watch.seconds());
    figure("written", static_cast<double>(summary.written));
    figure("refused", static_cast<double>(summary.refused));
}

void measureSwap(const WriteArgs& args) {
    constexpr auto kHold = std::chrono::seconds(5);
    std::atomic<bool> done{false};
    std::atomic<long long> longest{0};
    std::thread holder, reader;
    TransferSplit split;
    LastRowView view(split, [&] {
        std::atomic<bool> holding{false};
        holder = std::thread([&] {
            BareSession session(args);
            session.execute("START TRANSACTION");
            session.count("urunler");
            holding = true;
            const Clock::time_point until = Clock::now() + kHold;
            while (!done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            session.execute("COMMIT");
        });
        while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reader = std::thread([&] {
            BareSession session(args);
            while (!done) {
                const Clock::time_point start = Clock::now();
                session.count("urunler");
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                longest = std::max(longest.load(), ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    });
    const RunSummary summary = runAtomic(args, view);
    // A few more reads after the swap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    if (holder.joinable()) holder.join();
    if (reader.joinable()) reader.join();
    if (summary.tableChanged != TableChange::Changed) throw std::runtime_error("the swap did not happen");
    figure("max_wait_ms", static_cast<double>(longest.load()));
}

void measureAll(WriteArgs args) {
    const Servers servers(args, args.rows, 100);
    const std::string common = args.childArguments();
    BareSession admin(args);
    std::vector<double> ratio, waits;
    double refused = 0;
    for (int i = 0; i < args.repeat; ++i) {
        admin.execute("TRUNCATE TABLE urunler");
        admin.execute("ALTER TABLE urunler DROP KEY IF EXISTS barkod_bench_u");
        admin.execute("ALTER TABLE urunler DROP CONSTRAINT IF EXISTS barkod_bench_c");
        const auto plain = runChild(common + " --measure transfer");
        admin.execute("TRUNCATE TABLE urunler");
        admin.execute("ALTER TABLE urunler ADD UNIQUE KEY barkod_bench_u (barkod)");
        admin.execute("ALTER TABLE urunler ADD CONSTRAINT barkod_bench_c CHECK (barkod NOT LIKE '%0000')");
        const auto keyed = runChild(common + " --measure transfer");
        admin.execute("ALTER TABLE urunler DROP KEY barkod_bench_u");
        admin.execute("ALTER TABLE urunler DROP CONSTRAINT barkod_bench_c");
        refused = keyed.at("refused");
        ratio.push_back(keyed.at("seconds") / plain.at("seconds"));
        waits.push_back(runChild(common + " --measure swap").at("max_wait_ms"));
    }
    if (refused == 0) std::cerr << "bench_atomic_faults: the key and the check refused no row\n";
    figure("atomic_unique_refused_rows", refused);
    figure("atomic_unique_refusals_ratio", Median(ratio));
    // The worst of the runs: a reader must never wait long, not just usually.
    figure("swap_reader_max_wait_ms", *std::max_element(waits.begin(), waits.end()));
}

}  // namespace
}  // namespace korvalo::bench

int main(int argc, char** argv) {
    using namespace korvalo::bench;
    try {
        const WriteArgs args = ParseWriteArgs(argc, argv);
        if (args.measure == "transfer") measureTransfer(args);
        else if (args.measure == "swap") measureSwap(args);
        else measureAll(args);
    } catch (const std::exception& e) {
        std::cerr << "bench_atomic_faults: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
