// Deterministic sample data for the point-of-sale database that Korvalo reads: both editions, with
// the content that makes transfers interesting (Turkish text, duplicate and blank codes, units in
// every spelling, prices with kuruş, amounts with halves, NULLs).
//
//   korvalo::sample::SampleOptions options{.seed = 7, .products = 100'000};
//   korvalo::tds::Fixture fixture = korvalo::sample::SampleFixture(options);   // rows made while sent
//   korvalo::tds::TdsTestServer server(std::move(fixture), "sa", "pw");
//
// Every value is a pure function of (seed, table, row, column), so a test can ask for the value it
// expects to read without keeping the rows, and two runs with the same seed agree byte for byte.
#pragma once

#include "dataset/FieldDef.h"
#include "tds/Fixture.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo::sample {

inline constexpr std::string_view kDatabase2008 = "dorvika2008";
inline constexpr std::string_view kDatabaseWeb = "dorvikaweb";

struct SampleOptions {
    std::uint64_t seed = 1;
    std::size_t products = 5000;  // rows of each product table ("StokKart" and "STOK_KART")
    std::size_t accounts = 1000;  // rows of "Kart"
};

// The source tables the generator fills.
enum class SampleTable {
    StokKart,     // 2008 edition, database "dorvika2008", table "StokKart" (binding SKart)
    Kart,         // 2008 edition, database "dorvika2008", table "Kart" (binding Kart)
    StokKartWeb,  // web edition, database "dorvikaweb", table "STOK_KART" (binding StokKart)
};

inline constexpr SampleTable kSampleTables[] = {SampleTable::StokKart, SampleTable::Kart, SampleTable::StokKartWeb};

std::string_view SampleDatabaseName(SampleTable table);
std::string_view SampleTableName(SampleTable table);
std::size_t SampleRowCount(SampleTable table, const SampleOptions& options);

// Every declared column of the table's binding, in declaration order, with the SQL Server type a
// real database of that edition uses (8-bit text as varchar of the declared width, wide text as
// nvarchar, the key as int identity, some amounts as money, memos as text).
std::vector<tds::Column> SampleColumns(SampleTable table);

// The SQL Server type a shop's table gives the column of a declared field.
std::string DefaultSqlServerType(const FieldDef& field);

// One cell in fixture terms (UTF-8 text, decimal numbers, ISO dates); std::nullopt is NULL.
// Throws std::out_of_range for a column the table does not have.
tds::Value SampleValue(SampleTable table, const SampleOptions& options, std::size_t row, std::string_view column);

// Every cell of the table by (row, column index), for tds::Table::generateRows. Thread-safe.
tds::CellGenerator SampleCells(SampleTable table, const SampleOptions& options);

enum class RowStorage {
    Generated,  // made while the server sends them: no memory per row, for big tables
    Stored,     // added with addRow: the table holds its wire form
};

// Adds the table, named as its edition names it, to the database.
tds::Table& AddSampleTable(tds::Database& database, SampleTable table, const SampleOptions& options,
                           RowStorage storage = RowStorage::Generated);

// Both editions: "dorvika2008" with "StokKart" and "Kart", "dorvikaweb" with "STOK_KART".
tds::Fixture SampleFixture(const SampleOptions& options, RowStorage storage = RowStorage::Generated);

// The same data as SampleFixture, in the TDS test server's fixture text format.
void WriteSampleFixture(std::ostream& out, const SampleOptions& options);

}  // namespace korvalo::sample
