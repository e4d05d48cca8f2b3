/*
 * Builds in-memory fixtures of databases, tables and rows for the TDS code, either from C++ calls
 * or from a line-based text format, and validates them as they are built. ColumnType::parse reads
 * a SQL Server style column type with its options; Table encodes each added row at once with
 * wire::putValue into one byte buffer and records where each row ends; Database and Fixture find
 * their children by name without regard to ASCII case. The text format is read by Parser one line
 * at a time: a table's columns and rows collect in a PendingTable and only reach the Database when
 * the next database or table line, or the end of the text, arrives, and every error is prefixed
 * with the source name and the line at fault.
 */
#include "tds/Fixture.h"
#include "tds/TextCodec.h"

#include "tds/Wire.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace korvalo::tds {
namespace {

// Lowers ASCII letters only, so the result does not depend on the C locale; under a Turkish locale
// the library's own lowering would treat 'I' differently.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Returns an empty view when s is empty or all blanks, since find_first_not_of then gives npos.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The word must be followed by the end, a blank, a tab or '(', so "identity(1,1)" matches
// "identity" while "nullx" does not match "null".
bool startsWithWord(std::string_view s, std::string_view word) {
    return s.size() >= word.size() && equalsIgnoreCase(s.substr(0, word.size()), word) &&
           (s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == '\t' || s[word.size()] == '(');
}

struct TypeName {
    std::string_view name;
    SqlType kind;
};

// toString prints a kind with the first name listed for it, so order matters: Int prints as "int"
// and Decimal as "decimal", never "integer" or "dec".
constexpr TypeName kTypeNames[] = {
    {"int", SqlType::Int},
    {"integer", SqlType::Int},
    {"smallint", SqlType::SmallInt},
    {"tinyint", SqlType::TinyInt},
    {"bigint", SqlType::BigInt},
    {"bit", SqlType::Bit},
    {"float", SqlType::Float},
    {"real", SqlType::Real},
    {"money", SqlType::Money},
    {"smallmoney", SqlType::SmallMoney},
    {"decimal", SqlType::Decimal},
    {"dec", SqlType::Decimal},
    {"numeric", SqlType::Numeric},
    {"datetime", SqlType::DateTime},
    {"smalldatetime", SqlType::SmallDateTime},
    {"varchar", SqlType::VarChar},
    {"char", SqlType::Char},
    {"nvarchar", SqlType::NVarChar},
    {"nchar", SqlType::NChar},
    {"uniqueidentifier", SqlType::UniqueIdentifier},
    {"text", SqlType::Text},
    {"ntext", SqlType::NText},
    {"image", SqlType::Image},
};

// The whole trimmed text must be a decimal int; "", " 12x" and "1.5" all throw, and whole is used
// only in the message.
int parseNumber(std::string_view s, std::string_view whole) {
    s = trim(s);
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty())
        throw FixtureError("bad number \"" + std::string(s) + "\" in type \"" + std::string(whole) + "\"");
    return v;
}

bool isIntegerKind(SqlType k) {
    return k == SqlType::Int || k == SqlType::SmallInt || k == SqlType::TinyInt || k == SqlType::BigInt;
}

}  // namespace

// Equal only when the lengths match and every character matches after ASCII lowering.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// ---- ColumnType -----------------------------------------------------------------------------------

ColumnType ColumnType::parse(std::string_view whole) {
    // The type name is the run of leading ASCII letters, so "varchar(10)" splits before '(' and
    // "int not null" before the blank; lookup is by the lowered name.
    std::string_view s = trim(whole);
    ColumnType t;
    // Type name.
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z'))) ++n;
    const std::string name = lowered(s.substr(0, n));
    const auto found = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                    [&](const TypeName& tn) { return tn.name == name; });
    if (found == std::end(kTypeNames)) throw FixtureError("unknown column type \"" + std::string(whole) + "\"");
    t.kind = found->kind;
    s = trim(s.substr(n));

    // Arguments in parentheses.
    std::vector<std::string_view> args;
    if (!s.empty() && s.front() == '(') {
        // The arguments end at the first ')'; text after it is left for the column options.
        const auto close = s.find(')');
        if (close == std::string_view::npos) throw FixtureError("missing ')' in type \"" + std::string(whole) + "\"");
        std::string_view inner = s.substr(1, close - 1);
        // Splits on commas: "(10,2)" gives "10" and "2", while "()" gives one empty argument that
        // parseNumber rejects.
        for (std::size_t comma; (comma = inner.find(',')) != std::string_view::npos; inner.remove_prefix(comma + 1))
            args.push_back(inner.substr(0, comma));
        args.push_back(inner);
        s = trim(s.substr(close + 1));
    }
    const auto argCount = [&](std::size_t min, std::size_t max) {
        if (args.size() < min || args.size() > max)
            throw FixtureError("wrong number of arguments in type \"" + std::string(whole) + "\"");
    };
    switch (t.kind) {
    case SqlType::VarChar:
    case SqlType::Char:
    case SqlType::NVarChar:
    case SqlType::NChar: {
        argCount(0, 1);
        const bool wide = t.kind == SqlType::NVarChar || t.kind == SqlType::NChar;
        const bool variable = t.kind == SqlType::VarChar || t.kind == SqlType::NVarChar;
        if (args.empty()) t.length = 1;  // what CREATE TABLE assumes
        else if (variable && equalsIgnoreCase(trim(args[0]), "max")) t.length = kMax;
        else t.length = parseNumber(args[0], whole);
        // Wide types allow up to 4000 and narrow ones up to 8000, with max exempt: nvarchar(4001)
        // throws, varchar(8000) passes, and char(max) never reaches here as kMax because only
        // variable kinds accept max.
        const int limit = wide ? 4000 : 8000;
        if (t.length != kMax && (t.length < 1 || t.length > limit))
            throw FixtureError("length out of range in type \"" + std::string(whole) + "\"");
        break;
    }
    case SqlType::Decimal:
    case SqlType::Numeric:
        argCount(0, 2);
        // Defaults are precision 18 and scale 0, so decimal(5) is (5,0) and plain decimal is
        // (18,0); decimal(5,6) throws because the scale exceeds the precision.
        t.precision = args.empty() ? 18 : parseNumber(args[0], whole);
        t.scale = args.size() < 2 ? 0 : parseNumber(args[1], whole);
        if (t.precision < 1 || t.precision > 38 || t.scale < 0 || t.scale > t.precision)
            throw FixtureError("precision or scale out of range in type \"" + std::string(whole) + "\"");
        break;
    case SqlType::Float:
        // float(1..24) is real in SQL Server.
        argCount(0, 1);
        if (!args.empty()) {
            const int bits = parseNumber(args[0], whole);
            if (bits < 1 || bits > 53) throw FixtureError("bad float precision in \"" + std::string(whole) + "\"");
            // float(24) becomes Real while float(25) and a bare float stay Float; toString then
            // prints the first of them as "real".
            if (bits <= 24) t.kind = SqlType::Real;
        }
        break;
    default:
        // Every other type takes no arguments, so "int(4)" throws.
        argCount(0, 0);
    }

    // Column options.
    while (!s.empty()) {
        if (startsWithWord(s, "identity")) {
            // The check uses the kind and scale after the arguments were read: decimal(10,0)
            // identity is accepted, decimal(10,2) identity throws; identity also makes the column
            // NOT NULL.
            if (!isIntegerKind(t.kind) && !((t.kind == SqlType::Decimal || t.kind == SqlType::Numeric) && t.scale == 0))
                throw FixtureError("identity needs an integer type: \"" + std::string(whole) + "\"");
            t.identity = true;
            t.nullable = false;
            // 8 is the length of "identity"; a seed and increment in parentheses are skipped
            // without being read.
            s = trim(s.substr(8));
            if (!s.empty() && s.front() == '(') {
                const auto close = s.find(')');
                if (close == std::string_view::npos) throw FixtureError("missing ')' in \"" + std::string(whole) + "\"");
                s = trim(s.substr(close + 1));
            }
        } else if (startsWithWord(s, "not")) {
            // 3 and 4 are the lengths of "not" and "null"; NOT must be followed by NULL.
            s = trim(s.substr(3));
            if (!startsWithWord(s, "null")) throw FixtureError("expected NOT NULL in \"" + std::string(whole) + "\"");
            t.nullable = false;
            s = trim(s.substr(4));
        } else if (startsWithWord(s, "null")) {
            // Only NULL after identity is rejected; "null identity" passes because identity then
            // clears nullable.
            if (t.identity) throw FixtureError("an identity column cannot be NULL: \"" + std::string(whole) + "\"");
            t.nullable = true;
            s = trim(s.substr(4));
        } else {
            throw FixtureError("unexpected \"" + std::string(s) + "\" in type \"" + std::string(whole) + "\"");
        }
    }
    return t;
}

// The name comes from the first table entry of this kind; lengths print as a number or max,
// decimals always with both precision and scale, so "decimal" parses and prints back as
// "decimal(18,0)".
std::string ColumnType::toString() const {
    std::string s(std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                               [&](const TypeName& tn) { return tn.kind == kind; })->name);
    switch (kind) {
    case SqlType::VarChar:
    case SqlType::Char:
    case SqlType::NVarChar:
    case SqlType::NChar:
        s += "(" + (length == kMax ? std::string("max") : std::to_string(length)) + ")";
        break;
    case SqlType::Decimal:
    case SqlType::Numeric:
        s += "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
        break;
    default:
        break;
    }
    // identity already implies NOT NULL, so only one of the two options is printed.
    if (identity) s += " identity";
    else if (!nullable) s += " not null";
    return s;
}

Column::Column(std::string columnName, ColumnType columnType) : name(std::move(columnName)), type(columnType) {}

Column::Column(std::string columnName, std::string_view typeText)
    : name(std::move(columnName)), type(ColumnType::parse(typeText)) {}

// ---- Table, Database, Fixture -----------------------------------------------------------------------

Table::Table(std::string name, std::vector<Column> columns) : name_(std::move(name)), columns_(std::move(columns)) {
    // Column names are compared with each earlier one, without ASCII case, so "Ad" and "ad" count
    // as the same column.
    if (name_.empty()) throw FixtureError("a table needs a name");
    if (columns_.empty() || columns_.size() > 4096)
        throw FixtureError("table " + name_ + " needs between 1 and 4096 columns");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].name.empty()) throw FixtureError("table " + name_ + ": column " + std::to_string(i + 1) + " has no name");
        for (std::size_t j = 0; j < i; ++j)
            if (equalsIgnoreCase(columns_[i].name, columns_[j].name))
                throw FixtureError("table " + name_ + ": column " + columns_[i].name + " appears twice");
    }
}

// Values are encoded straight onto the end of rowData_; when one fails the buffer is cut back to
// where the row began, so rowData_ and rowEnds_ keep describing only complete rows, and the error
// names the table and column.
Table& Table::addRow(const Row& values) {
    if (values.size() != columns_.size())
        throw FixtureError("table " + name_ + ": a row has " + std::to_string(values.size()) + " values for " +
                           std::to_string(columns_.size()) + " columns");
    const std::size_t start = rowData_.size();
    std::size_t i = 0;
    try {
        for (; i < values.size(); ++i) wire::putValue(rowData_, columns_[i].type, values[i]);
    } catch (const FixtureError& e) {
        rowData_.resize(start);  // a failed row leaves no trace
        throw FixtureError("table " + name_ + ", column " + columns_[i].name + ": " + e.what());
    }
    rowEnds_.push_back(rowData_.size());
    return *this;
}

// Map keys are matched to column names exactly, and keys naming no column are ignored; a missing
// identity column gets rowCount() + 1 as text (the third row gets "3") and any other missing
// column gets NULL.
Table& Table::addNamedRow(const std::map<std::string, Value>& values) {
    Row row;
    for (const Column& c : columns_) {
        const auto v = values.find(c.name);
        if (v != values.end()) row.push_back(v->second);
        else if (c.type.identity) row.push_back(std::to_string(rowCount() + 1));
        else row.push_back(std::nullopt);
    }
    return addRow(row);
}

// Rows go in one by one, so when a later row throws the rows before it stay in the table.
Table& Table::addRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) addRow(row);
    return *this;
}

// Only the count and generator are kept; no row is encoded here, and a second call replaces the
// first.
Table& Table::generateRows(std::size_t count, CellGenerator generator) {
    generatedRows_ = count;
    generator_ = std::move(generator);
    return *this;
}

// Drops the encoded rows and the generated count together with the generator.
Table& Table::clearRows() {
    rowData_.clear();
    rowEnds_.clear();
    generatedRows_ = 0;
    generator_ = nullptr;
    return *this;
}

// rowEnds_ holds each row's end offset, so a row runs from the previous row's end to its own: with
// ends {5, 12}, row 1 is bytes 5 to 11.
std::string_view Table::encodedRow(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : rowEnds_[row - 1];
    return std::string_view(rowData_).substr(begin, rowEnds_[row] - begin);
}

// An existing table with the same name, compared without ASCII case, is an error.
Table& Database::addTable(std::string name, std::vector<Column> columns) {
    if (findTable(name)) throw FixtureError("database " + name_ + " already has a table " + name);
    return tables_.emplace_back(std::move(name), std::move(columns));
}

Table* Database::findTable(std::string_view name) {
    for (Table& t : tables_)
        if (equalsIgnoreCase(t.name(), name)) return &t;
    return nullptr;
}

// The const overload reuses the non-const search through const_cast.
const Table* Database::findTable(std::string_view name) const {
    return const_cast<Database*>(this)->findTable(name);
}

// Empty names and names already present, compared without ASCII case, are rejected.
Database& Fixture::addDatabase(std::string name) {
    if (name.empty()) throw FixtureError("a database needs a name");
    if (findDatabase(name)) throw FixtureError("the fixture already has a database " + name);
    return databases_.emplace_back(std::move(name));
}

Database* Fixture::findDatabase(std::string_view name) {
    for (Database& d : databases_)
        if (equalsIgnoreCase(d.name(), name)) return &d;
    return nullptr;
}

const Database* Fixture::findDatabase(std::string_view name) const {
    return const_cast<Fixture*>(this)->findDatabase(name);
}

// ---- Generated values ------------------------------------------------------------------------------

CellGenerator sampleGenerator(std::vector<Column> columns) {
    // The lambda keeps its own copy of the columns; values come from the 1-based row number n,
    // reduced to fit each type, so rows differ until a type's range wraps (tinyint repeats after
    // 256 rows).
    return [columns = std::move(columns)](std::size_t row, std::size_t column) -> Value {
        const ColumnType& t = columns.at(column).type;
        const std::size_t n = row + 1;
        switch (t.kind) {
        case SqlType::TinyInt: return std::to_string(n % 256);
        case SqlType::SmallInt: return std::to_string(n % 32768);
        case SqlType::Int:
        case SqlType::BigInt: return std::to_string(n);
        case SqlType::Bit: return std::string(n % 2 ? "1" : "0");
        case SqlType::Float:
        case SqlType::Real: return std::to_string(n % 100000) + ".5";
        case SqlType::Money:
        case SqlType::SmallMoney: return std::to_string(n % 100000) + ".25";
        case SqlType::Decimal:
        case SqlType::Numeric: {
            std::string digits = std::to_string(n % 1000000000);
            const std::size_t room = static_cast<std::size_t>(t.precision - t.scale);
            // Only the low digits that fit before the scale are kept: for decimal(5,2) room is 3
            // and n = 12345 gives "345"; with precision equal to scale the value is "0".
            if (digits.size() > room) digits = room == 0 ? "0" : digits.substr(digits.size() - room);
            return digits;
        }
        case SqlType::DateTime:
        case SqlType::SmallDateTime: {
            // The day runs 1 to 28, always a valid February date: n = 27 gives 28 and n = 28 gives
            // 1.
            const std::size_t day = 1 + n % 28;
            return std::string("2024-02-") + (day < 10 ? "0" : "") + std::to_string(day) + " 10:30:00";
        }
        case SqlType::UniqueIdentifier: {
            std::string hex = std::to_string(n);
            // Pads the row number to twelve digits and keeps the last twelve, so n = 42 ends the
            // value in 000000000042.
            hex.insert(0, 12 - std::min<std::size_t>(12, hex.size()), '0');
            return "00000000-0000-0000-0000-" + hex.substr(hex.size() - 12);
        }
        case SqlType::Image: return "img" + std::to_string(n);
        default: {
            // Row index 2 and column index 1 give "r3c2"; fixed-length text is cut to the column
            // length, so char(2) gets "r3", while text, ntext and max columns keep it whole.
            std::string s = "r" + std::to_string(n) + "c" + std::to_string(column + 1);
            if (t.length != ColumnType::kMax && t.kind != SqlType::Text && t.kind != SqlType::NText)
                s.resize(std::min<std::size_t>(s.size(), static_cast<std::size_t>(t.length)));
            return s;
        }
        }
    };
}

// ---- Text format -------------------------------------------------------------------------------------

namespace {

// quoted records whether the cell was written in quotes: a quoted "NULL" stays the text NULL, and
// for image columns only bare cells are read as 0x hex.
struct Cell {
    Value value;
    bool quoted = false;
};

// Cells separated by '|'. A cell is NULL, a "quoted string" with backslash escapes, or bare text
// (trimmed). Quotes exist so that blanks at the ends, '|' and control characters can be written.
std::vector<Cell> parseCells(std::string_view line) {
    std::vector<Cell> cells;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        Cell cell;
        if (i < line.size() && line[i] == '"') {
            cell.quoted = true;
            std::string text;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\') {
                    text += c;
                    continue;
                }
                // A backslash at the very end leaves closed false, so the cell is reported as
                // unterminated.
                if (i >= line.size()) break;
                const char e = line[i++];
                switch (e) {
                case '\\': text += '\\'; break;
                case '"': text += '"'; break;
                case 't': text += '\t'; break;
                case 'n': text += '\n'; break;
                case 'r': text += '\r'; break;
                case '0': text += '\0'; break;
                case 'u': {
                    const auto close = line.find('}', i);
                    if (i >= line.size() || line[i] != '{' || close == std::string_view::npos)
                        throw FixtureError("expected \\u{hex} in a quoted value");
                    unsigned long cp = 0;
                    const auto [end, ec] = std::from_chars(line.data() + i + 1, line.data() + close, cp, 16);
                    if (ec != std::errc{} || end != line.data() + close || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                        throw FixtureError("bad code point in \\u{...}");
                    appendUtf8(text, static_cast<char32_t>(cp));
                    i = close + 1;
                    break;
                }
                default: throw FixtureError(std::string("unknown escape \\") + e + " in a quoted value");
                }
            }
            if (!closed) throw FixtureError("unterminated quoted value");
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            // After the closing quote only blanks may come before the '|' or the end of the line.
            if (i < line.size() && line[i] != '|') throw FixtureError("text after a closing quote");
            cell.value = std::move(text);
        } else {
            // A bare cell runs to the next '|' or the end and is trimmed; NULL in any case gives a
            // null, and an empty cell gives an empty string, so "a||b" yields three cells and "a|"
            // two.
            const auto bar = std::min(line.find('|', i), line.size());
            const std::string_view bare = trim(line.substr(i, bar - i));
            if (equalsIgnoreCase(bare, "null")) cell.value = std::nullopt;
            else cell.value = std::string(bare);
            i = bar;
        }
        cells.push_back(std::move(cell));
        // The loop ends when the last cell reaches the end of the line; otherwise it steps over
        // the '|' and reads another cell.
        if (i >= line.size()) break;
        ++i;  // the '|'
    }
    return cells;
}

// Two hex digits make one byte; an odd count such as "0A1" or a non-hex pair throws.
std::string hexToBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) throw FixtureError("odd number of hex digits in 0x" + std::string(hex));
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (ec != std::errc{} || end != hex.data() + i + 2) throw FixtureError("bad hex digits in 0x" + std::string(hex));
        out += static_cast<char>(v);
    }
    return out;
}

// A name, either bare (up to white space) or in [brackets]; returns it and the rest of the line.
std::pair<std::string, std::string_view> takeName(std::string_view s) {
    s = trim(s);
    if (s.empty()) throw FixtureError("expected a name");
    // A bracketed name may hold blanks; the text after ']' is returned trimmed as the rest.
    if (s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) throw FixtureError("missing ']'");
        return {std::string(s.substr(1, close - 1)), trim(s.substr(close + 1))};
    }
    // A bare name ends at the first blank or tab, or at the end of the text.
    const auto end = std::min(s.find_first_of(" \t"), s.size());
    return {std::string(s.substr(0, end)), trim(s.substr(end))};
}

// The cells of a row as written, with its line so an error found at commit names that line.
struct PendingRow {
    std::vector<Cell> cells;
    int line;
};

// Everything read for one table until it is committed: name, starting line, fault options,
// columns, rows and an optional generated row count.
struct PendingTable {
    std::string name;
    int line = 0;
    TableFaults faults;
    std::vector<Column> columns;
    std::vector<PendingRow> rows;
    std::optional<std::size_t> generate;
};

class Parser {
public:
    explicit Parser(std::string_view source) : source_(source) {}

    // Splits on '\n' with line_ counting from 1; the <= test also handles a last line with no
    // newline, and the empty line after a final newline is ignored by handle.
    Fixture run(std::string_view text) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            ++line_;
            try {
                handle(trim(text.substr(pos, end - pos)));
            } catch (const FixtureError& e) {
                throw FixtureError(std::string(source_) + ":" + std::to_string(line_) + ": " + e.what());
            }
            pos = end + 1;
        }
        // The last table has no following line to commit it, so it is committed here, still with
        // the source and line in any error.
        try {
            commitTable();
        } catch (const FixtureError& e) {
            throw FixtureError(std::string(source_) + ":" + std::to_string(line_) + ": " + e.what());
        }
        return std::move(fixture_);
    }

private:
    void handle(std::string_view line) {
        if (line.empty() || line.front() == '#') return;
        // The keyword is the first name on the line, compared in lowered form.
        const auto [keyword, rest] = takeName(line);
        const std::string key = lowered(keyword);
        if (key == "database") {
            commitTable();
            const auto [name, tail] = takeName(rest);
            if (!tail.empty()) throw FixtureError("unexpected \"" + std::string(tail) + "\" after the database name");
            database_ = &fixture_.addDatabase(name);
        } else if (key == "table") {
            commitTable();
            if (!database_) throw FixtureError("a table before any database line");
            auto [name, options] = takeName(rest);
            // The new table is only pending; its name is checked against the database's tables at
            // commit.
            table_ = PendingTable{std::move(name), line_, {}, {}, {}, {}};
            parseOptions(options);
        } else if (key == "column") {
            if (!table_) throw FixtureError("a column before any table line");
            // Columns after the first row or generate line are rejected, since rows must line up
            // with a complete column list.
            if (!table_->rows.empty() || table_->generate) throw FixtureError("columns must come before rows");
            auto [name, type] = takeName(rest);
            // The type is parsed at once so a bad type names this line.
            table_->columns.emplace_back(std::move(name), ColumnType::parse(type));
        } else if (key == "row") {
            if (!table_) throw FixtureError("a row before any table line");
            // Cells are parsed now, but values are encoded only at commit, once the table exists.
            table_->rows.push_back({parseCells(rest), line_});
        } else if (key == "generate") {
            if (!table_) throw FixtureError("generate before any table line");
            std::size_t count = 0;
            // rest must be a bare non-negative count: "generate 1000" passes, while an empty
            // count, "-1" or "10 rows" throws.
            const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
            if (ec != std::errc{} || end != rest.data() + rest.size()) throw FixtureError("generate needs a row count");
            table_->generate = count;
        } else {
            throw FixtureError("unknown line \"" + std::string(line) + "\" (expected database, table, column, row, generate or #)");
        }
    }

    // Each option is name=number with a non-negative integer, as in drop_after_rows=3
    // packet_delay_ms=50; a repeated name overwrites the earlier value.
    void parseOptions(std::string_view options) {
        while (!options.empty()) {
            const auto [option, rest] = takeName(options);
            options = rest;
            const auto eq = option.find('=');
            const std::string key = lowered(option.substr(0, eq));
            long long value = -1;
            // Without '=' the number is read from the end of the option, and the eq test below
            // rejects it.
            const char* first = option.data() + (eq == std::string::npos ? option.size() : eq + 1);
            const auto [end, ec] = std::from_chars(first, option.data() + option.size(), value);
            if (eq == std::string::npos || ec != std::errc{} || end != option.data() + option.size() || value < 0)
                throw FixtureError("table option \"" + option + "\" needs =<number>");
            if (key == "drop_after_rows") table_->faults.dropAfterRows = value;
            else if (key == "packet_delay_ms") table_->faults.packetDelay = std::chrono::milliseconds(value);
            else throw FixtureError("unknown table option \"" + key + "\" (drop_after_rows, packet_delay_ms)");
        }
    }

    void commitTable() {
        if (!table_) return;
        // The pending table is moved out and cleared first, so another call finds nothing left to
        // commit even if this one throws.
        PendingTable pending = std::move(*table_);
        table_.reset();
        // Errors name the line of the row or table at fault; the line being read comes back after.
        const int current = line_;
        // Errors from creating the table name its table line; below, each row's line is used in
        // turn.
        line_ = pending.line;
        Table& table = database_->addTable(pending.name, std::move(pending.columns));
        table.faults = pending.faults;
        for (PendingRow& row : pending.rows) {
            line_ = row.line;
            Row values;
            for (std::size_t i = 0; i < row.cells.size(); ++i) {
                Cell& cell = row.cells[i];
                // For image columns a bare cell must be 0x followed by hex and becomes those
                // bytes, a quoted cell is taken as its text bytes, and NULL passes as is; cells
                // beyond the column count still go in, for addRow to reject the row.
                const bool binary = i < table.columns().size() && table.columns()[i].type.kind == SqlType::Image;
                if (binary && cell.value && !cell.quoted) {
                    const std::string_view v = *cell.value;
                    if (v.size() < 2 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X'))
                        throw FixtureError("image values are written 0x<hex> or \"text\"");
                    cell.value = hexToBytes(v.substr(2));
                }
                values.push_back(std::move(cell.value));
            }
            table.addRow(values);
        }
        // A generated row count is applied after the explicit rows have been added.
        if (pending.generate) table.generateRows(*pending.generate);
        // The line being read is restored so later errors name it again.
        line_ = current;
    }

    std::string_view source_;
    int line_ = 0;
    Fixture fixture_;
    Database* database_ = nullptr;
    std::optional<PendingTable> table_;
};

}  // namespace

// sourceName leads every error message, for example "name:12: ...".
Fixture Fixture::parse(std::string_view text, std::string_view sourceName) { return Parser(sourceName).run(text); }

// Read in binary mode, so a '\r' before each '\n' stays in the text and is removed by the per-line
// trim; a file that cannot be opened is named in the error.
Fixture Fixture::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FixtureError("cannot read fixture file " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path.string());
}

}  // namespace korvalo::tds
