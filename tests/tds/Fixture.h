// Databases, tables and rows that the TDS test server serves.
//
// Values are held the way a test thinks of them (UTF-8 text, decimal numbers, ISO dates) and are
// turned into TDS wire form when a row is added, so that a wrong fixture fails where it is written
// and serving a large table costs no conversion work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo::tds {

// std::nullopt is SQL NULL. Text columns take UTF-8; image takes the raw bytes; numbers take their
// decimal text ("12.50", "-3"); bit takes 0/1/true/false; datetime takes "YYYY-MM-DD[ hh:mm[:ss[.fff]]]";
// uniqueidentifier takes "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

class FixtureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SqlType {
    Int, SmallInt, TinyInt, BigInt, Bit, Float, Real, Money, SmallMoney, Decimal, Numeric,
    DateTime, SmallDateTime, VarChar, Char, NVarChar, NChar, UniqueIdentifier, Text, NText, Image
};

struct ColumnType {
    static constexpr int kMax = -1;  // length of varchar(max) / nvarchar(max)

    SqlType kind = SqlType::Int;
    int length = 0;     // characters of char/varchar/nchar/nvarchar, or kMax
    int precision = 0;  // decimal/numeric
    int scale = 0;
    bool identity = false;
    bool nullable = true;

    // Accepts what CREATE TABLE accepts for these types, e.g. "int identity", "decimal(18,2)",
    // "nvarchar(max)", "char(10) not null". Throws FixtureError.
    static ColumnType parse(std::string_view text);
    std::string toString() const;
};

struct Column {
    std::string name;
    ColumnType type;

    Column(std::string columnName, ColumnType columnType);
    Column(std::string columnName, std::string_view typeText);
};

// Faults a table shows when it is read, so that a client's error paths can be tested.
struct TableFaults {
    // Close the connection after this many rows of a result have been produced (-1: never).
    long long dropAfterRows = -1;
    // Pause between two packets of a result.
    std::chrono::milliseconds packetDelay{0};
};

// Called once per cell when a generated table is read; rows are never stored.
using CellGenerator = std::function<Value(std::size_t row, std::size_t column)>;

// Deterministic values that fit each column (row numbers, short texts, dates), for `generate` in
// fixture files and for benchmarks that need big tables without writing a generator.
CellGenerator sampleGenerator(std::vector<Column> columns);

class Table {
public:
    Table(std::string name, std::vector<Column> columns);

    const std::string& name() const { return name_; }
    const std::vector<Column>& columns() const { return columns_; }
    std::size_t rowCount() const { return rowEnds_.size() + generatedRows_; }

    // Throws FixtureError when a value does not fit its column.
    Table& addRow(const Row& values);
    Table& addRows(const std::vector<Row>& rows);
    // A row that gives the named columns their values, numbers an identity column and leaves every
    // other column NULL.
    Table& addNamedRow(const std::map<std::string, Value>& values);
    // Rows produced on demand after the stored ones; replaces an earlier generator.
    Table& generateRows(std::size_t count, CellGenerator generator);
    Table& generateRows(std::size_t count) { return generateRows(count, sampleGenerator(columns_)); }
    Table& clearRows();

    TableFaults faults;

    // Wire form of one stored row: the column values as a ROW token carries them.
    std::string_view encodedRow(std::size_t row) const;
    std::size_t storedRowCount() const { return rowEnds_.size(); }
    std::size_t generatedRowCount() const { return generatedRows_; }
    const CellGenerator& generator() const { return generator_; }

private:
    std::string name_;
    std::vector<Column> columns_;
    // All stored rows back to back: one allocation instead of one per cell keeps big tables cheap.
    std::string rowData_;
    std::vector<std::size_t> rowEnds_;
    std::size_t generatedRows_ = 0;
    CellGenerator generator_;
};

class Database {
public:
    explicit Database(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    Table& addTable(std::string name, std::vector<Column> columns);
    // Case-insensitive, as SQL Server compares object names under a CI collation.
    Table* findTable(std::string_view name);
    const Table* findTable(std::string_view name) const;
    const std::vector<Table>& tables() const { return tables_; }

private:
    std::string name_;
    std::vector<Table> tables_;
};

class Fixture {
public:
    Database& addDatabase(std::string name);
    Database* findDatabase(std::string_view name);
    const Database* findDatabase(std::string_view name) const;
    const std::vector<Database>& databases() const { return databases_; }

    // The fixture text format is described in tests/tds/README.md. Errors name source:line.
    static Fixture parse(std::string_view text, std::string_view sourceName = "fixture");
    static Fixture load(const std::filesystem::path& path);

private:
    std::vector<Database> databases_;
};

// ASCII case folding only: enough for the object names fixtures use, and independent of locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b);


}  // namespace korvalo::tds
