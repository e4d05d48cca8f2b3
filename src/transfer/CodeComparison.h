#pragma once

#include "db/TUniTable.h"
#include "transfer/ServerRounding.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalo {

// The run's rows held against the table's rows by code: the one comparison behind the dry run and
// merge. The run's rows are the rows the target binding holds (each joined through Stage); the
// table's rows are read at the end, only the key, the code and the columns the run writes.
//
// Rows of one code are matched in table order (by primary key), so that a code the table holds
// twice meets the run's first and second rows of that code. A column is compared as the server
// would store the run's value in it (ServerRounding.h). A column the run writes for some rows but
// leaves out of a row is compared with NULL where NULL is the column's default, and not at all
// otherwise.
class CodeComparison {
public:
    CodeComparison(TUniTable& target, std::string_view codeColumn);

    // After the binding was opened empty: finds the code column, the table's primary key and how
    // each column stores values. Throws Exception when the code column is missing.
    void Prepare();
    // The binding's newest row, just staged, joins the run's rows.
    void Add(const TUniTable::StagedRow& row);

    struct Removed {
        std::vector<Value> key;  // by KeyColumns()
        std::string code;
    };
    struct Changed {
        std::size_t row;                   // the run's row (a row of the binding)
        std::vector<Value> key;            // of the table's row, by KeyColumns()
        std::vector<std::size_t> columns;  // table columns that differ
        // The table's row as it was read, by table column: its code and the columns any run row
        // writes (null elsewhere), so that a writer can tell whether it changed since.
        std::vector<Value> seen;
    };
    struct Result {
        std::vector<std::size_t> added;      // run rows whose code the table lacks, in run order
        std::vector<Changed> changed;        // in run order
        std::vector<std::size_t> unchanged;  // run rows, in run order
        std::vector<Removed> removed;        // table rows no run row met, in table order
        std::size_t tableRows = 0;
    };
    // Reads the table and holds each of its rows against the run's row of its code, row by row as
    // the server sends them. Call once, after the last Add.
    Result Compare();

    // The run row's code as the lists show it (UTF-8).
    std::string CodeOf(std::size_t row) const;
    // Whether a table row of this code meets the run row, as Compare matches them.
    bool Matches(std::size_t row, const Value& code) const;
    // The code column, as an index of ColumnNames().
    std::size_t CodeColumn() const { return codeIndex_; }
    const std::vector<std::string>& ColumnNames() const { return columns_; }
    // The table's primary key; empty when it has none.
    const std::vector<std::string>& KeyColumns() const { return key_; }
    // Columns any run row writes.
    const std::vector<std::uint8_t>& Written() const { return written_; }

private:
    struct Chain {
        std::uint32_t first, last;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    TUniTable& target_;
    std::string codeColumn_;
    std::vector<std::string> columns_;
    std::size_t codeIndex_ = 0;
    std::vector<std::string> key_;
    std::vector<ColumnStorage> storage_;
    std::vector<std::uint8_t> nullDefault_;
    std::vector<std::uint8_t> written_;
    // The run's rows by code, each code's rows chained in run order.
    std::unordered_map<std::string, Chain> byCode_;
    std::vector<std::uint32_t> next_;
    std::vector<const std::string*> codes_;
};

// A row's code as the lists show it and as rows are matched by.
std::string CodeText(const Value& v);

}  // namespace korvalo
