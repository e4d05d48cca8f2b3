#pragma once

#include "dataset/ColumnStore.h"
#include "dataset/FieldDef.h"
#include "dataset/RowSink.h"
#include "dataset/Value.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalo {

class DataSet;

// A declared field of a data set, reading the current row (or the new row in insert mode).
// Reads never fail: a null column reads as empty text, 0 or 0.0.
class TField {
public:
    TField(DataSet& owner, const FieldDef& def, std::size_t index);

    const FieldDef& Def() const { return def_; }
    std::string_view ComponentName() const { return def_.componentName; }
    std::string_view FieldName() const { return def_.columnName; }
    FieldKind Kind() const { return def_.kind; }
    // The declared size until the data set is opened; then as the table's column dictates.
    std::int32_t Size() const { return size_; }

    bool IsNull() const;
    // 8-bit text up to the first NUL byte.
    AnsiString AsString() const;
    // AsString stops at a NUL byte before the end of the stored text.
    bool StopsAtNul() const;
    WideString AsWideString() const;
    // A double is rounded to the nearest integer, halves to even; widened to 64 bits so that no
    // amount is refused or wrapped.
    std::int64_t AsInteger() const;
    double AsFloat() const;
    bool AsBoolean() const;

    // Assignments to the new row. Throw EDatabaseError when the data set is not in insert mode or
    // the value does not suit the field.
    void SetAsInteger(std::int64_t value);
    void SetAsFloat(double value);
    // 8-bit text: cut at the first NUL and to the field's size in characters (at a character's
    // boundary under UTF-8); an empty text stays empty, not null. A memo takes every byte. A cut
    // counts in CutCount, once per value, as does a text that lost its end before it came here
    // (cutAtSource: at a NUL where it was read).
    void SetAsString(std::string_view value, bool cutAtSource = false);

private:
    friend class DataSet;
    Value current() const;
    // The in-memory column when the current row is a held one (not the new row), else nullptr:
    // the reads' fast path, without building a Value.
    const ColumnStore* heldStore() const;
    // Throws std::logic_error when the open did not read this field.
    void requireRead() const;

    DataSet& owner_;
    const FieldDef& def_;
    std::size_t index_;
    std::int32_t size_;
};

// The in-memory part of a table binding: declared fields checked against the columns a server
// delivered, every row held column by column, a current row, and one new row in insert mode.
class DataSet {
public:
    DataSet(std::string name, std::span<const FieldDef> fields);
    virtual ~DataSet();
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    const std::string& Name() const { return name_; }
    bool Active() const { return active_; }
    bool InInsertMode() const { return newRow_.has_value(); }

    // 0 while closed.
    std::int32_t RecordCount() const;
    void First();
    // On the last row it stays there and reports the end; never fails.
    void Next();
    bool Eof() const { return eof_; }
    // The index of the current row, or -1 when there is none.
    std::int64_t RecNo() const { return active_ && rowCount_ > 0 ? static_cast<std::int64_t>(current_) : -1; }
    // Makes an in-memory row current; row is below RecordCount().
    void GoTo(std::size_t row) { MoveTo(row); }

    std::size_t FieldCount() const { return fields_.size(); }
    TField& Field(std::size_t index) { return *fields_[index]; }
    const TField& Field(std::size_t index) const { return *fields_[index]; }
    // Letter case ignored; nullptr when no field has that column name.
    TField* FindField(std::string_view columnName);

    // Every column of the table as the server described it at the last open.
    std::span<const ColumnInfo> TableColumns() const { return tableColumns_; }
    // Whether the field's values were read at the last open. Reading one that was not is a
    // programming error: the field's reads throw std::logic_error instead of giving an empty value.
    bool WasRead(std::size_t field) const { return read_[field] != 0; }
    std::size_t MemoryBytes() const;

    // How many texts were assigned shortened (at a NUL byte or to their field's size) since the
    // data set was opened.
    std::size_t CutCount() const { return cuts_; }

protected:
    // Receives "SELECT *" of the table; the checks run once every row is in, and Finish() raises
    // the first failure with the data set's name as prefix.
    class Loader : public RowSink {
    public:
        explicit Loader(DataSet& owner) : owner_(owner) {}
        // rowsOnly: the rows of fields already checked by an earlier load (StartLoadingRows); the
        // result names some of the table's columns.
        Loader(DataSet& owner, bool rowsOnly) : owner_(owner), rowsOnly_(rowsOnly) {}
        void Columns(std::span<const ColumnInfo> columns) override;
        void Null(std::size_t column) override;
        void Integer(std::size_t column, std::int64_t value) override;
        void Double(std::size_t column, double value) override;
        void Boolean(std::size_t column, bool value) override;
        void Text(std::size_t column, std::string_view bytes) override;
        void Wide(std::size_t column, std::u16string_view text) override;
        void EndRow() override;
        // Checks the declared fields against the columns and makes the data set active.
        void Finish();

    private:
        ColumnStore* store(std::size_t column) { return column < route_.size() ? route_[column] : nullptr; }
        DataSet& owner_;
        std::vector<ColumnStore*> route_;       // column → store of its declared field, or nullptr
        std::vector<std::uint8_t> fixedWidth_;  // column delivers fixed-length text
        bool sawColumns_ = false;
        bool rowsOnly_ = false;
        std::vector<std::uint8_t> bound_;  // per field: a column of the result delivers it
    };

    // Discards rows and the new row; the data set holds nothing.
    void CloseData();
    void StartLoading();
    // After a load of no rows has checked every declared field: drops that load's state but keeps
    // the table's columns and the fields' sizes, and expects the rows of just these fields.
    void StartLoadingRows(std::span<const std::size_t> fields);

    // Insert mode.
    void StartNewRow();
    void DiscardNewRow() { newRow_.reset(); }
    const std::vector<Value>& NewRowValues() const { return newRow_->values; }
    const std::vector<std::uint8_t>& NewRowAssigned() const { return newRow_->assigned; }
    void SetNewRowValue(std::size_t field, Value value);
    // Appends a row whose values come from the server and makes it current; leaves insert mode.
    void AppendRow(const std::vector<Value>& fieldValues);
    // Forgets the in-memory rows from `rows` on; RowsForgetting runs first.
    void ForgetRowsFrom(std::size_t rows);
    // Hook for indexes kept by a subclass: rows from `rows` on are about to go.
    virtual void RowsForgetting(std::size_t /*rows*/) {}

    // Hook for indexes kept by a subclass: a row has joined the in-memory rows.
    virtual void RowAppended(std::size_t /*row*/) {}

    const ColumnStore& Store(std::size_t field) const { return stores_[field]; }
    void MoveTo(std::size_t row) {
        current_ = row;
        eof_ = false;
    }

private:
    friend class TField;

    // Discards the rows and the new row; the columns' description stays.
    void dropRows();

    struct NewRow {
        std::vector<Value> values;
        std::vector<std::uint8_t> assigned;
    };

    std::string name_;
    std::span<const FieldDef> defs_;
    std::vector<std::unique_ptr<TField>> fields_;
    std::vector<ColumnStore> stores_;
    std::vector<ColumnInfo> tableColumns_;
    std::vector<std::uint8_t> read_;  // per field: its values were read at the last open
    std::size_t rowCount_ = 0;
    std::size_t current_ = 0;
    bool active_ = false;
    bool eof_ = true;
    std::optional<NewRow> newRow_;
    std::size_t cuts_ = 0;
};

}  // namespace korvalo
