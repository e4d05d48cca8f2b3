// Opening SKart on a big "StokKart" and walking every row, reading the fields the 2008 product
// transfer reads, against a bare ODBC loop that fetches the same result into nothing: the ratio
// shows what the binding layer (client, row sink, column store, field reads) costs. Both ways: the
// whole table (SELECT *) and only the columns the product rule reads, as a transfer opens it.
//
//   bench_source_open [--port N --user U --password P] [--rows N] [--repeat N]
//                     [--big-port N --big-rows N]
//
// --big-port: a server of --big-rows cards, on which the projected open's memory is measured once.
//
// Without --port each measurement starts its own in-process TDS test server with generated rows.
// Each measurement runs in a fresh process so that its peak memory is its own.
#include "BareOdbcRead.h"
#include "BenchSupport.h"

#include "bindings/Bindings.h"
#include "db/TUniTable.h"
#include "db/sqlserver/SqlServerClient.h"
#include "tds/OdbcClient.h"
#include "tds/TdsTestServer.h"
#include "tools/SampleData.h"
#include "transfer/ProductRule.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

namespace korvalo::bench {
namespace {

// Measures how fast the StokKart table can be read through several layers, each in its own mode,
// and reports named figures. main picks the mode from --mode: binding and projected open a
// TUniTable over a connection, client drives the SQL Server client into a sink that keeps nothing,
// and raw and rawprojected use plain ODBC calls. With no mode, measureAll starts one child per
// mode through runChild and reads each child's figures back by name. It then takes medians over
// the repeats and reports speeds, ratios and memory. Every measuring mode builds a Source first,
// so each child either uses the given server or starts and owns its own.
constexpr const char* kDatabase = "dorvika2008";

struct Args {
    int port = 0;
    std::string user = "sa";
    std::string password = "bench";
    std::size_t rows = 100'000;
    int repeat = 3;
    // Any value other than the five measuring modes, not just an empty one, also leads to
    // measureAll.
    std::string mode;  // binding or raw: one measurement; empty: all of them, each in its own process
    int bigPort = 0;
    std::size_t bigRows = 0;
};

Args parse(int argc, char** argv) {
    Args a;
    // Options are read as key and value pairs, so a final key with no value after it is never
    // read.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        // atoi gives 0 for text that is not a number, and a port of 0 means a server of its own is
        // started.
        if (key == "--port") a.port = std::atoi(value);
        else if (key == "--user") a.user = value;
        else if (key == "--password") a.password = value;
        else if (key == "--rows") a.rows = static_cast<std::size_t>(std::atoll(value));
        else if (key == "--repeat") a.repeat = std::max(1, std::atoi(value));
        else if (key == "--mode") a.mode = value;
        else if (key == "--big-port") a.bigPort = std::atoi(value);
        else if (key == "--big-rows") a.bigRows = static_cast<std::size_t>(std::atoll(value));
        else throw std::runtime_error("unknown option " + std::string(key));
    }
    return a;
}

// The server the measurement reads from: the one given, or one of its own.
class Source {
public:
    // A nonzero port is used as given and no server is started; otherwise the fixture gets a
    // StokKart with args.rows generated products.
    explicit Source(const Args& args) : port_(args.port) {
        if (port_ != 0) return;
        tds::Fixture fixture;
        sample::AddSampleTable(fixture.addDatabase(kDatabase), sample::SampleTable::StokKart,
                               sample::SampleOptions{.products = args.rows});
        // The server lives as long as this Source, so the Source must outlive every read made
        // through port().
        server_ = std::make_unique<tds::TdsTestServer>(std::move(fixture), args.user, args.password);
        server_->start();
        // The port is known only after start, so it is read from the server here.
        port_ = server_->port();
    }
    int port() const { return port_; }

private:
    std::unique_ptr<tds::TdsTestServer> server_;
    int port_;
};

// The size of a declared field's value as the program holds it, without any bookkeeping.
std::size_t rawSize(const TField& f) {
    // Example: a WideString of 3 characters counts 6 bytes, while a String of 3 counts 3; a kind
    // the switch does not list gives 0.
    switch (f.Kind()) {
        case FieldKind::Float:
        case FieldKind::DateTime: return 8;
        case FieldKind::Integer:
        case FieldKind::Smallint: return 4;
        case FieldKind::Boolean: return 1;
        case FieldKind::WideString: return f.AsWideString().size() * 2;
        case FieldKind::String:
        case FieldKind::Guid:
        case FieldKind::Memo: return f.AsString().size();
    }
    return 0;
}

// What a 2008 product transfer reads of StokKart, and the statement the binding sends for it.
std::vector<std::size_t> projectedFields() { return k2008EditionProducts.Fields(); }
// Each projected field index is looked up in kSKart's field list and its column name is bracketed;
// two fields named A and B give "SELECT [A], [B] FROM [StokKart]".
std::string projectedSql() {
    std::string list;
    for (const std::size_t f : projectedFields()) {
        list += (list.empty() ? "" : ", ") + ("[" + std::string(bindings::kSKart.fields[f].columnName) + "]");
    }
    return "SELECT " + list + " FROM [StokKart]";
}

void measureBinding(const Args& args, bool projected) {
    Source source(args);
    ClientOptions options;
    options.odbcDriver = tds::test::kFreeTdsDriver;
    options.loginTimeoutSeconds = 10;
    TUniConnection connection("SQL Server", options);
    connection.SetServer("127.0.0.1");
    connection.SetPort(source.port());
    connection.SetUsername(args.user);
    connection.SetPassword(args.password);
    connection.SetDatabase(kDatabase);
    // Connect runs before the stopwatch starts, so login time is not in the measured seconds.
    connection.Connect();

    const auto& def = bindings::kSKart;
    TUniTable table(std::string(def.name), connection, std::string(def.table), def.fields);
    // FindField's result is dereferenced unchecked, so every column named below must exist in
    // kSKart's fields.
    auto field = [&](std::string_view column) -> TField& { return *table.FindField(column); };
    TField* texts[] = {&field("Kodu"), &field("StokTipi"), &field("Birim")};
    TField& name = field("Adi");
    TField* rates[] = {&field("AKdvOran"), &field("SKdvOran")};
    TField* prices[] = {&field("AFiyat"), &field("Fiyat1"), &field("Fiyat2"), &field("Fiyat3"), &field("Fiyat4"),
                        &field("Fiyat5")};

    // CPU readings are taken before the timed part and subtracted after it, so they cover only the
    // open and the walk.
    const double serverCpu = serverCpuSeconds(args.port);
    const double cpu = cpuSeconds();
    const Stopwatch watch;
    // Closing first means the timed Open loads the rows afresh; with projected it loads only the
    // fields the product rule reads.
    table.Close();
    if (projected) table.Open(projectedFields());
    else table.Open();
    const std::int32_t count = table.RecordCount();
    std::size_t textBytes = 0;
    double sum = 0;
    table.First();
    // The walk runs RecordCount times from First, one Next per row, reading the same fields the
    // product transfer reads.
    for (std::int32_t i = 1; i <= count; ++i) {
        for (TField* f : texts) textBytes += f->AsString().size();
        textBytes += name.AsWideString().size();
        for (TField* f : rates) sum += static_cast<double>(f->AsInteger());
        for (TField* f : prices) sum += f->AsFloat();
        table.Next();
    }
    const double seconds = watch.seconds();
    const double cpuUsed = cpuSeconds() - cpu;
    const double serverCpuUsed = serverCpuSeconds(args.port) - serverCpu;
    // The peak is read before the second walk below, so that walk adds nothing to the reported
    // memory.
    const double peak = peakRssBytes();

    double raw = 0;
    table.First();
    // This second walk is not timed. It adds up the plain size of each field that WasRead reports
    // as read, giving raw_bytes to compare with the store's MemoryBytes.
    for (std::int32_t i = 0; i < count; ++i, table.Next()) {
        for (std::size_t f = 0; f < table.FieldCount(); ++f) {
            if (table.WasRead(f)) raw += static_cast<double>(rawSize(table.Field(f)));
        }
    }
    figure("rows", count);
    figure("seconds", seconds);
    figure("peak_bytes", peak);
    figure("raw_bytes", raw);
    figure("store_bytes", static_cast<double>(table.MemoryBytes()));
    figure("cpu_seconds", cpuUsed);
    // The server CPU figure is reported only when serverCpuSeconds gave a non-negative first
    // reading.
    if (serverCpu >= 0) figure("server_cpu_seconds", serverCpuUsed);
    // The checksum is reported so the values read in the loop are actually used.
    figure("checksum", sum + static_cast<double>(textBytes));
}

// The projected statement through the bare block-fetch loop.
void measureRawProjected(const Args& args) {
    Source source(args);
    const double serverCpu = serverCpuSeconds(args.port);
    const double cpu = cpuSeconds();
    // BareOdbcRead does its own timing, and its seconds and rows are reported as it returns them.
    const BareRead read = BareOdbcRead(source.port(), kDatabase, args.user, args.password, projectedSql());
    figure("cpu_seconds", cpuSeconds() - cpu);
    if (serverCpu >= 0) figure("server_cpu_seconds", serverCpuSeconds(args.port) - serverCpu);
    figure("rows", static_cast<double>(read.rows));
    figure("seconds", read.seconds);
    figure("peak_bytes", peakRssBytes());
    figure("checksum", read.checksum);
}

// The SQL Server client alone, into a sink that keeps nothing: splits the binding's cost between
// the client and the data set's loading.
class DiscardingSink : public RowSink {
public:
    // Each callback adds only a number or a length to sum, and EndRow counts the rows, so almost
    // nothing is stored.
    void Columns(std::span<const ColumnInfo>) override {}
    void Null(std::size_t) override {}
    void Integer(std::size_t, std::int64_t v) override { sum += static_cast<double>(v); }
    void Double(std::size_t, double v) override { sum += v; }
    void Boolean(std::size_t, bool) override {}
    void Text(std::size_t, std::string_view v) override { sum += static_cast<double>(v.size()); }
    void Wide(std::size_t, std::u16string_view v) override { sum += static_cast<double>(v.size()); }
    void EndRow() override { ++rows; }
    double sum = 0;
    std::size_t rows = 0;
};

void measureClient(const Args& args) {
    Source source(args);
    ClientOptions options;
    options.odbcDriver = tds::test::kFreeTdsDriver;
    options.loginTimeoutSeconds = 10;
    auto client = MakeSqlServerClient(options);
    client->Login(LoginParams{"127.0.0.1", kDatabase, args.user, args.password, source.port()});
    DiscardingSink sink;
    const Stopwatch watch;
    // The sink receives the whole result during this one Select call, so the stopwatch covers the
    // query and all row delivery.
    client->Select("SELECT * FROM StokKart", {}, sink);
    const double seconds = watch.seconds();
    figure("rows", static_cast<double>(sink.rows));
    figure("seconds", seconds);
    figure("peak_bytes", peakRssBytes());
    figure("checksum", sink.sum);
}

// SQLFetch row by row, bound buffers for every bounded column and SQLGetData for long ones: the
// least any ODBC program does to receive this result.
void measureRaw(const Args& args) {
    Source source(args);
    tds::test::Connection connection;
    if (!connection.connect(tds::test::connectionString(static_cast<std::uint16_t>(source.port()), kDatabase, args.user,
                                                        args.password, 10))) {
        throw std::runtime_error("raw connect: " + tds::test::describe(connection.diagnostics()));
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    // The statement handle is allocated before the stopwatch starts; SQLExecDirect is inside the
    // timed part.
    SQLAllocHandle(SQL_HANDLE_STMT, connection.handle(), &stmt);

    const Stopwatch watch;
    SQLCHAR sql[] = "SELECT * FROM StokKart";
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt, sql, SQL_NTS))) {
        throw std::runtime_error("raw select: " + tds::test::describe(tds::test::readDiagnostics(SQL_HANDLE_STMT, stmt)));
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    struct Bound {
        std::vector<unsigned char> buffer;
        SQLLEN indicator = 0;
    };
    std::vector<Bound> bound(static_cast<std::size_t>(columns));
    std::vector<SQLUSMALLINT> longColumns;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        SQLCHAR name[256];
        SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        SQLDescribeCol(stmt, c, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
        SQLSMALLINT cType = SQL_C_CHAR;
        // The default buffer is the column size plus one byte for the terminating NUL; the switch
        // below replaces it for fixed-size and wide types.
        std::size_t bytes = size + 1;
        switch (type) {
            case SQL_INTEGER: case SQL_SMALLINT: case SQL_TINYINT: case SQL_BIGINT: cType = SQL_C_SBIGINT; bytes = 8; break;
            case SQL_BIT: cType = SQL_C_BIT; bytes = 1; break;
            case SQL_FLOAT: case SQL_DOUBLE: case SQL_REAL: case SQL_DECIMAL: case SQL_NUMERIC: cType = SQL_C_DOUBLE; bytes = 8; break;
            case SQL_TYPE_TIMESTAMP: cType = SQL_C_TYPE_TIMESTAMP; bytes = sizeof(SQL_TIMESTAMP_STRUCT); break;
            case SQL_GUID: cType = SQL_C_GUID; bytes = sizeof(SQLGUID); break;
            // Wide text needs two bytes per character plus a two-byte terminator: a size of 50
            // gives 102 bytes.
            case SQL_WCHAR: case SQL_WVARCHAR: cType = SQL_C_WCHAR; bytes = (size + 1) * 2; break;
            default: break;
        }
        // Long types, and text columns with no declared size or one above 8000, are left unbound
        // and read with SQLGetData after each fetch.
        const bool isLong = type == SQL_LONGVARCHAR || type == SQL_WLONGVARCHAR || type == SQL_LONGVARBINARY ||
                            ((cType == SQL_C_CHAR || cType == SQL_C_WCHAR) && (size == 0 || size > 8000));
        if (isLong) {
            longColumns.push_back(c);
            continue;
        }
        // bound has one slot per column, indexed from 0, while ODBC columns are numbered from 1.
        Bound& b = bound[c - 1];
        b.buffer.resize(bytes);
        SQLBindCol(stmt, c, cType, b.buffer.data(), static_cast<SQLLEN>(bytes), &b.indicator);
    }

    std::vector<char> piece(8192);
    std::size_t rows = 0;
    double sum = 0;
    // SQL_NO_DATA ends the loop; any other return that SQL_SUCCEEDED rejects is thrown as an error
    // along with its diagnostics.
    for (SQLRETURN rc; (rc = SQLFetch(stmt)) != SQL_NO_DATA; ++rows) {
        if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("raw fetch: " + tds::test::describe(tds::test::readDiagnostics(SQL_HANDLE_STMT, stmt)));
        for (SQLUSMALLINT c : longColumns) {
            SQLLEN indicator = 0;
            // SQL_SUCCESS_WITH_INFO means the 8192-byte piece was filled and more data remains, so
            // the call repeats until the value is used up.
            while (SQLGetData(stmt, c, SQL_C_CHAR, piece.data(), static_cast<SQLLEN>(piece.size()), &indicator) ==
                   SQL_SUCCESS_WITH_INFO) {
            }
            // Only the indicator from the last SQLGetData call is added.
            sum += static_cast<double>(indicator);
        }
        // The first column's indicator goes into the checksum so each fetch leaves a visible
        // result.
        sum += static_cast<double>(bound[0].indicator);
    }
    const double seconds = watch.seconds();
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    figure("rows", static_cast<double>(rows));
    figure("seconds", seconds);
    figure("peak_bytes", peakRssBytes());
    figure("checksum", sum);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values: sorted {1, 2, 3, 4} gives
    // 3.
    return values[values.size() / 2];
}

void measureAll(const Args& args) {
    // The rows and server options are passed on to every child, so all modes read the same source;
    // the port options are added only when a port was given.
    std::string common = "--rows " + std::to_string(args.rows);
    if (args.port != 0) {
        common += " --port " + std::to_string(args.port) + " --user '" + args.user + "' --password '" + args.password + "'";
    }
    std::vector<double> bindingSpeed, clientSpeed, rawSpeed, bindingPeak, rawPeak;
    std::vector<double> projectedSpeed, projectedRawSpeed, projectedRatio, gain, projectedPeak;
    double rawBytes = 0, projectedRawBytes = 0, projectedStore = 0;
    for (int i = 0; i < args.repeat; ++i) {
        const auto binding = runChild(common + " --mode binding");
        const auto raw = runChild(common + " --mode raw");
        const auto client = runChild(common + " --mode client");
        // The projected open next to the whole one.
        const auto projected = runChild(common + " --mode projected");
        // The gain is the projected rows per second over the whole open's rows per second: 200,000
        // against 100,000 gives 2.
        gain.push_back(projected.at("rows") / projected.at("seconds") / (binding.at("rows") / binding.at("seconds")));
        clientSpeed.push_back(client.at("rows") / client.at("seconds"));
        // The row counts must match and must not be zero before any speed is recorded, so the
        // ratios compare equal work.
        if (binding.at("rows") != raw.at("rows") || binding.at("rows") == 0) throw std::runtime_error("row counts differ");
        bindingSpeed.push_back(binding.at("rows") / binding.at("seconds"));
        rawSpeed.push_back(raw.at("rows") / raw.at("seconds"));
        bindingPeak.push_back(binding.at("peak_bytes"));
        rawPeak.push_back(raw.at("peak_bytes"));
        // Later runs overwrite this value, so it is taken from the last run.
        rawBytes = binding.at("raw_bytes");
    }
    // The projected open and its bare loop next to each other. Each takes a fraction of a second,
    // where a busy machine's noise weighs most, so they run more often than the rest.
    std::vector<double> bindingCpu, rawCpu, serverShare, rawServerShare;
    // This loop runs at least 9 times, even when --repeat is smaller.
    for (int i = 0; i < std::max(args.repeat, 9); ++i) {
        const auto projected = runChild(common + " --mode projected");
        const auto projectedRaw = runChild(common + " --mode rawprojected");
        if (projected.at("rows") != projectedRaw.at("rows")) throw std::runtime_error("projected row counts differ");
        projectedSpeed.push_back(projected.at("rows") / projected.at("seconds"));
        projectedRawSpeed.push_back(projectedRaw.at("rows") / projectedRaw.at("seconds"));
        projectedRatio.push_back(projectedSpeed.back() / projectedRawSpeed.back());
        projectedPeak.push_back(projected.at("peak_bytes"));
        projectedRawBytes = projected.at("raw_bytes");
        projectedStore = projected.at("store_bytes");
        // The CPU figures are divided by wall seconds, giving the share of elapsed time spent on
        // the CPU; 0.5 cpu seconds over 1 second gives 0.5.
        bindingCpu.push_back(projected.at("cpu_seconds") / projected.at("seconds"));
        rawCpu.push_back(projectedRaw.at("cpu_seconds") / projectedRaw.at("seconds"));
        // The server shares are collected only when the projected child reported server CPU, and
        // then the rawprojected child's figure is read too.
        if (projected.contains("server_cpu_seconds")) {
            serverShare.push_back(projected.at("server_cpu_seconds") / projected.at("seconds"));
            rawServerShare.push_back(projectedRaw.at("server_cpu_seconds") / projectedRaw.at("seconds"));
        }
    }

    const double mb = 1024.0 * 1024.0;
    figure("source_open_rows_per_s", std::round(median(bindingSpeed)));
    figure("source_open_raw_rows_per_s", std::round(median(rawSpeed)));
    figure("source_open_ratio", median(bindingSpeed) / median(rawSpeed));
    figure("source_open_client_only_ratio", median(clientSpeed) / median(rawSpeed));
    figure("source_open_peak_rss_mb", median(bindingPeak) / mb);
    figure("source_open_raw_peak_rss_mb", median(rawPeak) / mb);
    figure("source_open_raw_size_mb", rawBytes / mb);
    // Median peak memory is divided by the plain data size, showing how many times the data's own
    // size the process held at its peak.
    figure("source_open_rss_over_raw", median(bindingPeak) / rawBytes);
    figure("source_open_projected_rows_per_s", std::round(median(projectedSpeed)));
    figure("source_open_projected_raw_rows_per_s", std::round(median(projectedRawSpeed)));
    figure("source_open_projected_ratio", median(projectedRatio));
    figure("source_projection_gain", median(gain));
    figure("source_open_projected_peak_rss_mb", median(projectedPeak) / mb);
    figure("source_open_projected_client_cpu_share", median(bindingCpu));
    figure("source_open_projected_raw_client_cpu_share", median(rawCpu));
    if (!serverShare.empty()) {
        figure("source_open_projected_server_cpu_share", median(serverShare));
        figure("source_open_projected_raw_server_cpu_share", median(rawServerShare));
    }
    figure("source_open_projected_raw_size_mb", projectedRawBytes / mb);
    figure("source_store_mb", projectedStore / mb);

    // The big server is run once with a projected open and no repeats, so its figures come from a
    // single run and are not medians.
    if (args.bigPort != 0) {
        const auto big = runChild("--rows " + std::to_string(args.bigRows) + " --port " + std::to_string(args.bigPort) +
                                  " --user '" + args.user + "' --password '" + args.password + "' --mode projected");
        figure("source_big_rows", big.at("rows"));
        figure("source_store_mb_big", big.at("store_bytes") / mb);
        figure("source_open_projected_peak_rss_mb_big", big.at("peak_bytes") / mb);
        figure("source_open_projected_rows_per_s_big", std::round(big.at("rows") / big.at("seconds")));
    }
}

}  // namespace
}  // namespace korvalo::bench

int main(int argc, char** argv) {
    using namespace korvalo::bench;
    try {
        const Args args = parse(argc, argv);
        // Each mode name starts one measurement, and any other value, an empty one included, runs
        // measureAll.
        if (args.mode == "binding") measureBinding(args, false);
        else if (args.mode == "projected") measureBinding(args, true);
        else if (args.mode == "rawprojected") measureRawProjected(args);
        else if (args.mode == "raw") measureRaw(args);
        else if (args.mode == "client") measureClient(args);
        else measureAll(args);
    } catch (const std::exception& e) {
        // Any exception from parsing or measuring is printed with the program's name, and the
        // process exits with status 1.
        std::cerr << "bench_source_open: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
