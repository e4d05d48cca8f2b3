/*
 * Support code for the write benchmarks. It reads options and writes them back out for child
 * processes, and starts a private TDS server and MariaDB when no port is given. It opens binding
 * connections and raw client sessions, and writes rows either one by one with prepared statements
 * or all at once with LOAD DATA as a baseline. It also times the phases of a transfer. Servers
 * writes the ports it starts into the WriteArgs, and childArguments passes them on. BareSession
 * sits under BareRowWriter, MeasureBareWrites, MeasureLoadData and RelaxedFlush. TimingView and
 * TimingRule share one TransferSplit: a successful Build marks its end, and the next view call
 * charges the time since then to post.
 */
#include "TargetSupport.h"

#include "support/MariaDbServer.h"
#include "tds/TdsTestServer.h"
#include "tools/SampleData.h"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <variant>

#include <unistd.h>

namespace korvalo::bench {

namespace {

// Wraps the text in single quotes so a command line reads it back as one word, e.g. it's becomes
// 'it'\''s': close the quote, add an escaped quote, reopen.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Adds the statement's own error text to the step name.
[[noreturn]] void failStmt(st_mysql_stmt* stmt, const char* what) {
    throw std::runtime_error(std::string(what) + ": " + mysql_stmt_error(stmt));
}

// Column types whose values fit the long long result buffer; YEAR is included.
bool isInteger(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

}  // namespace

// Carries only the connection settings, row count and mode; --repeat and --measure are left out,
// and the caller appends its own --measure.
std::string WriteArgs::childArguments() const {
    return "--port " + std::to_string(port) + " --user " + quoted(user) + " --password " + quoted(password) +
           " --rows " + std::to_string(rows) + " --mysql-port " + std::to_string(mysqlPort) + " --mysql-password " +
           quoted(mysqlPassword) + " --mysql-database " + quoted(mysqlDatabase) + " --mode " +
           std::string(ModeName(mode));
}

// Options come as key and value pairs, so a key at the end with no value throws. atoi gives 0 for
// text that is not a number, and a port of 0 later means that a private server is started.
WriteArgs ParseWriteArgs(int argc, char** argv) {
    WriteArgs a;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view key = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(std::string(key) + " needs a value");
        const char* value = argv[i + 1];
        if (key == "--port") a.port = std::atoi(value);
        else if (key == "--user") a.user = value;
        else if (key == "--password") a.password = value;
        else if (key == "--rows") a.rows = static_cast<std::size_t>(std::atoll(value));
        else if (key == "--mysql-port") a.mysqlPort = std::atoi(value);
        else if (key == "--mysql-password") a.mysqlPassword = value;
        else if (key == "--mysql-database") a.mysqlDatabase = value;
        else if (key == "--repeat") a.repeat = std::max(1, std::atoi(value));
        else if (key == "--mode") {
            // An unknown mode name throws instead of keeping the default.
            const auto mode = ParseWriteMode(value);
            if (!mode) throw std::runtime_error("--mode is rows or atomic, not " + std::string(value));
            a.mode = *mode;
        } else if (key == "--speedup-port") a.speedupPort = std::atoi(value);
        else if (key == "--write-rows") a.writeRows = static_cast<std::size_t>(std::atoll(value));
        else if (key == "--measure") a.measure = value;
        else if (key == "--big-port") a.bigPort = std::atoi(value);
        else if (key == "--big-rows") a.bigRows = static_cast<std::size_t>(std::atoll(value));
        else throw std::runtime_error("unknown option " + std::string(key));
    }
    return a;
}

// Only the mode and, if the variable is set, a history path are taken over.
RunOptions RunOptionsOf(const WriteArgs& args) {
    RunOptions options;
    options.mode = args.mode;
    // A history, and with it the comparison state that a merge keeps beside it, shared by the
    // processes of one benchmark: a merge then compares as a scheduled one does.
    if (const char* history = std::getenv("KORVALO_BENCH_HISTORY")) options.historyPath = history;
    return options;
}

// Takes the vector by value, so sorting leaves the caller's order alone. An even count gives the
// upper middle value, e.g. {1,2,3,4} gives index 2, which is 3. An empty vector gives 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Steady clock seconds from an unspecified epoch, so only differences between two calls mean
// anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------

struct Servers::Own {
    // Held here so the started servers live exactly as long as the Servers object.
    std::unique_ptr<tds::TdsTestServer> tds;
    std::unique_ptr<test::MariaDbServer> mariadb;
};

// A port of 0 means this object starts its own server and writes the chosen port back into args.
// That is why args is not const: childArguments then hands the port to every child.
Servers::Servers(WriteArgs& args, std::size_t products, std::size_t accounts) : own_(std::make_unique<Own>()) {
    if (args.port == 0) {
        // A fixed seed gives each run the same sample rows.
        const sample::SampleOptions options{.seed = 1, .products = products, .accounts = accounts};
        tds::Fixture fixture;
        tds::Database& database = fixture.addDatabase(std::string(sample::kDatabase2008));
        sample::AddSampleTable(database, sample::SampleTable::StokKart, options);
        sample::AddSampleTable(database, sample::SampleTable::Kart, options);
        own_->tds = std::make_unique<tds::TdsTestServer>(std::move(fixture), args.user, args.password);
        own_->tds->start();
        args.port = own_->tds->port();
    }
    if (args.mysqlPort == 0) {
        own_->mariadb = std::make_unique<test::MariaDbServer>();
        test::MariaDbOptions options;
        options.rootPassword = args.mysqlPassword;
        options.durable = true;
        own_->mariadb->start(options);
        // The database is created before the script runs, since the script is run inside it.
        own_->mariadb->execute("CREATE DATABASE `" + args.mysqlDatabase + "` CHARACTER SET utf8mb4");
        own_->mariadb->executeScript(test::referenceTargetsSql(), args.mysqlDatabase);
        args.mysqlPort = own_->mariadb->port();
    }
}

// Defaulted here, where Own is a complete type, as unique_ptr needs to destroy it.
Servers::~Servers() = default;

// Only configures the connection; the caller calls Connect.
std::unique_ptr<TUniConnection> SqlServerConnection(const WriteArgs& args) {
    ClientOptions options;
    options.loginTimeoutSeconds = 10;
    auto connection = std::make_unique<TUniConnection>("SQL Server", options);
    connection->SetServer("127.0.0.1");
    connection->SetPort(args.port);
    connection->SetUsername(args.user);
    connection->SetPassword(args.password);
    connection->SetDatabase(std::string(sample::kDatabase2008));
    return connection;
}

std::unique_ptr<TUniConnection> MySqlConnection(const WriteArgs& args) {
    ClientOptions options;
    options.loginTimeoutSeconds = 10;
    auto connection = std::make_unique<TUniConnection>("MySQL", options);
    connection->SetServer("127.0.0.1");
    connection->SetPort(args.mysqlPort);
    connection->SetUsername("root");
    connection->SetPassword(args.mysqlPassword);
    connection->SetDatabase(args.mysqlDatabase);
    return connection;
}

// ---------------------------------------------------------------------------------------------

BareSession::BareSession(const WriteArgs& args) : mysql_(mysql_init(nullptr)) {
    // mysql_init returns null only when it cannot allocate the handle.
    if (!mysql_) throw std::runtime_error("mysql_init failed");
    const unsigned timeout = 10;
    mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // Text is bound as raw 8-bit bytes, so the connection's charset tells the server how to read
    // those bytes; MeasureLoadData names the same charset for its file.
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "latin5");
    // LOAD DATA LOCAL INFILE is refused unless the client allows it too.
    const my_bool localInfile = 1;
    mysql_options(mysql_, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    // On failure the handle is closed here, because a constructor that throws never reaches the
    // destructor.
    if (!mysql_real_connect(mysql_, "127.0.0.1", "root", args.mysqlPassword.c_str(), args.mysqlDatabase.c_str(),
                            static_cast<unsigned>(args.mysqlPort), nullptr, 0)) {
        const std::string message = mysql_error(mysql_);
        mysql_close(mysql_);
        throw std::runtime_error("bare connect: " + message);
    }
}

BareSession::~BareSession() { mysql_close(mysql_); }

void BareSession::execute(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
        throw std::runtime_error("bare statement: " + std::string(mysql_error(mysql_)));
    }
    // Drains any result set so the next query on this handle is not out of sync; statements
    // without a result give null.
    if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
}

// Returns -1 when no row comes back, which never equals a row count, so the callers' checks throw.
std::int64_t BareSession::count(const std::string& table) {
    const std::string sql = "SELECT COUNT(*) FROM `" + table + "`";
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
        throw std::runtime_error("bare count: " + std::string(mysql_error(mysql_)));
    }
    MYSQL_RES* result = mysql_store_result(mysql_);
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    const std::int64_t n = row && row[0] ? std::atoll(row[0]) : -1;
    if (result) mysql_free_result(result);
    return n;
}

// Gives the first column of the first row, or an empty string for no row or NULL.
std::string BareSession::scalar(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
        throw std::runtime_error("bare query: " + std::string(mysql_error(mysql_)));
    }
    MYSQL_RES* result = mysql_store_result(mysql_);
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    std::string value = row && row[0] ? row[0] : "";
    if (result) mysql_free_result(result);
    return value;
}

// ---------------------------------------------------------------------------------------------

struct BareRowWriter::Slot {
    // One INSERT parameter: as picks which buffer the bind points at, and isNull starts at 1 so an
    // unassigned column goes in as NULL.
    enum class As { Integer, Real, Text } as = As::Text;
    long long integer = 0;
    double real = 0;
    std::vector<char> text;
    unsigned long length = 0;
    my_bool isNull = 1;
};

// One column of the SELECT result; truncated is set by the client when a value did not fit text.
struct BareRowWriter::ResultSlot {
    long long integer = 0;
    double real = 0;
    std::vector<char> text;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool truncated = 0;
};

// Sizes and types come from all the rows up front, so write should be given only rows from this
// same vector.
BareRowWriter::BareRowWriter(BareSession& session, std::string table, std::string idColumn,
                             std::span<const FieldDef> fields, const std::vector<Assignments>& rows)
    : mysql_(session.handle()) {
    // Every column some row assigns, typed by its values, with room for the longest text.
    slotOfField_.assign(fields.size(), -1);
    // The longest text seen per field decides the size of that field's buffer.
    std::vector<std::size_t> textLength(fields.size(), 0);
    std::vector<int> kind(fields.size(), -1);
    for (const Assignments& row : rows) {
        for (const Assignment& a : row) {
            // Marks the field as assigned; the type itself is taken from the sample below.
            if (kind[a.field] < 0) kind[a.field] = static_cast<int>(a.value.index());
            if (const auto* s = std::get_if<AnsiString>(&a.value)) textLength[a.field] = std::max(textLength[a.field], s->size());
        }
    }
    std::string columns, marks;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (kind[f] < 0) continue;
        slotOfField_[f] = static_cast<int>(slots_.size());
        Slot& s = slots_.emplace_back();
        // The first value in row order for this field, so a column's type follows the first row
        // that assigns it.
        const Value sample = [&] {
            for (const Assignments& row : rows) {
                for (const Assignment& a : row) {
                    if (a.field == f) return a.value;
                }
            }
            return Value{};
        }();
        if (std::holds_alternative<std::int64_t>(sample) || std::holds_alternative<bool>(sample)) s.as = Slot::As::Integer;
        else if (std::holds_alternative<double>(sample)) s.as = Slot::As::Real;
        else s.text.assign(textLength[f] + 1, '\0');
        columns += (columns.empty() ? "`" : ", `") + std::string(fields[f].columnName) + "`";
        marks += marks.empty() ? "?" : ", ?";
    }
    // The binds hold addresses into slots_, so slots_ must not grow after this point.
    binds_.assign(slots_.size(), MYSQL_BIND{});
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        MYSQL_BIND& b = binds_[i];
        b.is_null = &s.isNull;
        switch (s.as) {
            case Slot::As::Integer: b.buffer_type = MYSQL_TYPE_LONGLONG; b.buffer = &s.integer; break;
            case Slot::As::Real: b.buffer_type = MYSQL_TYPE_DOUBLE; b.buffer = &s.real; break;
            case Slot::As::Text:
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = s.text.data();
                b.buffer_length = s.text.size();
                b.length = &s.length;
                break;
        }
    }

    // Columns appear in field order, matching the order of the slots and binds.
    const std::string insert = "INSERT INTO `" + table + "` (" + columns + ") VALUES (" + marks + ")";
    insert_ = mysql_stmt_init(mysql_);
    if (!insert_ || mysql_stmt_prepare(insert_, insert.data(), insert.size()) != 0) failStmt(insert_, "prepare insert");
    if (mysql_stmt_bind_param(insert_, binds_.data()) != 0) failStmt(insert_, "bind insert");

    // Reads the new row back by its id after each insert.
    const std::string select = "SELECT * FROM `" + table + "` WHERE `" + idColumn + "` = ?";
    select_ = mysql_stmt_init(mysql_);
    if (!select_ || mysql_stmt_prepare(select_, select.data(), select.size()) != 0) failStmt(select_, "prepare select");
    idBind_.assign(1, MYSQL_BIND{});
    idBind_[0].buffer_type = MYSQL_TYPE_LONGLONG;
    idBind_[0].buffer = &id_;
    if (mysql_stmt_bind_param(select_, idBind_.data()) != 0) failStmt(select_, "bind select");

    // The result's metadata sizes each result buffer before fetching.
    MYSQL_RES* meta = mysql_stmt_result_metadata(select_);
    if (!meta) failStmt(select_, "select metadata");
    const unsigned count = mysql_num_fields(meta);
    const MYSQL_FIELD* resultFields = mysql_fetch_fields(meta);
    results_.resize(count);
    resultBinds_.assign(count, MYSQL_BIND{});
    for (unsigned i = 0; i < count; ++i) {
        const MYSQL_FIELD& f = resultFields[i];
        ResultSlot& s = results_[i];
        MYSQL_BIND& b = resultBinds_[i];
        b.is_null = &s.isNull;
        b.error = &s.truncated;
        b.length = &s.length;
        if (isInteger(f.type)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.integer;
        } else if (f.type == MYSQL_TYPE_DOUBLE || f.type == MYSQL_TYPE_FLOAT) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.real;
        } else {
            // A text buffer is the column's reported length plus one, capped at 4096 bytes, e.g. a
            // length of 50 gives 51. A longer value is cut and flagged rather than failing.
            s.text.assign(f.length > 0 && f.length < 4096 ? f.length + 1 : 4096, '\0');
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = s.text.data();
            b.buffer_length = s.text.size();
        }
    }
    mysql_free_result(meta);
    // Bound once; each fetch fills the same buffers again.
    if (mysql_stmt_bind_result(select_, resultBinds_.data()) != 0) failStmt(select_, "bind result");
}

// Either statement may be null if construction threw before it was made.
BareRowWriter::~BareRowWriter() {
    if (insert_) mysql_stmt_close(insert_);
    if (select_) mysql_stmt_close(select_);
}

void BareRowWriter::write(const Assignments& row) {
    // Every slot is reset first, so a column this row leaves out goes in as NULL and not with the
    // last row's value.
    for (Slot& s : slots_) s.isNull = 1;
    for (const Assignment& a : row) {
        Slot& s = slots_[static_cast<std::size_t>(slotOfField_[a.field])];
        s.isNull = 0;
        if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
            // An integer that lands in a column first seen as a double is converted.
            if (s.as == Slot::As::Real) s.real = static_cast<double>(*i);
            else s.integer = *i;
        } else if (const auto* d = std::get_if<double>(&a.value)) {
            s.real = *d;
        } else if (const auto* t = std::get_if<AnsiString>(&a.value)) {
            // Fits because the buffer was sized from the longest text in these rows.
            std::memcpy(s.text.data(), t->data(), t->size());
            s.length = t->size();
        } else {
            s.isNull = 1;
        }
    }
    // With auto-commit each execute is its own commit, so each row pays one log flush.
    if (mysql_stmt_execute(insert_) != 0) failStmt(insert_, "insert");
    // Exactly one row per execute; anything else stops the run.
    if (mysql_stmt_affected_rows(insert_) != 1) throw std::runtime_error("insert wrote no row");
    // The insert id is what the bound parameter of select_ reads on the next execute.
    id_ = static_cast<long long>(mysql_stmt_insert_id(insert_));

    if (mysql_stmt_execute(select_) != 0) failStmt(select_, "select");
    int fetched = 0;
    // Only 1 is an error; a truncated value still counts as a fetched row.
    for (int rc; (rc = mysql_stmt_fetch(select_)) != MYSQL_NO_DATA;) {
        if (rc == 1) failStmt(select_, "fetch");
        ++fetched;
    }
    // Frees the result so the next execute of this statement can start.
    mysql_stmt_free_result(select_);
    // The id must match exactly one row.
    if (fetched != 1) throw std::runtime_error("the new row was not read back");
}

// ---------------------------------------------------------------------------------------------

void TransferSplit::viewEntered() {
    // Time from the end of a successful Build to the next view call counts as posting; the marker
    // goes back to -1 so that time is charged only once.
    if (pendingBuildEnd >= 0) {
        post += Now() - pendingBuildEnd;
        pendingBuildEnd = -1;
    }
}

// The gap up to here goes to post first, then the view's own time is added on exit.
struct TimingView::Scope {
    explicit Scope(TransferSplit& s) : split(s) {
        split.viewEntered();
        entered = Now();
    }
    ~Scope() { split.view += Now() - entered; }
    TransferSplit& split;
    double entered;
};

void TimingView::SetProgress(const std::string& text) {
    // The first progress call marks the moment the source was loaded.
    if (split_.sourceLoaded < 0) split_.sourceLoaded = Now();
    Scope scope(split_);
    ++split_.progress;
    progress(text);
}

void TimingView::ClearPanes() {
    Scope scope(split_);
    clear();
}

void TimingView::AddDuplicateNotice(const WideString& text) {
    Scope scope(split_);
    ++split_.notices;
    notice(text);
}

void TimingView::AddErrorEntry(const std::string& text) {
    Scope scope(split_);
    ++split_.errors;
    error(text);
}

void TimingView::ProcessMessages() {
    Scope scope(split_);
    messages();
}

// Does no view work, but still closes any pending post interval.
void TimingView::ShowClosingMessage(const std::string&) { Scope scope(split_); }

// Time spent looking up a duplicate counts as locate.
std::optional<WideString> TimingRule::DuplicateNotice(const SourceRow& row, TUniTable& target) const {
    const double entered = Now();
    auto notice = rule_.DuplicateNotice(row, target);
    split_.locate += Now() - entered;
    return notice;
}

// Only a row that builds sets the marker, so a rejected row leaves no post interval.
std::optional<Assignments> TimingRule::Build(const SourceRow& row) const {
    const double entered = Now();
    auto assignments = rule_.Build(row);
    const double left = Now();
    split_.build += left - entered;
    if (assignments) split_.pendingBuildEnd = left;
    return assignments;
}

// The table is emptied before timing starts; preparing the statements happens inside the timed
// part, as the binding's open does.
void MeasureBareWrites(const WriteArgs& args, const std::string& table, const std::string& idColumn,
                       std::span<const FieldDef> fields, const std::vector<Assignments>& rows) {
    BareSession session(args);
    session.execute("TRUNCATE TABLE " + table);
    const double cpu = cpuSeconds();
    const Stopwatch watch;
    BareRowWriter writer(session, table, idColumn, fields, rows);
    for (const Assignments& row : rows) writer.write(row);
    const double seconds = watch.seconds();
    const double cpuUsed = cpuSeconds() - cpu;
    // Counting afterwards checks that every row really went in.
    if (session.count(table) != static_cast<std::int64_t>(rows.size())) {
        throw std::runtime_error("the bare loop did not write every row");
    }
    figure("written", static_cast<double>(rows.size()));
    figure("seconds", seconds);
    figure("cpu_seconds", cpuUsed);
    figure("peak_bytes", peakRssBytes());
}

namespace {

// One value as LOAD DATA reads it with its default field and line terminators: \N for NULL,
// backslash escapes for the terminators and the escape itself, doubles in the shortest form that
// reads back to the same value.
void appendField(std::string& out, const Value& value) {
    // 32 bytes hold any int64 and any shortest double form.
    char number[32];
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        out.append(number, std::to_chars(number, number + sizeof number, *i).ptr);
    } else if (const auto* d = std::get_if<double>(&value)) {
        out.append(number, std::to_chars(number, number + sizeof number, *d).ptr);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        // A bool is written as 1 or 0.
        out += *b ? '1' : '0';
    } else if (const auto* t = std::get_if<AnsiString>(&value)) {
        for (const char c : *t) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\0': out += "\\0"; break;
                default: out += c;
            }
        }
    } else {
        // Rules give 8-bit text only; anything else would need the session's conversion.
        if (!IsNull(value)) throw std::runtime_error("LOAD DATA file: a value of an unexpected kind");
        // A null value is written as LOAD DATA's NULL marker.
        out += "\\N";
    }
}

}  // namespace

// Writes the rows to a tab-separated file and loads them into a copy of the table; only the LOAD
// DATA statement is timed.
void MeasureLoadData(const WriteArgs& args, const std::string& table, const std::string& idColumn,
                     std::span<const FieldDef> fields, const std::vector<Assignments>& rows) {
    // Every column some row assigns, in declared order; NULL where a row leaves one out, as the
    // bare loop binds it.
    std::vector<int> slotOfField(fields.size(), -1);
    for (const Assignments& row : rows) {
        // Any row assigning a field marks it; slots are numbered below.
        for (const Assignment& a : row) slotOfField[a.field] = 0;
    }
    // The id column comes first and gets explicit values 1 to n, one per line in row order.
    std::string columns = "`" + idColumn + "`";
    int slots = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (slotOfField[f] < 0) continue;
        slotOfField[f] = slots++;
        columns += ", `" + std::string(fields[f].columnName) + "`";
    }

    // The process id in the name keeps runs that overlap from sharing a file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("korvalo-bench-load-" + std::to_string(::getpid()) + ".tsv");
    // The file is removed on every way out of this function, including throws.
    struct Remove {
        std::filesystem::path path;
        ~Remove() { std::filesystem::remove(path); }
    } remove{file};
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) throw std::runtime_error("cannot write " + file.string());
        std::string line;
        std::vector<const Value*> values(static_cast<std::size_t>(slots));
        long long id = 0;
        for (const Assignments& row : rows) {
            // Cleared per row so a column this row leaves out is written as NULL.
            std::fill(values.begin(), values.end(), nullptr);
            for (const Assignment& a : row) values[static_cast<std::size_t>(slotOfField[a.field])] = &a.value;
            line = std::to_string(++id);
            for (const Value* v : values) {
                line += '\t';
                if (v) appendField(line, *v);
                else line += "\\N";
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), out);
        }
        // Buffered write errors can show up only at close, so its result is checked.
        if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + file.string());
    }

    BareSession session(args);
    // The server must allow local files as well as the client; the setting is global and stays set
    // after this run.
    if (session.scalar("SELECT @@GLOBAL.local_infile") != "1") session.execute("SET GLOBAL local_infile = 1");
    const std::string copy = "korvalo_bench_load_" + table;
    session.execute("DROP TABLE IF EXISTS `" + copy + "`");
    // The copy has the same structure, so the measured table itself is left untouched.
    session.execute("CREATE TABLE `" + copy + "` LIKE `" + table + "`");
    const std::string load = "LOAD DATA LOCAL INFILE '" + file.string() + "' INTO TABLE `" + copy +
                             "` CHARACTER SET latin5 (" + columns + ")";
    const Stopwatch watch;
    session.execute(load);
    const double seconds = watch.seconds();
    // A value the column could not take exactly is a warning, not an error, in LOAD DATA.
    const unsigned warnings = mysql_warning_count(session.handle());
    const std::int64_t loaded = session.count(copy);
    // Dropped before the check, so the copy does not remain after a failed load.
    session.execute("DROP TABLE `" + copy + "`");
    if (loaded != static_cast<std::int64_t>(rows.size())) {
        throw std::runtime_error("LOAD DATA loaded " + std::to_string(loaded) + " of " + std::to_string(rows.size()) +
                                 " rows");
    }
    figure("written", static_cast<double>(rows.size()));
    figure("seconds", seconds);
    figure("warnings", warnings);
    figure("peak_bytes", peakRssBytes());
}

RelaxedFlush::RelaxedFlush(const WriteArgs& args) : session_(args) {
    // The old value is kept so the destructor can put it back.
    before_ = session_.scalar("SELECT @@GLOBAL.innodb_flush_log_at_trx_commit");
    // With 0, InnoDB writes and flushes its log about once a second instead of at each commit, so
    // commits stop waiting on the disk.
    session_.execute("SET GLOBAL innodb_flush_log_at_trx_commit = 0");
}

RelaxedFlush::~RelaxedFlush() {
    // Errors are swallowed because a destructor must not throw.
    try {
        session_.execute("SET GLOBAL innodb_flush_log_at_trx_commit = " + before_);
    } catch (...) {
    }
}

}  // namespace korvalo::bench
