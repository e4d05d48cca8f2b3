#pragma once

#include "dataset/DataSet.h"
#include "db/KeyIndex.h"
#include "db/TUniConnection.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace korvalo {

enum class RefreshOption : std::uint8_t { AfterInsert = 1, AfterUpdate = 2, BeforeEdit = 4 };
inline constexpr std::uint8_t kAllRefreshOptions = 1 | 2 | 4;

// A table binding: every row of one table held in memory, read through declared fields; new rows
// are inserted one at a time, committed at once and read back.
class TUniTable : public DataSet, private ConnectionMember {
public:
    TUniTable(std::string name, TUniConnection& connection, std::string tableName,
              std::span<const FieldDef> fields, std::uint8_t refreshOptions = kAllRefreshOptions);
    ~TUniTable() override;

    const std::string& TableName() const { return tableName_; }
    TUniConnection& Connection() const { return connection_; }
    std::uint8_t RefreshOptions() const { return refreshOptions_; }

    // Opens the connection when it is closed, selects every row of the table and checks the
    // declared fields. A failure leaves the binding closed; the connection stays open.
    void Open();
    // The same check of every declared field, made on the table's empty result, then every row of
    // just these fields (positions among the declared fields; not empty). Reading any other field
    // afterwards throws std::logic_error.
    void Open(std::span<const std::size_t> readFields);
    // Discards the rows and any new row.
    void Close();
    // Checks the declared fields against the table without fetching its rows; the binding is closed
    // afterwards either way.
    void VerifyFields();
    // Opens the binding on the table's columns with no rows, as it would be right after the table
    // was emptied; rows then join it through Stage.
    void OpenEmpty();

    // Finds the first in-memory row whose value in the key column equals the key exactly (no
    // case folding, no trimming; a null never matches) and makes it current.
    bool Locate(std::string_view keyColumn, std::string_view key);

    void Append();
    // Writes the new row: the required check, one insert of every assigned or non-null column,
    // the read-back. On failure the binding stays in insert mode with the row unchanged.
    void Post();
    void Cancel();

    // The insert that Post would make for the new row, made ready for a batch instead: the same
    // required check, and every table column with its value where Post would name the column.
    // The row joins the in-memory rows as assigned (nothing is read back) and insert mode ends.
    struct StagedRow {
        std::vector<Value> values;          // by table column
        std::vector<std::uint8_t> present;  // 1 where Post would insert the column
    };
    StagedRow Stage();
    // A row that joined through Stage, as Stage gave it: its values by table column, present where
    // not null (the assignments never leave a value null).
    StagedRow StagedAt(std::size_t row);
    // The same into a row of the caller's, reusing its storage.
    void StagedAt(std::size_t row, StagedRow& into);
    // The names of the table's columns, in the order of a StagedRow's values.
    std::vector<std::string> ColumnNames() const;
    // Forgets rows joined since the binding held `rows` rows.
    void ForgetRows(std::size_t rows) { ForgetRowsFrom(rows); }

private:
    void ConnectionClosing() override { Close(); }
    void RowAppended(std::size_t row) override;
    void RowsForgetting(std::size_t rows) override;
    // The required check, then the values of the new row by table column and which ones to insert.
    StagedRow newRowInsert();
    void load(const std::string& sql);
    // The table's name as the server quotes it.
    std::string quotedTable();
    void requireActive() const;
    const TableKeys& keys();
    std::vector<std::string> readBackKeyColumns(const std::string& autoIncrement);

    // A column the read-back compares, resolved once per open.
    struct KeyColumn {
        std::string name;
        int field;           // its declared field, or -1
        bool autoIncrement;  // takes the value the server gave the insert
    };
    // What every post of this open needs and that does not change between rows.
    struct PostPlan {
        std::vector<int> columnField;     // table column → declared field, or -1
        std::string autoIncrement;        // the auto-increment column, if any
        int autoIncrementField = -1;      // its declared field, or -1
        std::vector<KeyColumn> keyColumns;
        std::vector<std::string> fieldNames;  // where a read-back's columns go
    };
    const PostPlan& postPlan();
    void postInserted(Client& client, const PostPlan& plan, const std::vector<std::string>& columns,
                      const std::vector<Value>& inserted, const std::vector<Value>& values);

    TUniConnection& connection_;
    std::string tableName_;
    std::uint8_t refreshOptions_;
    std::optional<TableKeys> keys_;
    std::optional<PostPlan> postPlan_;
    // One index per column that Locate has been asked about: value → first row holding it.
    std::unordered_map<std::size_t, KeyIndex> indexes_;
};

// A statement object: one SQL text, executed on its connection.
class TUniQuery : private ConnectionMember {
public:
    TUniQuery(std::string name, TUniConnection& connection);
    ~TUniQuery() override;

    const std::string& Name() const { return name_; }
    const std::string& SQL() const { return sql_; }
    // Replaces the whole statement text.
    void SetSQL(std::string sql) { sql_ = std::move(sql); }
    // Holds no rows, so there is nothing to discard.
    void Close() {}
    // Opens the connection when it is closed.
    void Execute();

private:
    void ConnectionClosing() override {}

    std::string name_;
    TUniConnection& connection_;
    std::string sql_;
};

}  // namespace korvalo
