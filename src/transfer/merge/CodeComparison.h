#pragma once

#include "db/TUniTable.h"
#include "transfer/merge/CollationKeys.h"
#include "transfer/ServerRounding.h"
#include "transfer/TableCatalogue.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvalo {

// The run's rows held against the table's rows by code: the one comparison behind the dry run and
// merge. The run's rows are the rows the target binding holds (each joined through Stage); the
// table's rows are read at the end, only the key, the code and the columns the run writes.
//
// Rows meet by code as the server compares the code column. First the exact spellings, byte for
// byte, in table order (by primary key) against run order, so that a code the table holds twice
// meets the run's first and second rows of that code. The rows left then meet by the code
// column's collation (CollationKeys), taken of the code without the blanks and control characters
// at its ends, which do not make another product or account: where one run row and one table row
// are left on a key, they are one row whose code was spelled anew (it is changed, and its code
// written as the run spells it); where several rows of one side are left against rows of the
// other, which is which cannot be told, and those rows are Ambiguous. The server is asked only
// when rows of both sides are left.
//
// A column is compared as the server would store the run's value in it (ServerRounding.h). A
// column the run writes for some rows but leaves out of a row is compared with what the server
// writes for it: NULL, or the table's constant default; a default evaluated per row, and a column
// without one, are not compared.
class CodeComparison {
public:
    // nameColumn: read beside the code, so that a row to be removed is named as it is now; may be
    // empty.
    CodeComparison(TUniTable& target, std::string_view codeColumn, std::string_view nameColumn = {});

    // After the binding was opened empty: finds the code column, the table's primary key and how
    // each column stores values, in the run's catalogue. Throws Exception when the code column is
    // missing.
    void Prepare(const TableCatalogue& catalogue);
    // The binding's newest row, just staged, joins the run's rows.
    void Add(const TUniTable::StagedRow& row);

    struct Removed {
        std::vector<Value> key;  // by KeyColumns()
        std::string code;
        Value name;  // as read; null without a name column
    };
    struct Changed {
        std::size_t row;                     // the run's row (a row of the binding)
        std::vector<Value> key;              // of the table's row, by KeyColumns()
        std::vector<std::size_t> columns;    // table columns that differ
        std::vector<std::size_t> defaulted;  // of those, the ones the run's row leaves out: written as DEFAULT
        // The table's row as it was read, by table column: its code and the columns any run row
        // writes (null elsewhere), so that a writer can tell whether it changed since.
        std::vector<Value> seen;
    };
    // Rows whose codes the server holds equal, several of one side against one or more of the
    // other. None of them is written: the run's rows are not added, the table's rows stay.
    struct Ambiguous {
        std::vector<std::size_t> rows;        // the run's rows, in run order
        std::vector<std::string> tableCodes;  // the table's spellings, in table order
    };
    struct Result {
        std::vector<std::size_t> added;      // run rows whose code the table lacks, in run order
        std::vector<Changed> changed;        // in run order
        std::vector<std::size_t> unchanged;  // run rows, in run order
        std::vector<Removed> removed;        // table rows no run row met, in table order
        std::vector<Ambiguous> ambiguous;    // by their first run row
        std::size_t tableRows = 0;
        std::vector<std::size_t> respelled;  // run rows that met their table row by collation key
    };
    // Limits the next Compare to part of the rows (a comparison by segments): the run rows marked
    // in `settled` count as unchanged without meeting a row, and only the table rows that `where`
    // (a condition made for the client at hand) selects are read. The caller vouches that no row
    // left unread would have met a run row, nor a settled row a row read.
    void Restrict(std::vector<std::uint8_t> settled, std::function<std::string(Client&)> where);
    // Reads the table and holds each of its rows against the run's row of its code, row by row as
    // the server sends them. Call once, after the last Add.
    Result Compare();

    // The run row's code as the lists show it (UTF-8).
    std::string CodeOf(std::size_t row) const;
    // Whether a table row of this code is spelled as the run row's code, byte for byte.
    bool Matches(std::size_t row, const Value& code) const;
    // The run rows whose code is spelled so, byte for byte, in run order.
    std::vector<std::size_t> RowsSpelled(const Value& code) const;
    // The keys that rows meet by beyond their exact spelling (run rows' codes or the table's, as
    // 8-bit or wide text): equal exactly when the comparison holds the codes equal. One round trip
    // to the server for a few hundred codes.
    std::vector<std::string> CollationKeysOf(const std::vector<Value>& codes);
    // Whether a column a run row leaves out is compared with what the server writes for it
    // (a NULL or constant default): when not, writing its default may change the row.
    bool ComparesLeftOut(std::size_t column) const;
    // The name column, as an index of ColumnNames(); past the end when there is none.
    std::size_t NameColumn() const { return nameIndex_; }
    // The code column, as an index of ColumnNames().
    std::size_t CodeColumn() const { return codeIndex_; }
    const std::vector<std::string>& ColumnNames() const { return columns_; }
    // The table's primary key; empty when it has none.
    const std::vector<std::string>& KeyColumns() const { return key_; }
    // Columns any run row writes.
    const std::vector<std::uint8_t>& Written() const { return written_; }
    // How a column of ColumnNames() stores what is written to it.
    const ColumnStorage& Storage(std::size_t column) const { return storage_[column]; }

private:
    struct Chain {
        std::uint32_t head, first, last;  // first: the next row a table row meets
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    void learnMembers();
    std::vector<Value> readDefaults(const std::vector<std::size_t>& compared);

    TUniTable& target_;
    std::string codeColumn_;
    std::string nameColumn_;
    std::vector<std::string> columns_;
    std::size_t codeIndex_ = 0;
    std::size_t nameIndex_ = 0;
    std::vector<std::string> key_;
    std::vector<CatalogueColumn> described_;  // by table column, as the catalogue has it
    std::vector<ColumnStorage> storage_;
    std::vector<std::uint8_t> written_;
    std::vector<std::uint8_t> leftOut_;
    std::optional<CollationKeys> codeKeys_;
    // ENUM and SET columns, with the texts (items) the run writes to each.
    std::unordered_map<std::size_t, std::unordered_set<AnsiString>> memberItems_;
    // The run's rows by code, each code's rows chained in run order.
    std::unordered_map<std::string, Chain> byCode_;
    std::vector<std::uint32_t> next_;
    std::vector<const std::string*> codes_;
    std::vector<std::uint8_t> settled_;
    std::function<std::string(Client&)> where_;
};

// A row's code as the lists show it and as rows are matched by.
std::string CodeText(const Value& v);
// A key's values as one text, to find a row by.
std::string KeyText(std::span<const Value> key);

struct RunSummary;
// Puts the comparison's ambiguous rows into the summary, and says each in a notice for the upper
// pane; `dryRun`: what a merge would do, else what it did.
void ReportAmbiguous(const CodeComparison& comparison, const std::vector<CodeComparison::Ambiguous>& ambiguous,
                     bool dryRun, RunSummary& summary, const std::function<void(const std::string&)>& notice);

}  // namespace korvalo
