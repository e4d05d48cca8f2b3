/*
 * Loads one table's rows into the DataSet through the connection's Client, and writes new rows
 * back one at a time. Open reads the whole table, or first checks the declared fields on an empty
 * result and then selects only the asked fields. The keys from the catalogue, the PostPlan and the
 * per-column Locate indexes are cached for one open, and load and Close reset them. A new row
 * passes through newRowInsert, then either Post (insert, check, optional read-back, append) or
 * Stage (append with nothing sent). TUniQuery only runs its SQL text on the same connection.
 */
#include "db/TUniTable.h"

#include "dataset/EDatabaseError.h"
#include "dataset/RowCollector.h"

#include <algorithm>
#include <stdexcept>

namespace korvalo {

namespace {

// Compares with SameName rather than ==, so the auto-increment column is found in the primary key
// whatever its letter case.
bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

}  // namespace

TUniTable::TUniTable(std::string name, TUniConnection& connection, std::string tableName,
                     std::span<const FieldDef> fields, std::uint8_t refreshOptions)
    : DataSet(std::move(name), fields),
      connection_(connection),
      tableName_(std::move(tableName)),
      refreshOptions_(refreshOptions) {
    // Registration lets the connection reach ConnectionClosing, which closes the binding; the
    // destructor undoes it.
    connection_.Register(*this);
}

TUniTable::~TUniTable() { connection_.Unregister(*this); }

// Runs the select and feeds its rows into the DataSet through a Loader; every load starts from
// fresh caches, since the new result may describe other columns.
void TUniTable::load(const std::string& sql) {
    StartLoading();
    keys_.reset();
    postPlan_.reset();
    indexes_.clear();
    Loader loader(*this);
    try {
        connection_.Use([&](Client& client) { client.Select(sql, {}, loader); });
    } catch (...) {
        // A failed select leaves the binding closed before the error goes on; Finish runs only
        // after a complete read.
        CloseData();
        throw;
    }
    loader.Finish();
}

std::string TUniTable::quotedTable() {
    return connection_.Use([&](Client& client) { return client.QuoteName(tableName_); });
}

void TUniTable::Open() {
    // An open binding keeps its rows: a second Open does not reload.
    if (Active()) return;
    load("SELECT * FROM " + quotedTable());
}

void TUniTable::Open(std::span<const std::size_t> readFields) {
    if (Active()) return;
    if (readFields.empty()) throw std::logic_error(Name() + ": an open must read at least one field");
    std::vector<std::uint8_t> asked(FieldCount(), 0);
    // at() throws std::out_of_range for a position past the declared fields.
    for (const std::size_t f : readFields) asked.at(f) = 1;
    // Every field asked for: one whole read checks and reads them all.
    if (std::find(asked.begin(), asked.end(), 0) == asked.end()) {
        load("SELECT * FROM " + quotedTable());
        return;
    }
    // An empty result still carries every column's description: every declared field is checked
    // on it, with the messages a whole read gives.
    load("SELECT * FROM " + quotedTable() + " WHERE 1=0");

    // Repeated positions are skipped, so readFields {2, 0, 2} selects two columns, field 2's and
    // then field 0's, and fields becomes {2, 0}.
    std::vector<std::size_t> fields;
    std::string list;
    connection_.Use([&](Client& client) {
        for (const std::size_t f : readFields) {
            if (std::find(fields.begin(), fields.end(), f) != fields.end()) continue;
            fields.push_back(f);
            // The column as the server named it, which may differ in letter case from the declaration.
            std::string_view column = Field(f).FieldName();
            for (const ColumnInfo& c : TableColumns()) {
                if (SameName(c.name, column)) {
                    column = c.name;
                    break;
                }
            }
            list += (list.empty() ? "" : ", ") + client.QuoteName(column);
        }
        list = "SELECT " + list + " FROM " + client.QuoteName(tableName_);
    });

    // The columns arrive in the order of fields, which is the order StartLoadingRows is given.
    StartLoadingRows(fields);
    Loader loader(*this, true);
    try {
        connection_.Use([&](Client& client) { client.Select(list, {}, loader); });
    } catch (...) {
        CloseData();
        throw;
    }
    loader.Finish();
}

void TUniTable::Close() {
    CloseData();
    keys_.reset();
    postPlan_.reset();
    indexes_.clear();
}

// load throws with the binding already closed, and the second Close drops the empty result, so the
// binding ends closed on success and on failure.
void TUniTable::VerifyFields() {
    Close();
    // An empty result still carries every column's description.
    load("SELECT * FROM " + quotedTable() + " WHERE 1=0");
    Close();
}

void TUniTable::OpenEmpty() {
    Close();
    load("SELECT * FROM " + quotedTable() + " WHERE 1=0");
}

void TUniTable::requireActive() const {
    if (!Active()) throw EDatabaseError(Name() + ": Cannot perform this operation on a closed dataset");
}

bool TUniTable::Locate(std::string_view keyColumn, std::string_view key) {
    requireActive();
    TField* field = FindField(keyColumn);
    if (!field) throw EDatabaseError(Name() + ": Field '" + std::string(keyColumn) + "' not found");
    std::size_t fieldIndex = 0;
    while (&Field(fieldIndex) != field) ++fieldIndex;

    const ColumnStore& store = Store(fieldIndex);
    auto it = indexes_.find(fieldIndex);
    // The index is built from the column's values on the first Locate of that column, then reused;
    // RowAppended and RowsForgetting keep it current.
    if (it == indexes_.end()) it = indexes_.emplace(fieldIndex, KeyIndex(store)).first;
    const auto found = it->second.Find(store, key);
    if (!found) return false;
    MoveTo(*found);
    return true;
}

void TUniTable::RowAppended(std::size_t row) {
    for (auto& [fieldIndex, index] : indexes_) index.Add(Store(fieldIndex), row);
}

// The store still holds the rows being dropped: with rows = 10 and 13 stored, rows 10, 11 and 12
// leave every index.
void TUniTable::RowsForgetting(std::size_t rows) {
    for (auto& [fieldIndex, index] : indexes_) {
        const ColumnStore& store = Store(fieldIndex);
        for (std::size_t row = rows; row < store.size(); ++row) index.Remove(store, row);
    }
}

void TUniTable::Append() {
    requireActive();
    StartNewRow();
}

void TUniTable::Cancel() { DiscardNewRow(); }

const TableKeys& TUniTable::keys() {
    // Asked of the catalogue once per open; load and Close reset it.
    if (!keys_) keys_ = connection_.Use([&](Client& client) { return client.Keys(tableName_); });
    return *keys_;
}

const TUniTable::PostPlan& TUniTable::postPlan() {
    if (postPlan_) return *postPlan_;
    PostPlan plan;
    // Each table column maps to the first declared field of the same name: columns (id, name,
    // note) with fields (Name, Id) give {1, 0, -1}.
    for (const ColumnInfo& column : TableColumns()) {
        int field = -1;
        for (std::size_t f = 0; f < FieldCount() && field < 0; ++f) {
            if (SameName(Field(f).FieldName(), column.name)) field = static_cast<int>(f);
        }
        plan.columnField.push_back(field);
        if (plan.autoIncrement.empty() && column.autoIncrement) plan.autoIncrement = column.name;
    }
    // Only when no column of the result is flagged auto-increment does the catalogue's answer
    // count.
    if (plan.autoIncrement.empty()) plan.autoIncrement = keys().autoIncrement;
    for (std::size_t f = 0; f < FieldCount(); ++f) plan.fieldNames.emplace_back(Field(f).FieldName());

    // Names from the catalogue are matched to the table's columns once, not on every post.
    auto fieldOf = [&](std::string_view name) {
        for (std::size_t c = 0; c < TableColumns().size(); ++c) {
            if (SameName(TableColumns()[c].name, name)) return plan.columnField[c];
        }
        return -1;
    };
    plan.autoIncrementField = plan.autoIncrement.empty() ? -1 : fieldOf(plan.autoIncrement);
    for (std::string& name : readBackKeyColumns(plan.autoIncrement)) {
        const bool isAutoIncrement = !plan.autoIncrement.empty() && SameName(name, plan.autoIncrement);
        const int field = fieldOf(name);
        plan.keyColumns.push_back({std::move(name), field, isAutoIncrement});
    }
    postPlan_ = std::move(plan);
    return *postPlan_;
}

// Choice order: the auto-increment column alone unless it is part of a composite primary key; else
// the primary key; else every indexed column; else every non-memo column. For primary key
// (order_id, line) with line auto-increment, both are compared and line takes the insert id.
std::vector<std::string> TUniTable::readBackKeyColumns(const std::string& autoIncrement) {
    const TableKeys& k = keys();
    const bool inCompositeKey = k.primaryKey.size() > 1 && contains(k.primaryKey, autoIncrement);
    if (!autoIncrement.empty() && !inCompositeKey) return {autoIncrement};
    if (!k.primaryKey.empty()) return k.primaryKey;
    if (!k.indexed.empty()) return k.indexed;
    std::vector<std::string> all;
    for (const ColumnInfo& column : TableColumns()) {
        if (FamilyOf(column.kind) != KindFamily::Memo) all.push_back(column.name);
    }
    return all;
}

TUniTable::StagedRow TUniTable::newRowInsert() {
    if (!InInsertMode()) throw EDatabaseError(Name() + ": Dataset not in edit or insert mode");
    const std::vector<Value>& values = NewRowValues();
    const std::vector<std::uint8_t>& assigned = NewRowAssigned();

    for (std::size_t f = 0; f < FieldCount(); ++f) {
        const FieldDef& def = Field(f).Def();
        // A required, writable field still null stops the insert before anything reaches the
        // server.
        if (def.flags.required && !def.flags.readOnly && IsNull(values[f])) {
            throw EDatabaseError("Field '" + std::string(def.columnName) + "' must have a value");
        }
    }

    const PostPlan& plan = postPlan();
    StagedRow staged;
    staged.values.resize(TableColumns().size());
    staged.present.assign(TableColumns().size(), 0);
    for (std::size_t c = 0; c < TableColumns().size(); ++c) {
        const int f = plan.columnField[c];
        // A column goes in when its field was assigned (even to null) or holds a value. An
        // unassigned null column is left out, so the server's default applies.
        if (f >= 0 && (assigned[f] || !IsNull(values[f]))) {
            staged.values[c] = values[f];
            staged.present[c] = 1;
        }
    }
    return staged;
}

TUniTable::StagedRow TUniTable::Stage() {
    StagedRow staged = newRowInsert();
    // AppendRow passes through RowAppended, so Locate indexes see the staged row too.
    AppendRow(NewRowValues());
    return staged;
}

TUniTable::StagedRow TUniTable::StagedAt(std::size_t row) {
    StagedRow staged;
    StagedAt(row, staged);
    return staged;
}

void TUniTable::StagedAt(std::size_t row, StagedRow& into) {
    const PostPlan& plan = postPlan();
    into.values.resize(TableColumns().size());
    into.present.assign(TableColumns().size(), 0);
    for (std::size_t c = 0; c < TableColumns().size(); ++c) {
        const int f = plan.columnField[c];
        // An undeclared or null column leaves present 0 and an empty value, overwriting whatever
        // the reused row held.
        if (f < 0 || Store(static_cast<std::size_t>(f)).isNull(row)) {
            into.values[c] = Value{};
            continue;
        }
        const ColumnStore& store = Store(static_cast<std::size_t>(f));
        into.present[c] = 1;
        // Text goes into the string the row held before, so that a caller going through many rows
        // does not allocate for each.
        if (store.storage() == ColumnStore::Storage::Bytes) {
            // Reuse happens only when the slot already holds an AnsiString from an earlier row.
            if (auto* text = std::get_if<AnsiString>(&into.values[c])) {
                text->assign(store.bytesAt(row));
                continue;
            }
        }
        into.values[c] = store.valueAt(row);
    }
}

std::vector<std::string> TUniTable::ColumnNames() const {
    std::vector<std::string> names;
    for (const ColumnInfo& column : TableColumns()) names.push_back(column.name);
    return names;
}

void TUniTable::Post() {
    StagedRow staged = newRowInsert();
    const std::vector<Value>& values = NewRowValues();
    const PostPlan& plan = postPlan();

    std::vector<std::string> columns;
    std::vector<Value> inserted;
    for (std::size_t c = 0; c < TableColumns().size(); ++c) {
        if (staged.present[c]) {
            columns.push_back(TableColumns()[c].name);
            inserted.push_back(std::move(staged.values[c]));
        }
    }

    // When postInserted throws, nothing has been appended.
    connection_.Use([&](Client& client) { postInserted(client, plan, columns, inserted, values); });
}

void TUniTable::postInserted(Client& client, const PostPlan& plan, const std::vector<std::string>& columns,
                             const std::vector<Value>& inserted, const std::vector<Value>& values) {
    const InsertResult result = client.Insert(tableName_, columns, inserted);
    // Anything but exactly one inserted row fails, before the row is appended.
    if (result.affectedRows != 1) {
        throw EDatabaseError("Update failed. Found " + std::to_string(result.affectedRows) + " records");
    }

    std::vector<Value> row = values;
    Value autoIncrementValue;
    // An insert id of 0 counts as none given, and the row keeps its own value.
    if (result.lastInsertId != 0 && !plan.autoIncrement.empty()) {
        autoIncrementValue = static_cast<std::int64_t>(result.lastInsertId);
        if (plan.autoIncrementField >= 0) row[plan.autoIncrementField] = autoIncrementValue;
    }

    // The read-back selects by the key columns, using IS NULL for a null key, e.g. id with insert
    // id 42 gives "WHERE `id` = ?" with 42 as the parameter. The row read replaces the one sent,
    // so server-side defaults appear in memory.
    if (refreshOptions_ & static_cast<std::uint8_t>(RefreshOption::AfterInsert)) {
        std::string sql = "SELECT * FROM " + client.QuoteName(tableName_) + " WHERE ";
        std::vector<Value> params;
        bool first = true;
        for (const KeyColumn& key : plan.keyColumns) {
            Value v;
            if (key.autoIncrement && !IsNull(autoIncrementValue)) {
                v = autoIncrementValue;
            } else if (key.field >= 0) {
                v = row[key.field];
            }
            sql += first ? "" : " AND ";
            first = false;
            sql += client.QuoteName(key.name);
            if (IsNull(v)) {
                sql += " IS NULL";
            } else {
                sql += " = ?";
                params.push_back(std::move(v));
            }
        }
        RowCollector collector(plan.fieldNames);
        collector.KnowColumns(TableColumns(), plan.columnField);
        client.Select(sql, params, collector);
        // Zero or several matches mean the inserted row cannot be told apart, so the post fails
        // with nothing appended.
        if (collector.Rows().size() != 1) {
            throw EDatabaseError("Refresh failed. Found " + std::to_string(collector.Rows().size()) + " records");
        }
        row = std::move(collector.Rows().front());
    }
    AppendRow(row);
}

// ---------------------------------------------------------------------------------------------

TUniQuery::TUniQuery(std::string name, TUniConnection& connection)
    : name_(std::move(name)), connection_(connection) {
    // Registers with the connection, as TUniTable does; holding no rows, it has nothing to close
    // when the connection goes.
    connection_.Register(*this);
}

TUniQuery::~TUniQuery() { connection_.Unregister(*this); }

void TUniQuery::Execute() {
    connection_.Use([&](Client& client) { client.Execute(sql_); });
}

}  // namespace korvalo
