// The whole "D2008  Stok Aktar" run: SKart read from the TDS test server's StokKart, urunler
// emptied by UniQuery1, every card through the 2008 product rule, driven by RunTransfer with a view
// that only counts. Beside it, the bare Connector/C loop writes the rows the rule wrote (the same
// values, prepared INSERT + SELECT by id, auto-commit). The run's time is split by when it calls
// its view and its rule; one more run reports to the real main window, offscreen, to price the
// window's share.
//
//   bench_product_transfer [--port N --user U --password P] [--mysql-port N --mysql-password P]
//                          [--rows N] [--repeat N]
//
// Without --port or --mysql-port the parent starts the missing server itself (--rows products).
// Each measurement runs in a fresh process so that its peak memory is its own.
#include "TargetSupport.h"

#include "app/Application.h"
#include "base/Settings.h"
#include "bindings/Bindings.h"
#include "db/TUniTable.h"
#include "transfer/ProductRule.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"
#include "ui/Unit1.h"

#include <QPlainTextEdit>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <unordered_set>

namespace korvalo::bench {
namespace {

const ProductRule kRule(k2008EditionProducts);

// What the main window does with each call, through its own public members.
class WindowView final : public TimingView {
public:
    WindowView(TransferSplit& split, TForm1& form) : TimingView(split), form_(form) {}

private:
    void progress(const std::string& text) override { form_.setProgress(QString::fromStdString(text)); }
    void clear() override {
        form_.clearPane(form_.Memo1);
        form_.clearPane(form_.Memo2);
    }
    void notice(const WideString& text) override { form_.addPaneEntry(form_.Memo1, QString::fromStdU16String(text)); }
    void error(const std::string& text) override { form_.addPaneEntry(form_.Memo2, QString::fromStdString(text)); }
    void messages() override { Application::Instance()->ProcessMessages(); }

    TForm1& form_;
};

void runTransfer(const WriteArgs& args, TransferView& view, TransferSplit& split) {
    auto sql = SqlServerConnection(args);
    auto mysql = MySqlConnection(args);
    // The operator connects both before pressing the button.
    sql->Connect();
    mysql->Connect();
    TUniTable skart(std::string(bindings::kSKart.name), *sql, std::string(bindings::kSKart.table),
                    bindings::kSKart.fields);
    TUniTable urunler(std::string(bindings::kUrunler.name), *mysql, std::string(bindings::kUrunler.table),
                      bindings::kUrunler.fields);
    TUniQuery clearer("UniQuery1", *mysql);
    const TimingRule rule(kRule, split);

    const double cpu = cpuSeconds();
    split.start = Now();
    CommandDef def = CommandNamed("products-2008");
    def.rule = &rule;
    const bool finished =
        RunTransfer({def, skart, urunler, clearer}, view, {}).result != RunResult::Stopped;
    const double seconds = Now() - split.start;
    const double cpuUsed = cpuSeconds() - cpu;
    const double peak = peakRssBytes();
    if (!finished) throw std::runtime_error("the run was stopped");

    figure("rows", skart.RecordCount());
    figure("written", urunler.RecordCount());
    figure("seconds", seconds);
    figure("cpu_seconds", cpuUsed);
    figure("source_seconds", split.sourceLoaded - split.start);
    figure("view_seconds", split.view);
    figure("locate_seconds", split.locate);
    figure("build_seconds", split.build);
    figure("post_seconds", split.post);
    figure("notices", static_cast<double>(split.notices));
    figure("errors", static_cast<double>(split.errors));
    figure("peak_bytes", peak);
}

void measureTransfer(const WriteArgs& args) {
    TransferSplit split;
    TimingView view(split);
    runTransfer(args, view, split);
}

void measureWindow(const WriteArgs& args) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_product_transfer";
    static char* argv[] = {name, nullptr};
    Application application(argc, argv);
    TForm1 form{Settings{}};
    form.show();
    Application::Instance()->ProcessMessages();
    TransferSplit split;
    WindowView view(split, form);
    runTransfer(args, view, split);
}

// The rows the rule writes, found without the binding: a code already written is left out, as
// the run's Locate leaves it out.
std::vector<Assignments> ruleRows(const WriteArgs& args, std::size_t& sourceRows) {
    auto sql = SqlServerConnection(args);
    TUniTable skart(std::string(bindings::kSKart.name), *sql, std::string(bindings::kSKart.table),
                    bindings::kSKart.fields);
    skart.Open();
    sourceRows = static_cast<std::size_t>(skart.RecordCount());
    constexpr std::size_t barkod = bindings::FieldIndex(bindings::kUrunlerFields, "barkod");
    std::unordered_set<AnsiString> written;
    std::vector<Assignments> rows;
    const DataSetRow row(skart);
    skart.First();
    for (std::size_t i = 0; i < sourceRows; ++i, skart.Next()) {
        if (written.contains(row.Ansi(k2008EditionProducts.code))) continue;
        auto assignments = kRule.Build(row);
        if (!assignments) continue;
        for (const Assignment& a : *assignments) {
            if (a.field == barkod) written.insert(std::get<AnsiString>(a.value));
        }
        rows.push_back(std::move(*assignments));
    }
    return rows;
}

void measureBare(const WriteArgs& args) {
    std::size_t sourceRows = 0;
    const std::vector<Assignments> rows = ruleRows(args, sourceRows);
    figure("rows", static_cast<double>(sourceRows));
    MeasureBareWrites(args, "urunler", "id", bindings::kUrunlerFields, rows);
}

void measureAll(WriteArgs args) {
    const Servers servers(args, args.rows, 100);
    const std::string common = args.childArguments();
    std::vector<double> rate, written, bare, ratio, cpu, bareCpu, source, locate, post, build, view, peak;
    for (int i = 0; i < args.repeat; ++i) {
        const auto t = runChild(common + " --mode transfer");
        const auto b = runChild(common + " --mode bare");
        if (t.at("written") != b.at("written")) {
            std::cerr << "bench_product_transfer: the run wrote " << t.at("written") << " rows, the bare loop "
                      << b.at("written") << "\n";
        }
        const double s = t.at("seconds");
        rate.push_back(t.at("rows") / s);
        written.push_back(t.at("written") / s);
        bare.push_back(b.at("written") / b.at("seconds"));
        // Each ratio is of two runs next to each other: the disk's flush time drifts between runs.
        ratio.push_back(written.back() / bare.back());
        cpu.push_back(t.at("cpu_seconds") / t.at("written") * 1e6);
        bareCpu.push_back(b.at("cpu_seconds") / b.at("written") * 1e6);
        source.push_back(t.at("source_seconds") / s);
        locate.push_back(t.at("locate_seconds") / s);
        post.push_back(t.at("post_seconds") / s);
        build.push_back(t.at("build_seconds") / s);
        view.push_back(t.at("view_seconds") / s);
        peak.push_back(t.at("peak_bytes"));
    }
    const auto w = runChild(common + " --mode window");
    const double mb = 1024.0 * 1024.0;
    figure("product_transfer_rows_per_s", std::round(Median(rate)));
    figure("product_transfer_written_rows_per_s", std::round(Median(written)));
    figure("product_transfer_bare_rows_per_s", std::round(Median(bare)));
    figure("product_transfer_ratio", Median(ratio));
    figure("product_transfer_cpu_us_per_row", Median(cpu));
    figure("product_transfer_bare_cpu_us_per_row", Median(bareCpu));
    figure("product_source_share", Median(source));
    figure("product_locate_share", Median(locate));
    figure("product_post_share", Median(post));
    figure("product_rule_share", Median(build));
    figure("product_counting_view_share", Median(view));
    figure("product_window_share", w.at("view_seconds") / w.at("seconds"));
    figure("product_window_us_per_row", w.at("view_seconds") / w.at("rows") * 1e6);
    figure("product_transfer_window_rows_per_s", std::round(w.at("rows") / w.at("seconds")));
    figure("product_transfer_peak_rss_mb", Median(peak) / mb);
    figure("product_transfer_window_peak_rss_mb", w.at("peak_bytes") / mb);
}

}  // namespace
}  // namespace korvalo::bench

int main(int argc, char** argv) {
    using namespace korvalo::bench;
    try {
        const WriteArgs args = ParseWriteArgs(argc, argv);
        if (args.mode == "transfer") measureTransfer(args);
        else if (args.mode == "window") measureWindow(args);
        else if (args.mode == "bare") measureBare(args);
        else measureAll(args);
    } catch (const std::exception& e) {
        std::cerr << "bench_product_transfer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
