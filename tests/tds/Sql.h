// The few statements the TDS test server understands. Anything else is reported back to the client
// as an error rather than guessed at, so that a test never passes on a statement SQL Server would
// treat differently.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvalo::tds::sql {

// db.schema.object as written, without brackets; empty parts are kept (db..t).
struct ObjectName {
    std::vector<std::string> parts;
    std::string text() const;  // as SQL Server quotes it in messages: parts joined by '.'
};

struct Select {
    enum class List { Star, Columns, CountStar };
    List list = List::Star;
    std::vector<std::string> columns;
    ObjectName from;
    // WHERE between two numbers (WHERE 1=0: the columns' description without rows); true otherwise.
    bool rowsWanted = true;
};

struct Use {
    std::string database;
};

// SET options change nothing the test server models; they are acknowledged.
struct Set {};

struct Unsupported {
    std::string reason;
};

using Statement = std::variant<Select, Use, Set, Unsupported>;

// Splits a batch into statements. A batch with an Unsupported statement is refused as a whole,
// as SQL Server refuses a batch that does not compile.
std::vector<Statement> parseBatch(std::string_view sqlUtf8);

}  // namespace korvalo::tds::sql
