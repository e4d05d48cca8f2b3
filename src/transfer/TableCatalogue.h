#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalo {

class TUniTable;

// One column as the server's catalogue (information_schema.COLUMNS) describes it. Texts are
// UTF-8; a NULL of the catalogue is empty text.
struct CatalogueColumn {
    // What a row that leaves the column out receives.
    enum class Default {
        None,        // nothing: the server refuses such a row (a NOT NULL column without a default)
        Null,        // NULL
        Constant,    // a literal, the same for every row
        Expression,  // evaluated per row (CURRENT_TIMESTAMP, UUID(), ...), or the column is generated
    };

    std::string name;
    std::string dataType;          // DATA_TYPE: "varchar", "decimal", "enum", ...
    std::string columnType;        // COLUMN_TYPE: "varchar(50)", "enum('a','b')", "float(7,2)", ...
    std::string numericScale;      // NUMERIC_SCALE
    std::string characterLength;   // CHARACTER_MAXIMUM_LENGTH
    std::string characterSet;      // empty for columns that are not text
    std::string collation;         // empty for columns that are not text
    bool nullable = false;
    Default defaultKind = Default::None;
    std::string defaultText;       // COLUMN_DEFAULT as the catalogue writes it ('KGM', 0, b'1', ...)
};

// A foreign key of some table that points at this one.
struct ReferencingKey {
    std::string name;        // the constraint
    std::string table;       // the table that holds it
    std::string deleteRule;  // RESTRICT, CASCADE, SET NULL, NO ACTION, SET DEFAULT
};

// What the server's catalogue says of the target table, read once per run before anything
// changes: the writers' checks, the comparison and the dry run all take it from here instead of
// asking the server again.
class TableCatalogue {
public:
    // The parts a writer needs of it; a part not read reads as empty.
    static constexpr unsigned kRights = 1;       // Holds
    static constexpr unsigned kEngine = 2;       // Engine, Transactional, OtherTableType
    static constexpr unsigned kColumns = 4;      // Columns, Column, PrimaryKey
    static constexpr unsigned kForeignKeys = 8;  // ReferencedBy, OwnForeignKeys
    static constexpr unsigned kTriggers = 16;
    static constexpr unsigned kEverything = 31;

    // Reads the parts for the binding's table in the connection's current database: a catalogue
    // query or two a part, no table data.
    static TableCatalogue Read(TUniTable& target, unsigned parts = kEverything);

    const std::string& Table() const { return table_; }
    const std::vector<CatalogueColumn>& Columns() const { return columns_; }
    // The column of that name (names compare as the server compares them), or nullptr.
    const CatalogueColumn* Column(std::string_view name) const;
    // The primary key's columns in key order; empty when the table has none.
    const std::vector<std::string>& PrimaryKey() const { return primaryKey_; }
    // The table's engine, and whether it can roll a transaction back; no engine for a view.
    const std::optional<std::string>& Engine() const { return engine_; }
    bool Transactional() const { return transactional_; }
    // TABLE_TYPE when it is not a base table ("VIEW", "SEQUENCE", ...); else empty.
    const std::string& OtherTableType() const { return otherType_; }
    // Whether the logged-in user holds the privilege on the table ("SELECT", "DELETE", ...),
    // granted on the table, the database or globally.
    bool Holds(std::string_view privilege) const;
    // Foreign keys of other tables (or of this one) that point at this table, by name.
    const std::vector<ReferencingKey>& ReferencedBy() const { return referencedBy_; }
    // Names of the table's own foreign keys.
    const std::vector<std::string>& OwnForeignKeys() const { return ownForeignKeys_; }
    const std::vector<std::string>& Triggers() const { return triggers_; }

private:
    std::string table_;
    std::vector<CatalogueColumn> columns_;
    std::vector<std::string> primaryKey_;
    std::optional<std::string> engine_;
    bool transactional_ = false;
    std::string otherType_;
    std::vector<std::string> privileges_;
    std::vector<ReferencingKey> referencedBy_;
    std::vector<std::string> ownForeignKeys_;
    std::vector<std::string> triggers_;
};

}  // namespace korvalo
