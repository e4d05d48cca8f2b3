// What the benchmarks that write to MySQL share: their options, the servers they talk to (given by
// bench/run, or started here when not), connections as the main window makes them, a timing view,
// and the bare Connector/C loop that every binding figure is compared with.
#pragma once

#include "BenchSupport.h"

#include "dataset/FieldDef.h"
#include "db/TUniConnection.h"
#include "transfer/RecordRule.h"
#include "transfer/TargetWriter.h"
#include "transfer/TransferRun.h"
#include "transfer/TransferView.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_bind;

namespace korvalo::bench {

struct WriteArgs {
    int port = 0;  // the TDS test server; 0: one of the parent's own
    std::string user = "sa";
    std::string password = "bench";
    std::size_t rows = 20'000;
    int mysqlPort = 0;  // the private MariaDB; 0: one of the parent's own
    std::string mysqlPassword = "bench";
    std::string mysqlDatabase = "korvalo_bench";
    int repeat = 3;
    WriteMode mode = WriteMode::Rows;  // --mode rows|atomic: how the transfers write
    // The TDS test server with the smaller source on which atomic mode is compared with rows
    // mode (their durable commits make rows mode slow); 0: one of the parent's own, of
    // writeRows products.
    int speedupPort = 0;
    std::size_t writeRows = 2'000;
    std::string measure;  // one measurement in this process; empty: all of them, each in a child
    // A TDS test server of bigRows products (rows made while sent), for the large atomic run; 0: none.
    int bigPort = 0;
    std::size_t bigRows = 1'000'000;

    // The options a child needs to reach the same servers.
    std::string childArguments() const;
};

WriteArgs ParseWriteArgs(int argc, char** argv);

// What RunTransfer is given for args.mode.
RunOptions RunOptionsOf(const WriteArgs& args);

double Median(std::vector<double> values);

// The servers of a whole benchmark run: when bench/run gave none, the parent starts them and the
// children it runs reach them through the ports written back into args.
class Servers {
public:
    // products and accounts: the rows of StokKart and Kart when a TDS server must be started here.
    Servers(WriteArgs& args, std::size_t products, std::size_t accounts);
    ~Servers();

private:
    struct Own;
    std::unique_ptr<Own> own_;
};

// Both connections as the main window sets them up: the SQL Server one on dorvika2008, the MySQL
// one on the benchmark database, each with the client options of a default site.
std::unique_ptr<TUniConnection> SqlServerConnection(const WriteArgs& args);
std::unique_ptr<TUniConnection> MySqlConnection(const WriteArgs& args);

// A root session of Connector/C on the benchmark database, in the character set the MySQL client
// declares for the site's ANSI code page (latin5 for Windows-1254), as the binding's does.
class BareSession {
public:
    explicit BareSession(const WriteArgs& args);
    ~BareSession();
    BareSession(const BareSession&) = delete;
    BareSession& operator=(const BareSession&) = delete;

    void execute(const std::string& sql);
    std::int64_t count(const std::string& table);
    std::string scalar(const std::string& sql);
    st_mysql* handle() const { return mysql_; }

private:
    st_mysql* mysql_ = nullptr;
};

// The least a Connector/C program does to write a row the way the binding does: one prepared
// INSERT of every column the rows assign (bound once; NULL where a row leaves one out), then one
// prepared SELECT of the new row by its id, fetched whole, with auto-commit.
class BareRowWriter {
public:
    BareRowWriter(BareSession& session, std::string table, std::string idColumn, std::span<const FieldDef> fields,
                  const std::vector<Assignments>& rows);
    ~BareRowWriter();
    BareRowWriter(const BareRowWriter&) = delete;
    BareRowWriter& operator=(const BareRowWriter&) = delete;

    void write(const Assignments& row);

private:
    struct Slot;
    struct ResultSlot;
    st_mysql* mysql_;
    st_mysql_stmt* insert_ = nullptr;
    st_mysql_stmt* select_ = nullptr;
    std::vector<int> slotOfField_;
    std::vector<Slot> slots_;
    std::vector<st_mysql_bind> binds_;
    long long id_ = 0;
    std::vector<st_mysql_bind> idBind_;
    std::vector<ResultSlot> results_;
    std::vector<st_mysql_bind> resultBinds_;
};

// Empties the table, writes the rows through a BareRowWriter and prints `written`, `seconds`,
// `cpu_seconds` and `peak_bytes`; throws when the table does not end up with every row.
void MeasureBareWrites(const WriteArgs& args, const std::string& table, const std::string& idColumn,
                       std::span<const FieldDef> fields, const std::vector<Assignments>& rows);

// The bulk load a server does best: the rows in a tab-separated file in the session's character
// set, read by one LOAD DATA LOCAL INFILE into a fresh copy of the table (CREATE TABLE LIKE), ids
// numbered from 1 as an atomic run numbers them. Only the statement is timed. Prints `written`,
// `seconds` and `peak_bytes`; throws when the copy does not end up with every row.
void MeasureLoadData(const WriteArgs& args, const std::string& table, const std::string& idColumn,
                     std::span<const FieldDef> fields, const std::vector<Assignments>& rows);

// While it lives, the server no longer flushes its log at every commit: for a measurement of
// memory, which does not depend on the disk, of a run that row-by-row commits would make long.
class RelaxedFlush {
public:
    explicit RelaxedFlush(const WriteArgs& args);
    ~RelaxedFlush();
    RelaxedFlush(const RelaxedFlush&) = delete;
    RelaxedFlush& operator=(const RelaxedFlush&) = delete;

private:
    BareSession session_;
    std::string before_;
};

// Times spent in each part of a transfer run, told apart by when the run calls its view and its
// record rule; every view call is timed as the window's share.
struct TransferSplit {
    double start = 0;
    double sourceLoaded = -1;  // the first progress report: source read, target checked and emptied
    double view = 0;
    double locate = 0;  // DuplicateNotice: the Locate of the row's code among the rows written
    double build = 0;   // the rule's assignments
    double post = 0;    // from Build's return to the next view call: Append, the assignments, Post
    double pendingBuildEnd = -1;
    std::size_t notices = 0;
    std::size_t errors = 0;
    std::size_t progress = 0;

    void viewEntered();
};

double Now();

// A view that only counts, timing itself; subclasses add what a real window does.
class TimingView : public TransferView {
public:
    explicit TimingView(TransferSplit& split) : split_(split) {}
    void SetProgress(const std::string& text) final;
    void ClearPanes() final;
    void AddDuplicateNotice(const WideString& text) final;
    void AddErrorEntry(const std::string& text) final;
    void ProcessMessages() final;
    void ShowClosingMessage(const std::string& text) final;

protected:
    virtual void progress(const std::string&) {}
    virtual void clear() {}
    virtual void notice(const WideString&) {}
    virtual void error(const std::string&) {}
    virtual void messages() {}

private:
    struct Scope;
    TransferSplit& split_;
};

// The rule under test, with its two calls timed.
class TimingRule final : public RecordRule {
public:
    TimingRule(const RecordRule& rule, TransferSplit& split) : rule_(rule), split_(split) {}
    std::optional<WideString> DuplicateNotice(const SourceRow& row, TUniTable& target) const override;
    std::optional<Assignments> Build(const SourceRow& row) const override;
    std::vector<std::size_t> SourceFields() const override { return rule_.SourceFields(); }

private:
    const RecordRule& rule_;
    TransferSplit& split_;
};

}  // namespace korvalo::bench
