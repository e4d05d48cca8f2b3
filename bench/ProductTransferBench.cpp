// The whole "D2008  Stok Aktar" run: SKart read from the TDS test server's StokKart, urunler
// emptied by UniQuery1, every card through the 2008 product rule, driven by RunTransfer with a view
// that only counts.
//
// --mode rows (the default): beside each run, the bare Connector/C loop writes the rows the rule
// wrote (the same values, prepared INSERT + SELECT by id, auto-commit), and one more run reports
// to the real main window, offscreen, to price the window's share. The run's time is split by when
// it calls its view and its rule.
//
// --mode atomic: beside each atomic run, one LOAD DATA LOCAL INFILE of the same rows into a copy
// of urunler and one bare ODBC read of the columns the rule reads; then one rows-mode run of the
// same source for its peak memory, and atomic against rows mode on the smaller source of
// --speedup-port (or --write-rows products of the parent's own), both on the durable server; and
// with --big-port one atomic run on --big-rows products, for its memory and its time.
//
//   bench_product_transfer [--mode rows|atomic|merge] [--port N --user U --password P]
//                          [--mysql-port N --mysql-password P] [--rows N] [--repeat N]
//                          [--speedup-port N] [--write-rows N] [--big-port N --big-rows N]
//
// --mode merge: beside each atomic run, a merge over the table it wrote (nothing to do, comparing
// the whole table: no state was kept yet), a second one (nothing to do, by segments), and one after
// 1 % of the table was made to differ; their time against the atomic run's, the rows the server
// wrote for each, their peak memory, and the 1 % merge's apply as the server's general log saw it:
// its statements and how long its transaction held its locks. With --big-port, the same merge that
// finds nothing on --big-rows products, against a bare read of that source, with its memory and
// the MariaDB server's CPU beside that of one plain read of the table.
//
// Without --port or --mysql-port the parent starts the missing server itself (--rows products).
// Each measurement runs in a fresh process so that its peak memory is its own.
#include "BareOdbcRead.h"
#include "TargetSupport.h"

#include "app/Application.h"
#include "base/Platform.h"
#include "base/Settings.h"
#include "bindings/Bindings.h"
#include "db/TUniTable.h"
#include "transfer/ProductRule.h"
#include "transfer/TransferCommands.h"
#include "transfer/TransferRun.h"
#include "ui/AutoSizeLabel.h"
#include "ui/PlanDialog.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <unordered_set>

namespace korvalo::bench {
namespace {

const ProductRule kRule(k2008EditionProducts);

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
    const double sourceServerCpu = serverCpuSeconds(args.port);
    const double targetServerCpu = serverCpuSeconds(args.mysqlPort);
    split.start = Now();
    CommandDef def = CommandNamed("products-2008");
    def.rule = &rule;
    const RunSummary summary = RunTransfer({def, skart, urunler, clearer}, view, RunOptionsOf(args));
    const double seconds = Now() - split.start;
    const double cpuUsed = cpuSeconds() - cpu;
    const double sourceServerCpuUsed = serverCpuSeconds(args.port) - sourceServerCpu;
    const double targetServerCpuUsed = serverCpuSeconds(args.mysqlPort) - targetServerCpu;
    const double peak = peakRssBytes();
    if (summary.result == RunResult::Stopped) throw std::runtime_error("the run was stopped");

    figure("rows", static_cast<double>(summary.read));
    figure("written", static_cast<double>(summary.written));
    figure("seconds", seconds);
    figure("write_seconds", summary.writeSeconds);
    figure("cpu_seconds", cpuUsed);
    figure("source_seconds", split.sourceLoaded - split.start);
    figure("view_seconds", split.view);
    figure("locate_seconds", split.locate);
    figure("build_seconds", split.build);
    figure("post_seconds", split.post);
    figure("notices", static_cast<double>(split.notices));
    figure("errors", static_cast<double>(split.errors));
    figure("peak_bytes", peak);
    if (sourceServerCpu >= 0) figure("source_server_cpu_seconds", sourceServerCpuUsed);
    if (targetServerCpu >= 0) figure("target_server_cpu_seconds", targetServerCpuUsed);
}

void measureTransfer(const WriteArgs& args) {
    TransferSplit split;
    TimingView view(split);
    runTransfer(args, view, split);
}

// The window's thread's CPU time: what the window itself costs while a run goes on beside it.
double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// "D2008  Stok Aktar" pressed in the real main window (offscreen), with both Bağlan pressed first,
// as the operator does, in the way of writing args.mode; a merge is previewed and its plan
// accepted. A timer on the window's thread notes the largest gap between two of its turns, and
// answers the boxes and the plan dialog as they appear.
void measureWindow(const WriteArgs& args) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_product_transfer";
    static char* argv[] = {name, nullptr};
    Application application(argc, argv);
    Settings settings;
    settings.lanAddress = "127.0.0.1";
    settings.sqlServerPassword = args.password;
    settings.mysqlPassword = args.mysqlPassword;
    settings.transferMode = std::string(ModeName(args.mode));
    settings.mergePreview = true;
    TForm1 form{settings};
    form.SqlEdit->setText(QString::fromStdString("127.0.0.1," + std::to_string(args.port)));
    form.ComboBox1->setEditText(QStringLiteral("dorvika2008"));
    form.mysqldataEdit->setText(QString::fromStdString(args.mysqlDatabase));
    form.mysqlportEdit->setText(QString::number(args.mysqlPort));
    form.show();
    Application::Instance()->ProcessMessages();

    QString failure;
    double pressed = 0, sourceRead = -1, planShown = -1, closed = -1, lastTurn = 0, maxGap = 0;
    QString labelAtPress;
    QTimer turns;
    turns.setInterval(5);
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const double now = Now();
        if (lastTurn > 0) maxGap = std::max(maxGap, now - lastTurn);
        lastTurn = now;
        // The label's first change after the press: the source has been read and the rows begin.
        if (sourceRead < 0 && pressed > 0 && form.Label5->text() != labelAtPress) sourceRead = now;
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* plan = qobject_cast<PlanDialog*>(modal); plan && plan->isVisible()) {
            if (planShown < 0) planShown = now;
            plan->Apply ? plan->Apply->click() : plan->Cancel->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible()) {
            if (box->icon() == QMessageBox::NoIcon) closed = now;
            else failure = box->text();
            box->buttons().front()->click();
        }
    });
    turns.start();
    form.Button1->click();
    form.Button3->click();
    if (!failure.isEmpty()) throw std::runtime_error("Bağlan: " + failure.toStdString());

    labelAtPress = form.Label5->text();
    const double cpu = cpuSeconds();
    const double windowCpu = threadCpuSeconds();
    lastTurn = 0;
    maxGap = 0;
    pressed = Now();
    form.Button4->click();
    const double ended = Now();
    const double windowCpuUsed = threadCpuSeconds() - windowCpu;
    const double cpuUsed = cpuSeconds() - cpu;
    if (!failure.isEmpty()) throw std::runtime_error("the run failed: " + failure.toStdString());
    if (closed < 0) throw std::runtime_error("the run ended without its closing box");

    BareSession session(args);
    figure("rows", static_cast<double>(args.rows));
    figure("written", static_cast<double>(session.count("urunler")));
    figure("seconds", closed - pressed);
    figure("cpu_seconds", cpuUsed);
    figure("window_cpu_seconds", windowCpuUsed);
    figure("max_stall_ms", maxGap * 1000);
    if (planShown >= 0) figure("preview_seconds", planShown - sourceRead);
    figure("run_and_box_seconds", ended - pressed);
    figure("peak_bytes", peakRssBytes());
}

// The rows the rule writes, found without the binding: a code already written is left out, as
// the run's Locate leaves it out.
std::vector<Assignments> ruleRows(const WriteArgs& args, std::size_t& sourceRows) {
    auto sql = SqlServerConnection(args);
    TUniTable skart(std::string(bindings::kSKart.name), *sql, std::string(bindings::kSKart.table),
                    bindings::kSKart.fields);
    skart.Open(kRule.SourceFields());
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

void measureLoad(const WriteArgs& args) {
    std::size_t sourceRows = 0;
    const std::vector<Assignments> rows = ruleRows(args, sourceRows);
    figure("rows", static_cast<double>(sourceRows));
    MeasureLoadData(args, "urunler", "id", bindings::kUrunlerFields, rows);
}

// The columns the rule reads, as the run's source read selects them, through the bare ODBC loop.
void measureBareRead(const WriteArgs& args) {
    std::string list;
    for (const std::size_t f : kRule.SourceFields()) {
        list += (list.empty() ? "" : ", ") + ("[" + std::string(bindings::kSKart.fields[f].columnName) + "]");
    }
    const BareRead read = BareOdbcRead(args.port, "dorvika2008", args.user, args.password,
                                       "SELECT " + list + " FROM [StokKart]");
    figure("rows", static_cast<double>(read.rows));
    figure("seconds", read.seconds);
}

// One plain read of the table the way any client reads it (SELECT *, every row fetched and
// dropped), for the MariaDB server's CPU time that it costs; and the same for the columns a merge
// compares, through a prepared statement (the binary protocol, as the run reads them).
void measurePlainRead(const WriteArgs& args) {
    BareSession session(args);
    MYSQL* m = session.handle();
    auto serverCpu = [&] { return serverCpuSeconds(args.mysqlPort); };
    double before = serverCpu();
    double start = Now();
    if (mysql_query(m, "SELECT * FROM urunler") != 0) throw std::runtime_error(mysql_error(m));
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_use_result(m), mysql_free_result);
    if (!result) throw std::runtime_error(mysql_error(m));
    double rows = 0;
    while (mysql_fetch_row(result.get())) ++rows;
    result.reset();
    figure("rows", rows);
    figure("seconds", Now() - start);
    if (before >= 0) figure("server_cpu_seconds", serverCpu() - before);

    // The columns a merge of the products compares, with the key, bound and fetched in binary.
    const char* const compared =
        "SELECT id, firma_id, barkod, stok_kodu, urun_adi, alis_fiyati, birim_alis_fiyati, birim_satis_fiyati, "
        "alis_kdv_orani, alis_para_birimi, satis_kdv_orani, satis_para_birimi, satis_fiyati_1, satis_para_birimi_1, "
        "satis_fiyati_2, satis_para_birimi_2, satis_fiyati_3, satis_para_birimi_3, satis_fiyati_4, "
        "satis_para_birimi_4, satis_fiyati_5, satis_para_birimi_5, birim, urun_tipi, birim_kodu, tartili_urun "
        "FROM urunler";
    before = serverCpu();
    start = Now();
    std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)> stmt(mysql_stmt_init(m), mysql_stmt_close);
    if (mysql_stmt_prepare(stmt.get(), compared, std::strlen(compared)) != 0 || mysql_stmt_execute(stmt.get()) != 0) {
        throw std::runtime_error(mysql_stmt_error(stmt.get()));
    }
    // Nothing bound: each row is received and dropped.
    double binaryRows = 0;
    for (int rc; (rc = mysql_stmt_fetch(stmt.get())) != MYSQL_NO_DATA && rc != 1;) ++binaryRows;
    figure("binary_rows", binaryRows);
    figure("binary_seconds", Now() - start);
    if (before >= 0) figure("binary_server_cpu_seconds", serverCpu() - before);
}

void checkSameRows(const std::map<std::string, double>& run, const std::map<std::string, double>& other,
                   const char* otherName) {
    if (run.at("written") != other.at("written")) {
        std::cerr << "bench_product_transfer: the run wrote " << run.at("written") << " rows, " << otherName << " "
                  << other.at("written") << "\n";
    }
}

void measureRowsMode(WriteArgs args) {
    const Servers servers(args, args.rows, 100);
    const std::string common = args.childArguments();
    std::vector<double> rate, written, bare, ratio, cpu, bareCpu, source, locate, post, build, view, peak;
    std::vector<double> windowRate, windowShare, windowUs, windowRatio, windowPeak;
    for (int i = 0; i < args.repeat; ++i) {
        const auto t = runChild(common + " --measure transfer");
        const auto b = runChild(common + " --measure bare");
        const auto w = runChild(common + " --measure window");
        checkSameRows(t, b, "the bare loop");
        checkSameRows(w, b, "the bare loop");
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
        windowRate.push_back(w.at("rows") / w.at("seconds"));
        windowShare.push_back(w.at("window_cpu_seconds") / w.at("seconds"));
        windowUs.push_back(w.at("window_cpu_seconds") / w.at("rows") * 1e6);
        windowRatio.push_back(w.at("written") / w.at("seconds") / bare.back());
        windowPeak.push_back(w.at("peak_bytes"));
    }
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
    figure("product_window_share", Median(windowShare));
    figure("product_window_us_per_row", Median(windowUs));
    figure("product_transfer_window_rows_per_s", std::round(Median(windowRate)));
    figure("window_to_bare_ratio", Median(windowRatio));
    figure("product_transfer_peak_rss_mb", Median(peak) / mb);
    figure("product_transfer_window_peak_rss_mb", Median(windowPeak) / mb);
}

void measureAtomicMode(WriteArgs args) {
    const Servers servers(args, args.rows, 100);
    const std::string common = args.childArguments();
    std::vector<double> rate, writeRate, load, ratio, writeShare, source, cpu, peak, pipeline, seconds;
    std::map<std::string, double> lastRun;
    double atomicWritten = 0;
    for (int i = 0; i < args.repeat; ++i) {
        const auto a = runChild(common + " --measure transfer");
        const auto l = runChild(common + " --measure load");
        const auto r = runChild(common + " --measure bareread");
        checkSameRows(a, l, "LOAD DATA");
        if (r.at("rows") != a.at("rows")) std::cerr << "bench_product_transfer: the bare read saw other rows\n";
        // The two bare steps one after the other, against the run that overlaps them.
        pipeline.push_back((r.at("seconds") + l.at("seconds")) / a.at("seconds"));
        seconds.push_back(a.at("seconds"));
        lastRun = a;
        atomicWritten = a.at("written");
        if (l.at("warnings") != 0) {
            std::cerr << "bench_product_transfer: LOAD DATA gave " << l.at("warnings") << " warnings\n";
        }
        const double s = a.at("seconds");
        rate.push_back(a.at("rows") / s);
        writeRate.push_back(a.at("written") / a.at("write_seconds"));
        load.push_back(l.at("written") / l.at("seconds"));
        // Of two runs next to each other, as the other ratios.
        ratio.push_back(writeRate.back() / load.back());
        writeShare.push_back(a.at("write_seconds") / s);
        source.push_back(a.at("source_seconds") / s);
        cpu.push_back(a.at("cpu_seconds") / a.at("written") * 1e6);
        peak.push_back(a.at("peak_bytes"));
    }

    // The same source in rows mode, for its peak memory only: that does not depend on the disk,
    // and with a flush at every commit 100,000 rows would take minutes.
    WriteArgs rowsArgs = args;
    rowsArgs.mode = WriteMode::Rows;
    std::map<std::string, double> rowsRun;
    {
        const RelaxedFlush relaxed(args);
        rowsRun = runChild(rowsArgs.childArguments() + " --measure transfer");
    }
    if (rowsRun.at("written") != atomicWritten) {
        std::cerr << "bench_product_transfer: rows mode wrote " << rowsRun.at("written") << " rows, atomic mode "
                  << atomicWritten << "\n";
    }

    // Whole runs in both modes on the smaller source and the durable server.
    WriteArgs small = args;
    small.port = args.speedupPort;
    small.rows = args.writeRows;
    const Servers smallServers(small, small.rows, 100);
    WriteArgs smallRows = small;
    smallRows.mode = WriteMode::Rows;
    std::vector<double> speedup, smallAtomicRate, smallRowsRate;
    for (int i = 0; i < args.repeat; ++i) {
        const auto r = runChild(smallRows.childArguments() + " --measure transfer");
        const auto a = runChild(small.childArguments() + " --measure transfer");
        checkSameRows(a, r, "rows mode");
        smallRowsRate.push_back(r.at("rows") / r.at("seconds"));
        smallAtomicRate.push_back(a.at("rows") / a.at("seconds"));
        speedup.push_back(r.at("seconds") / a.at("seconds"));
    }

    // One run on the big source, when there is one: memory and time as the source grows.
    std::map<std::string, double> big;
    if (args.bigPort != 0) {
        WriteArgs bigArgs = args;
        bigArgs.port = args.bigPort;
        bigArgs.rows = args.bigRows;
        big = runChild(bigArgs.childArguments() + " --measure transfer");
    }

    const double mb = 1024.0 * 1024.0;
    figure("atomic_to_bare_pipeline", Median(pipeline));
    // What bounds the run: each process's CPU time as a share of the run's wall time.
    auto shares = [](const std::map<std::string, double>& run, const std::string& prefix) {
        const double s = run.at("seconds");
        figure(prefix + "_client_cpu_share", run.at("cpu_seconds") / s);
        if (run.contains("source_server_cpu_seconds")) {
            figure(prefix + "_tds_server_cpu_share", run.at("source_server_cpu_seconds") / s);
        }
        if (run.contains("target_server_cpu_seconds")) {
            figure(prefix + "_mysql_server_cpu_share", run.at("target_server_cpu_seconds") / s);
        }
    };
    shares(lastRun, "atomic");
    if (!big.empty()) {
        figure("atomic_big_rows", big.at("rows"));
        figure("atomic_big_written", big.at("written"));
        figure("atomic_big_seconds", big.at("seconds"));
        figure("atomic_peak_rss_mb_1m", big.at("peak_bytes") / mb);
        figure("atomic_1m_to_100k_time", big.at("seconds") / Median(seconds));
        shares(big, "atomic_big");
        // The CPU every process spent, the run's and the servers': linear when the growth of the
        // time comes from waiting (the disk, other work on the machine) rather than from work.
        auto cpu = [](const std::map<std::string, double>& run) {
            double total = run.at("cpu_seconds");
            for (const char* server : {"source_server_cpu_seconds", "target_server_cpu_seconds"}) {
                if (run.contains(server)) total += run.at(server);
            }
            return total;
        };
        figure("atomic_1m_to_100k_cpu", cpu(big) / cpu(lastRun));
    }
    figure("atomic_product_rows_per_s", std::round(Median(rate)));
    figure("atomic_write_rows_per_s", std::round(Median(writeRate)));
    figure("load_data_rows_per_s", std::round(Median(load)));
    figure("atomic_write_ratio", Median(ratio));
    figure("atomic_write_share", Median(writeShare));
    figure("atomic_source_share", Median(source));
    figure("atomic_cpu_us_per_row", Median(cpu));
    figure("atomic_peak_rss_mb", Median(peak) / mb);
    figure("rows_peak_rss_mb", rowsRun.at("peak_bytes") / mb);
    figure("atomic_over_rows_peak", Median(peak) / rowsRun.at("peak_bytes"));
    figure("speedup_rows_mode_rows_per_s", std::round(Median(smallRowsRate)));
    figure("speedup_atomic_rows_per_s", std::round(Median(smallAtomicRate)));
    figure("atomic_speedup", Median(speedup));
}

// 1 % of a table of the source's rows made to differ from the source: 500 prices changed, 250
// products missing, 250 codes the source lacks.
void differByOnePercent(BareSession& session) {
    session.execute("UPDATE urunler SET satis_fiyati_1 = satis_fiyati_1 + 1 ORDER BY id LIMIT 500");
    session.execute("DELETE FROM urunler ORDER BY id DESC LIMIT 250");
    session.execute("INSERT INTO urunler (firma_id, barkod, stok_kodu, urun_adi, birim) SELECT 1, "
                    "CONCAT('YOK-', id), 'Y', 'Yok', 'ADET' FROM urunler ORDER BY id LIMIT 250");
}

// Rows the server's engines wrote, updated and deleted since it started: a run that wrote only what
// it had to moves this by exactly its differences.
double serverRowsWritten(BareSession& session) {
    return std::stod(session.scalar("SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE "
                                    "VARIABLE_NAME IN ('HANDLER_WRITE', 'HANDLER_UPDATE', 'HANDLER_DELETE')"));
}

// What matching codes by the code column's collation costs a merge: 1,000 codes the table holds
// with a trailing blank (the same codes to the server, updated in place after their keys are asked)
// against 1,000 prices changed (met byte for byte): the same rows updated, the matching apart.
// Starts from a table that the source's merge has just put right.
double collationOverhead(const WriteArgs& args, BareSession& session) {
    session.execute("UPDATE urunler SET satis_fiyati_1 = satis_fiyati_1 + 1 ORDER BY id LIMIT 1000");
    const auto bytes = runChild(args.childArguments() + " --measure transfer");
    session.execute("UPDATE urunler SET barkod = CONCAT(barkod, ' ') ORDER BY id LIMIT 1000");
    const auto collated = runChild(args.childArguments() + " --measure transfer");
    if (collated.at("written") != 1000 || bytes.at("written") != 1000) {
        throw std::runtime_error("the merges of the collation overhead did not each update 1,000 rows");
    }
    return collated.at("seconds") / bytes.at("seconds");
}

// Waits (at most a minute) until the server has written its changed pages out, so that a
// measurement is not made behind the writes of the runs before it: on a small redo log they hold
// up every statement that writes.
void awaitPagesWritten(BareSession& session) {
    const std::string share = session.scalar("SELECT @@GLOBAL.innodb_max_dirty_pages_pct");
    session.execute("SET GLOBAL innodb_max_dirty_pages_pct = 0");
    for (int i = 0; i < 600; ++i) {
        const std::string dirty = session.scalar("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                                 "WHERE VARIABLE_NAME = 'INNODB_BUFFER_POOL_PAGES_DIRTY'");
        if (std::stoll(dirty) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    session.execute("SET GLOBAL innodb_max_dirty_pages_pct = " + share);
}

// A merge's apply as the server's general log saw it (log_output = TABLE): the statements its
// connection sent from the one that sets up its transaction to its COMMIT, and the time from the
// first of them to the statement that followed the COMMIT. A statement close, which the server
// does not answer, is not a round trip.
struct ApplyFigures {
    double seconds = 0;
    double roundTrips = 0;
};

ApplyFigures loggedApply(BareSession& session) {
    MYSQL* m = session.handle();
    const char* const sql = "SELECT thread_id, command_type, argument, UNIX_TIMESTAMP(event_time) FROM mysql.general_log";
    if (mysql_query(m, sql) != 0) throw std::runtime_error(mysql_error(m));
    struct Entry {
        std::string thread, type, argument;
        double time;
    };
    std::vector<Entry> log;
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(m), mysql_free_result);
    if (!result) throw std::runtime_error(mysql_error(m));
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        log.push_back({row[0], row[1], std::string(row[2], lengths[2]), std::strtod(row[3], nullptr)});
    }
    std::size_t start = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].argument == "START TRANSACTION") start = i;
    }
    if (start == log.size()) throw std::runtime_error("the general log holds no transaction of a merge");
    const std::string thread = log[start].thread;
    for (std::size_t i = start; i-- > 0;) {
        if (log[i].thread != thread) continue;
        if (log[i].argument.starts_with("SET TRANSACTION")) start = i;
        break;
    }
    ApplyFigures figures;
    bool committed = false;
    for (std::size_t i = start; i < log.size(); ++i) {
        if (log[i].thread != thread) continue;
        if (committed) {
            figures.seconds = log[i].time - log[start].time;
            return figures;
        }
        if (log[i].type != "Close stmt") ++figures.roundTrips;
        committed = log[i].argument == "COMMIT";
    }
    throw std::runtime_error("the general log holds no statement after the merge's COMMIT");
}

// Merge against atomic on the same source, each run next to the other: an atomic run fills the
// table, a merge over it finds nothing to do, then 1 % of the table is made to differ from the
// source (500 prices changed, 250 products missing, 250 codes the source lacks) and a merge puts it
// right. Then the same in the real window: an atomic run and, after the same 1 %, a merge shown
// first in its preview; the largest gap between the window's turns in each, and the time from
// the end of the source read to the preview.
void measureMergeMode(WriteArgs args) {
    const Servers servers(args, args.rows, 100);
    WriteArgs atomicArgs = args;
    atomicArgs.mode = WriteMode::Atomic;
    BareSession session(args);
    // The merges keep their comparison state beside a history of their own, as a scheduled run does.
    const platform::PrivateFolder history("korvalo-bench-history");
    ::setenv("KORVALO_BENCH_HISTORY", platform::JoinPath(history.path(), "runs.jsonl").c_str(), 1);
    std::vector<double> noop, fullNoop, onePercent, noopWritten, onePercentWritten, peak, atomicPeak, collation,
        applySeconds, applyTrips;
    std::vector<double> atomicStall, mergeStall, preview;
    for (int i = 0; i < args.repeat; ++i) {
        const auto a = runChild(atomicArgs.childArguments() + " --measure transfer");
        // The table is new: the first merge compares it whole, and keeps the state for the next.
        const auto f = runChild(args.childArguments() + " --measure transfer");
        double before = serverRowsWritten(session);
        const auto n = runChild(args.childArguments() + " --measure transfer");
        noopWritten.push_back(serverRowsWritten(session) - before);
        fullNoop.push_back(f.at("seconds") / a.at("seconds"));

        differByOnePercent(session);
        before = serverRowsWritten(session);
        const auto p = runChild(args.childArguments() + " --measure transfer");
        onePercentWritten.push_back(serverRowsWritten(session) - before);

        // Once more with the general log on, which writes rows of its own and so stays off above,
        // on a server that has written out what the runs before changed.
        differByOnePercent(session);
        awaitPagesWritten(session);
        session.execute("SET GLOBAL log_output = 'TABLE'");
        session.execute("TRUNCATE TABLE mysql.general_log");
        session.execute("SET GLOBAL general_log = 1");
        runChild(args.childArguments() + " --measure transfer");
        session.execute("SET GLOBAL general_log = 0");
        const ApplyFigures apply = loggedApply(session);
        applySeconds.push_back(apply.seconds);
        applyTrips.push_back(apply.roundTrips);

        // The same in the real window: an atomic run, then a merge of the same 1 % with its preview.
        const auto aw = runChild(atomicArgs.childArguments() + " --measure window");
        differByOnePercent(session);
        const auto mw = runChild(args.childArguments() + " --measure window");
        atomicStall.push_back(aw.at("max_stall_ms"));
        mergeStall.push_back(mw.at("max_stall_ms"));
        preview.push_back(mw.at("preview_seconds"));

        noop.push_back(n.at("seconds") / a.at("seconds"));
        onePercent.push_back(p.at("seconds") / a.at("seconds"));
        peak.push_back(std::max(n.at("peak_bytes"), p.at("peak_bytes")));
        atomicPeak.push_back(a.at("peak_bytes"));
        collation.push_back(collationOverhead(args, session));
    }
    const double mb = 1024.0 * 1024.0;
    // A merge that finds nothing on the big source: against a bare read of that source, with its
    // memory and the MariaDB server's CPU, beside one plain read of the table it compared.
    if (args.bigPort != 0) {
        WriteArgs big = args;
        big.port = args.bigPort;
        big.rows = args.bigRows;
        WriteArgs bigAtomic = big;
        bigAtomic.mode = WriteMode::Atomic;
        runChild(bigAtomic.childArguments() + " --measure transfer");
        const auto whole = runChild(big.childArguments() + " --measure transfer");
        std::vector<double> ratio, bigPeak, serverCpu, plainCpu, binaryCpu, seconds;
        for (int i = 0; i < args.repeat; ++i) {
            const auto n = runChild(big.childArguments() + " --measure transfer");
            const auto r = runChild(big.childArguments() + " --measure bareread");
            const auto plain = runChild(big.childArguments() + " --measure plainread");
            ratio.push_back(n.at("seconds") / r.at("seconds"));
            seconds.push_back(n.at("seconds"));
            bigPeak.push_back(n.at("peak_bytes"));
            if (n.contains("target_server_cpu_seconds")) serverCpu.push_back(n.at("target_server_cpu_seconds"));
            if (plain.contains("server_cpu_seconds")) plainCpu.push_back(plain.at("server_cpu_seconds"));
            if (plain.contains("binary_server_cpu_seconds")) binaryCpu.push_back(plain.at("binary_server_cpu_seconds"));
        }
        figure("merge_full_noop_1m_seconds", whole.at("seconds"));
        figure("merge_noop_1m_seconds", Median(seconds));
        figure("merge_noop_1m_to_bare_read", Median(ratio));
        figure("merge_noop_1m_peak_mb", Median(bigPeak) / mb);
        if (!serverCpu.empty()) figure("merge_noop_1m_server_cpu_seconds", Median(serverCpu));
        if (!plainCpu.empty()) figure("plain_read_1m_server_cpu_seconds", Median(plainCpu));
        if (!binaryCpu.empty()) figure("plain_read_1m_binary_server_cpu_seconds", Median(binaryCpu));
    }
    figure("merge_noop_to_atomic", Median(noop));
    figure("merge_full_noop_to_atomic", Median(fullNoop));
    figure("merge_1pct_to_atomic", Median(onePercent));
    figure("merge_noop_server_rows_written", Median(noopWritten));
    figure("merge_1pct_server_rows_written", Median(onePercentWritten));
    figure("merge_1pct_apply_seconds", Median(applySeconds));
    figure("merge_1pct_apply_round_trips", Median(applyTrips));
    figure("merge_peak_rss_mb", Median(peak) / mb);
    figure("merge_over_atomic_peak", Median(peak) / Median(atomicPeak));
    figure("merge_collation_overhead", Median(collation));
    const double atomicWorst = *std::max_element(atomicStall.begin(), atomicStall.end());
    const double mergeWorst = *std::max_element(mergeStall.begin(), mergeStall.end());
    figure("window_max_stall_ms", std::max(atomicWorst, mergeWorst));
    figure("window_atomic_max_stall_ms", atomicWorst);
    figure("window_merge_max_stall_ms", mergeWorst);
    figure("merge_preview_seconds", Median(preview));
}

}  // namespace
}  // namespace korvalo::bench

int main(int argc, char** argv) {
    using namespace korvalo::bench;
    try {
        const WriteArgs args = ParseWriteArgs(argc, argv);
        if (args.measure == "transfer") measureTransfer(args);
        else if (args.measure == "window") measureWindow(args);
        else if (args.measure == "bare") measureBare(args);
        else if (args.measure == "load") measureLoad(args);
        else if (args.measure == "bareread") measureBareRead(args);
        else if (args.measure == "plainread") measurePlainRead(args);
        else if (args.mode == korvalo::WriteMode::Atomic) measureAtomicMode(args);
        else if (args.mode == korvalo::WriteMode::Merge) measureMergeMode(args);
        else measureRowsMode(args);
    } catch (const std::exception& e) {
        std::cerr << "bench_product_transfer: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
