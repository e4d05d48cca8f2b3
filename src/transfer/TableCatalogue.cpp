/*
 * Reads what the server's information_schema says of one table into a TableCatalogue, which later
 * lookups answer from without asking the server again. Read runs, for each part bit set in
 * `parts`, its catalogue queries with the table name bound to each `?`: one query for rights,
 * engine and triggers, two for columns (columns, then primary key) and one for foreign keys. Each
 * column's default is sorted into a kind by defaultOf. Column and Holds then search only the
 * stored vectors, so a part not read gives nullptr or false.
 */
#include "transfer/TableCatalogue.h"

#include "base/AnsiString.h"
#include "db/TUniTable.h"
#include "transfer/ServerQueries.h"

#include <algorithm>
#include <cctype>

namespace korvalo {

namespace {

// A loose numeric test: one optional leading sign, then only digits, '.', 'e', 'E', '-' or '+',
// with at least one digit. "-1.5e+3" passes; "+" and "e" fail.
bool numericLiteral(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    if (text.empty()) return false;
    bool digit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return false;
    }
    return digit;
}

// MariaDB writes a literal default quoted ('KGM', b'101') or as a bare number, DEFAULT NULL as the
// word NULL, and an expression as its text (current_timestamp(), (1 + 2)).
CatalogueColumn::Default defaultOf(bool noDefault, const std::string& text, bool nullable, const std::string& extra) {
    using D = CatalogueColumn::Default;
    // Lowered so that EXTRA matches whatever case the server writes it in.
    const std::string lowerExtra = AsciiLowered(extra);
    // Generated and auto-increment columns count as Expression before the default text is looked
    // at, whatever that text is.
    if (lowerExtra.find("generated") != std::string::npos || lowerExtra.find("auto_increment") != std::string::npos) {
        return D::Expression;
    }
    // `noDefault` is COLUMN_DEFAULT IS NULL. It is needed because a catalogue NULL arrives as
    // empty text. A NOT NULL column without a default is None: a row that omits it is refused.
    if (noDefault) return nullable ? D::Null : D::None;
    if (text == "NULL") return nullable ? D::Null : D::None;
    if (text.empty()) return D::Expression;
    // Examples: "'KGM'", "b'101'" and "0" are Constant; "current_timestamp()" and "(1 + 2)" fall
    // through to Expression.
    if (text.front() == '\'' || text.rfind("b'", 0) == 0 || numericLiteral(text)) return D::Constant;
    return D::Expression;
}

}  // namespace

TableCatalogue TableCatalogue::Read(TUniTable& target, unsigned parts) {
    TableCatalogue c;
    c.table_ = target.TableName();
    TUniConnection& connection = target.Connection();
    // The single parameter bound to each query below that takes only the table name.
    const Value name[] = {AnsiString(c.table_)};

    if (parts & kRights) c.privileges_ = connection.Use([&](Client& client) { return client.Privileges(c.table_); });

    if (parts & kEngine) {
        for (const auto& row : QueryRows(connection,
                                         "SELECT t.ENGINE, COALESCE(e.TRANSACTIONS, 'NO'), t.ENGINE IS NULL, t.TABLE_TYPE "
                                         "FROM information_schema.TABLES t "
                                         "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
                                         "WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = ?",
                                         name)) {
            // row[2] is "1" when t.ENGINE is NULL, as for a view. engine_ then stays empty.
            // COALESCE in row[1] gives "NO" when the LEFT JOIN finds no ENGINES row. When the
            // table is missing, no row comes back, and both the engine and otherType_ stay empty.
            if (row[2] != "1") {
                c.engine_ = row[0];
                c.transactional_ = row[1] == "YES";
            }
            if (row[3] != "BASE TABLE") c.otherType_ = row[3];
        }
    }

    if (parts & kColumns) {
        for (auto& row : QueryRows(connection,
                                   "SELECT COLUMN_NAME, DATA_TYPE, COLUMN_TYPE, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH, "
                                   "CHARACTER_SET_NAME, COLLATION_NAME, IS_NULLABLE = 'YES', COLUMN_DEFAULT IS NULL, "
                                   "COLUMN_DEFAULT, EXTRA FROM information_schema.COLUMNS "
                                   "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                                   name)) {
            CatalogueColumn column;
            column.name = std::move(row[0]);
            column.dataType = std::move(row[1]);
            column.columnType = std::move(row[2]);
            column.numericScale = std::move(row[3]);
            column.characterLength = std::move(row[4]);
            column.characterSet = std::move(row[5]);
            column.collation = std::move(row[6]);
            // The query compares IS_NULLABLE = 'YES' itself, so the value comes back as "1" or
            // "0".
            column.nullable = row[7] == "1";
            // defaultText is moved in first, and defaultOf then reads it from the column. row[9]
            // is already moved from at that point and must not be read.
            column.defaultText = std::move(row[9]);
            column.defaultKind = defaultOf(row[8] == "1", column.defaultText, column.nullable, row[10]);
            c.columns_.push_back(std::move(column));
        }
        // ORDER BY SEQ_IN_INDEX keeps the key's columns in key order; a table without a primary
        // key yields none.
        for (auto& row : QueryRows(connection,
                                   "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                                   "AND TABLE_NAME = ? AND INDEX_NAME = 'PRIMARY' ORDER BY SEQ_IN_INDEX",
                                   name)) {
            c.primaryKey_.push_back(std::move(row[0]));
        }
    }

    if (parts & kForeignKeys) {
        // The query has four placeholders, and each one is this table's name.
        const Value fourTimes[] = {name[0], name[0], name[0], name[0]};
        for (auto& row : QueryRows(connection,
                                   "SELECT CONSTRAINT_NAME, TABLE_NAME, DELETE_RULE, "
                                   "UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME = ?, "
                                   "CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                                   "FROM information_schema.REFERENTIAL_CONSTRAINTS "
                                   "WHERE (UNIQUE_CONSTRAINT_SCHEMA = DATABASE() AND REFERENCED_TABLE_NAME = ?) "
                                   "OR (CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = ?) ORDER BY CONSTRAINT_NAME",
                                   fourTimes)) {
            if (row[4] == "1") c.ownForeignKeys_.push_back(row[0]);
            if (row[3] == "1") c.referencedBy_.push_back({std::move(row[0]), std::move(row[1]), std::move(row[2])});
        }
    }

    if (parts & kTriggers) {
        for (auto& row : QueryRows(connection,
                                   "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                                   "EVENT_OBJECT_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE = ? ORDER BY TRIGGER_NAME",
                                   name)) {
            c.triggers_.push_back(std::move(row[0]));
        }
    }
    return c;
}

// A linear search; SameName decides how names compare.
const CatalogueColumn* TableCatalogue::Column(std::string_view name) const {
    for (const CatalogueColumn& column : columns_) {
        if (SameName(column.name, name)) return &column;
    }
    return nullptr;
}

// Exact, case-sensitive text compare against each listed privilege; a listed "ALL PRIVILEGES"
// grants any. With no rights read, the list is empty and the answer is false.
bool TableCatalogue::Holds(std::string_view privilege) const {
    return std::any_of(privileges_.begin(), privileges_.end(),
                       [&](const std::string& p) { return p == privilege || p == "ALL PRIVILEGES"; });
}

}  // namespace korvalo
