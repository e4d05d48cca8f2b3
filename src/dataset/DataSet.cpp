/*
 * Holds a named set of declared fields with one ColumnStore each. A load is opened by StartLoading
 * (every field) or StartLoadingRows (chosen fields). A Loader then binds the result's columns to
 * fields in Columns, takes the values cell by cell, counts rows in EndRow, and checks names, kinds
 * and widths in Finish before making the set active. First and Next move the current row. A TField
 * reads that row straight from its store when it can, otherwise through a Value. Its setters fill
 * a pending new row, begun by StartNewRow, which AppendRow then pushes into every store.
 */
#include "dataset/DataSet.h"
#include "base/NumberText.h"

#include "base/StrToInt.h"
#include "dataset/EDatabaseError.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace korvalo {

namespace {

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

std::string typeMismatch(const FieldDef& def, ColumnKind actual) {
    return "Type mismatch for field " + quoted(def.columnName) + ", expecting: " +
           std::string(MessageName(def.kind)) + " actual: " + std::string(MessageName(actual));
}

bool isAnsiTextColumn(ColumnKind kind) { return kind == ColumnKind::String || kind == ColumnKind::FixedChar; }

// 2.5 becomes 2 and 3.5 becomes 4. The upper bound is exclusive because 2^63 does not fit; NaN
// fails both comparisons and throws too.
std::int64_t roundHalfEven(double value) {
    const double rounded = std::nearbyint(value);  // the default rounding mode sends halves to even
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
        throw EConvertError("'" + std::to_string(value) + "' is not a valid integer value");
    }
    return static_cast<std::int64_t>(rounded);
}

std::string formatDouble(double value) {
    return GeneralText(value, 15);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TField

TField::TField(DataSet& owner, const FieldDef& def, std::size_t index)
    : owner_(owner), def_(def), index_(index), size_(DeclaredSize(def)) {}

// A field left out of a rows-only load has no values of that load in its store, so reading it
// throws instead of giving a wrong row.
void TField::requireRead() const {
    if (!owner_.read_[index_]) {
        throw std::logic_error(owner_.name_ + ": field '" + std::string(def_.columnName) +
                               "' is read but was not selected when the data set was opened");
    }
}

Value TField::current() const {
    // A pending new row comes first, so values just set read back. An inactive or empty set reads
    // as null.
    if (owner_.newRow_) return owner_.newRow_->values[index_];
    if (!owner_.active_) return {};
    requireRead();
    if (owner_.rowCount_ == 0) return {};
    return owner_.stores_[index_].valueAt(owner_.current_);
}

const ColumnStore* TField::heldStore() const {
    // Null exactly when current() would not read the store, so the As* methods then take the Value
    // path.
    if (owner_.newRow_ || !owner_.active_ || owner_.rowCount_ == 0) return nullptr;
    requireRead();
    return &owner_.stores_[index_];
}

bool TField::IsNull() const { return korvalo::IsNull(current()); }

AnsiString TField::AsString() const {
    if (const ColumnStore* held = heldStore()) {
        const ColumnStore& store = *held;
        if (store.storage() == ColumnStore::Storage::Bytes) {
            // The fast path reads 8-bit text straight from the pool without building a Value. A
            // NUL cuts the text there, as on the Value path.
            return store.isNull(owner_.current_) ? AnsiString() : AnsiString(UpToNul(store.bytesAt(owner_.current_)));
        }
    }
    const Value v = current();
    if (const auto* s = std::get_if<AnsiString>(&v)) return AnsiString(UpToNul(*s));
    if (const auto* w = std::get_if<WideString>(&v)) return WideToAnsi(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return formatDouble(*d);
    // A null, or any other alternative, gives the empty string.
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
    return {};
}

bool TField::StopsAtNul() const {
    if (const ColumnStore* held = heldStore(); held && held->storage() == ColumnStore::Storage::Bytes) {
        // Tells whether AsString cuts this value short; only 8-bit text is checked.
        return !held->isNull(owner_.current_) && held->bytesAt(owner_.current_).find('\0') != std::string_view::npos;
    }
    const Value v = current();
    const auto* s = std::get_if<AnsiString>(&v);
    return s && s->find('\0') != AnsiString::npos;
}

WideString TField::AsWideString() const {
    if (const ColumnStore* held = heldStore()) {
        const ColumnStore& store = *held;
        if (store.storage() == ColumnStore::Storage::Utf16) {
            return store.isNull(owner_.current_) ? WideString() : WideString(store.utf16At(owner_.current_));
        }
    }
    const Value v = current();
    if (const auto* w = std::get_if<WideString>(&v)) return *w;
    // Anything that is not wide text goes through AsString, so the NUL cut and the double format
    // apply here too.
    return AnsiToWide(AsString());
}

std::int64_t TField::AsInteger() const {
    if (const ColumnStore* held = heldStore()) {
        const ColumnStore& store = *held;
        // Null reads as 0. A double rounds half to even, so 2.5 gives 2.
        if (store.isNull(owner_.current_)) return 0;
        if (store.storage() == ColumnStore::Storage::Int) return store.intAt(owner_.current_);
        if (store.storage() == ColumnStore::Storage::Real) return roundHalfEven(store.realAt(owner_.current_));
    }
    const Value v = current();
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return roundHalfEven(*d);
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (korvalo::IsNull(v)) return 0;
    // Text is handed to StrToInt.
    return StrToInt(AsString());
}

double TField::AsFloat() const {
    if (const ColumnStore* held = heldStore()) {
        const ColumnStore& store = *held;
        if (store.isNull(owner_.current_)) return 0.0;
        if (store.storage() == ColumnStore::Storage::Real) return store.realAt(owner_.current_);
        if (store.storage() == ColumnStore::Storage::Int) return static_cast<double>(store.intAt(owner_.current_));
    }
    const Value v = current();
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (korvalo::IsNull(v)) return 0.0;
    // Text and flags are not parsed: any value other than a double, an integer or a null throws
    // EConvertError naming it.
    throw EConvertError("'" + AnsiToUtf8(AsString()) + "' is not a valid floating point value");
}

bool TField::AsBoolean() const {
    if (const ColumnStore* held = heldStore()) {
        // A stored flag is false when null. On the Value path only flags and integers can be true;
        // text and doubles read as false.
        if (held->storage() == ColumnStore::Storage::Flag) return !held->isNull(owner_.current_) && held->flagAt(owner_.current_);
    }
    const Value v = current();
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
    return false;
}

void TField::SetAsInteger(std::int64_t value) {
    // The value is converted to the field's declared kind. Text kinds get the decimal digits
    // through SetAsString, so the width cut and the cut count apply.
    switch (def_.kind) {
        case FieldKind::Integer:
        case FieldKind::Smallint: owner_.SetNewRowValue(index_, value); break;
        case FieldKind::Float: owner_.SetNewRowValue(index_, static_cast<double>(value)); break;
        case FieldKind::Boolean: owner_.SetNewRowValue(index_, value != 0); break;
        default: SetAsString(std::to_string(value)); break;
    }
}

void TField::SetAsFloat(double value) {
    switch (def_.kind) {
        case FieldKind::Float: owner_.SetNewRowValue(index_, value); break;
        case FieldKind::Integer:
        // Integer fields take the double rounded half to even. Every other kind gets formatted
        // text through SetAsString, which refuses it for Boolean.
        case FieldKind::Smallint: owner_.SetNewRowValue(index_, roundHalfEven(value)); break;
        default: SetAsString(formatDouble(value)); break;
    }
}

void TField::SetAsString(std::string_view value, bool cutAtSource) {
    // cuts_ counts the values stored shorter than given, and those that cutAtSource marks as
    // already cut.
    const std::string_view upToNul = UpToNul(value);
    switch (def_.kind) {
        case FieldKind::String:
        case FieldKind::Guid: {
            std::string_view stored = upToNul;
            // The width is in characters; under UTF-8 a character takes up to four bytes.
            if (size_ > 0 && stored.size() > static_cast<std::size_t>(size_)) {
                // With size_ 10, "abc\0def" is first cut to "abc" at the NUL, and it counts as a
                // cut because 3 < 7. Longer text keeps only the bytes of its first size_
                // characters.
                stored = stored.substr(0, AnsiPrefixBytes(stored, static_cast<std::size_t>(size_)));
            }
            owner_.SetNewRowValue(index_, AnsiString(stored));
            if (cutAtSource || stored.size() < value.size()) ++owner_.cuts_;
            break;
        }
        case FieldKind::Memo:
        case FieldKind::DateTime:
            // Memo and DateTime keep the whole value, NUL included, and count only a cut made at
            // the source.
            owner_.SetNewRowValue(index_, AnsiString(value));
            if (cutAtSource) ++owner_.cuts_;
            break;
        case FieldKind::WideString:
            owner_.SetNewRowValue(index_, AnsiToWide(upToNul));
            if (cutAtSource || upToNul.size() < value.size()) ++owner_.cuts_;
            break;
        case FieldKind::Integer:
        // Integer text is parsed as UTF-8 by StrToInt.
        case FieldKind::Smallint: owner_.SetNewRowValue(index_, std::int64_t{StrToInt(AnsiToUtf8(value))}); break;
        case FieldKind::Float:
        case FieldKind::Boolean:
            throw EDatabaseError("Field " + quoted(def_.columnName) + " cannot take a text value");
    }
}

// ---------------------------------------------------------------------------------------------
// DataSet

DataSet::DataSet(std::string name, std::span<const FieldDef> fields) : name_(std::move(name)), defs_(fields) {
    fields_.reserve(fields.size());
    stores_.reserve(fields.size());
    // Until a rows-only load narrows it, every field counts as selected. Each field's store takes
    // the storage of its kind's family.
    read_.assign(fields.size(), 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields_.push_back(std::make_unique<TField>(*this, fields[i], i));
        stores_.emplace_back(ColumnStore::StorageFor(FamilyOf(fields[i].kind)));
    }
}

DataSet::~DataSet() = default;

// An inactive set reports 0 whatever rows its stores still hold.
std::int32_t DataSet::RecordCount() const { return active_ ? static_cast<std::int32_t>(rowCount_) : 0; }

void DataSet::First() {
    current_ = 0;
    eof_ = !active_ || rowCount_ == 0;
}

void DataSet::Next() {
    // Past the last row the position stays on it and only eof_ is set.
    if (!active_ || current_ + 1 >= rowCount_) {
        eof_ = true;
        return;
    }
    ++current_;
    eof_ = false;
}

TField* DataSet::FindField(std::string_view columnName) {
    for (auto& field : fields_) {
        // Returns the first field whose name matches, or null.
        if (SameName(field->FieldName(), columnName)) return field.get();
    }
    return nullptr;
}

std::size_t DataSet::MemoryBytes() const {
    std::size_t total = 0;
    for (const ColumnStore& store : stores_) total += store.memoryBytes();
    return total;
}

// Keeps tableColumns_ and the fields' widths; CloseData also forgets the columns.
void DataSet::dropRows() {
    for (ColumnStore& store : stores_) store.clear();
    rowCount_ = 0;
    current_ = 0;
    active_ = false;
    eof_ = true;
    newRow_.reset();
}

void DataSet::CloseData() {
    dropRows();
    tableColumns_.clear();
}

void DataSet::StartLoading() {
    CloseData();
    cuts_ = 0;
    // A full load selects every field again and resets each width to its declared size, so that no
    // column width from an earlier load carries over.
    read_.assign(fields_.size(), 1);
    for (auto& field : fields_) field->size_ = DeclaredSize(field->def_);
}

void DataSet::StartLoadingRows(std::span<const std::size_t> fields) {
    // Keeps the columns and widths of the load before, which Finish relies on. An out-of-range
    // index throws from at().
    dropRows();
    read_.assign(fields_.size(), 0);
    for (const std::size_t f : fields) read_.at(f) = 1;
}

void DataSet::StartNewRow() {
    newRow_.emplace();
    // Every value starts as a default Value (null) and unassigned.
    newRow_->values.resize(fields_.size());
    newRow_->assigned.assign(fields_.size(), 0);
}

void DataSet::SetNewRowValue(std::size_t field, Value value) {
    // Requires StartNewRow first.
    if (!newRow_) throw EDatabaseError("Dataset not in edit or insert mode");
    newRow_->values[field] = std::move(value);
    newRow_->assigned[field] = 1;
}

void DataSet::AppendRow(const std::vector<Value>& fieldValues) {
    // fieldValues needs one value per field, in field order. The new row becomes current and the
    // pending row is dropped before RowAppended hears of it.
    for (std::size_t i = 0; i < stores_.size(); ++i) stores_[i].push(fieldValues[i]);
    current_ = rowCount_++;
    eof_ = false;
    newRow_.reset();
    RowAppended(current_);
}

void DataSet::ForgetRowsFrom(std::size_t rows) {
    // A count at or above the row count forgets nothing.
    if (rows >= rowCount_) return;
    // RowsForgetting is called before any store is cut, while those rows can still be read.
    RowsForgetting(rows);
    for (ColumnStore& store : stores_) store.truncate(rows);
    rowCount_ = rows;
    // The current row moves to the last row kept; forgetting every row sets eof.
    current_ = rows > 0 ? rows - 1 : 0;
    eof_ = rows == 0;
}

// ---------------------------------------------------------------------------------------------
// Loading

void DataSet::Loader::Columns(std::span<const ColumnInfo> columns) {
    sawColumns_ = true;
    // A rows-only load keeps the columns noted by the load before.
    if (!rowsOnly_) owner_.tableColumns_.assign(columns.begin(), columns.end());
    route_.assign(columns.size(), nullptr);
    fixedWidth_.assign(columns.size(), 0);
    std::vector<std::uint8_t> fieldBound(owner_.fields_.size(), 0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        fixedWidth_[c] = IsFixedLength(columns[c].kind) ? 1 : 0;
        for (std::size_t f = 0; f < owner_.fields_.size(); ++f) {
            const FieldDef& def = owner_.fields_[f]->Def();
            // A field binds to the first column of its name and only when selected; a later column
            // of the same name is not bound to it.
            if (fieldBound[f] || !owner_.read_[f] || !SameName(def.columnName, columns[c].name)) continue;
            fieldBound[f] = 1;
            // A column whose kind does not qualify gets no store, so its values are dropped. A
            // full load's Finish then reports the mismatch. In a rows-only load that field's store
            // falls short of the row count, and Finish reports the field as not found.
            if (Qualifies(def.kind, columns[c].kind)) route_[c] = &owner_.stores_[f];
        }
    }
    bound_ = std::move(fieldBound);
}

void DataSet::Loader::Null(std::size_t column) {
    // Cells of columns that have no store are skipped; the same holds for every value below.
    if (ColumnStore* s = store(column)) s->pushNull();
}

void DataSet::Loader::Integer(std::size_t column, std::int64_t value) {
    if (ColumnStore* s = store(column)) s->pushInt(value);
}

void DataSet::Loader::Double(std::size_t column, double value) {
    if (ColumnStore* s = store(column)) s->pushReal(value);
}

void DataSet::Loader::Boolean(std::size_t column, bool value) {
    if (ColumnStore* s = store(column)) s->pushFlag(value);
}

void DataSet::Loader::Text(std::size_t column, std::string_view bytes) {
    // Fixed-length columns lose their trailing pad before being stored.
    if (ColumnStore* s = store(column)) s->pushBytes(fixedWidth_[column] ? WithoutTrailingPad(bytes) : bytes);
}

void DataSet::Loader::Wide(std::size_t column, std::u16string_view text) {
    if (ColumnStore* s = store(column)) s->pushUtf16(fixedWidth_[column] ? WithoutTrailingPad(text) : text);
}

// Only counts the row. The stores' sizes are compared with it in Finish, and only on a rows-only
// load.
void DataSet::Loader::EndRow() { ++owner_.rowCount_; }

void DataSet::Loader::Finish() {
    const std::vector<ColumnInfo>& columns = owner_.tableColumns_;
    auto fail = [this](const std::string& message) {
        // A failed load closes the data, so no part of its rows stays visible; fail throws, so
        // nothing after it runs.
        owner_.CloseData();
        throw EDatabaseError(owner_.name_ + ": " + message);
    };
    if (!sawColumns_) fail("Dataset returned no columns");
    if (rowsOnly_) {
        // The fields were checked by the load before; the rows' columns are of the same table.
        for (std::size_t f = 0; f < owner_.fields_.size(); ++f) {
            // Each selected field must have been bound and must hold exactly one value per row.
            if (owner_.read_[f] && (!bound_[f] || owner_.stores_[f].size() != owner_.rowCount_)) {
                fail("Field " + quoted(owner_.fields_[f]->FieldName()) + " not found");
            }
        }
        owner_.active_ = true;
        owner_.First();
        return;
    }

    // 8-bit text columns dictate the width of their fields, whatever the declared size.
    for (const ColumnInfo& column : columns) {
        if (!isAnsiTextColumn(column.kind)) continue;
        TField* field = owner_.FindField(column.name);
        if (!field) continue;
        if (FamilyOf(field->Kind()) != KindFamily::AnsiText) fail(typeMismatch(field->Def(), column.kind));
        // Here the width is taken even when wider than declared: a declared 50 with a column of 80
        // becomes 80.
        field->size_ = column.width;
    }

    for (auto& field : owner_.fields_) {
        const FieldDef& def = field->Def();
        const ColumnInfo* column = nullptr;
        for (const ColumnInfo& candidate : columns) {
            if (SameName(candidate.name, def.columnName)) {
                column = &candidate;
                break;
            }
        }
        // Unlike the rows-only check, this one looks at every field, selected or not.
        if (!column) fail("Field " + quoted(def.columnName) + " not found");
        if (!Qualifies(def.kind, column->kind)) fail(typeMismatch(def, column->kind));
        // Other text fields only narrow: a declared 50 against a column of 30 becomes 30.
        // Read-only fields and columns of width 0 keep their size.
        if (IsTextKind(def.kind) && !def.flags.readOnly && column->width > 0 && column->width < field->size_) {
            field->size_ = column->width;
        }
    }

    owner_.active_ = true;
    owner_.First();
}

}  // namespace korvalo
