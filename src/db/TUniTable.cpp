#include "db/TUniTable.h"

#include "dataset/EDatabaseError.h"
#include "dataset/RowCollector.h"

#include <algorithm>

namespace korvalo {

namespace {

std::optional<std::string> keyText(const ColumnStore& store, std::size_t row) {
    if (store.isNull(row)) return std::nullopt;
    if (store.storage() == ColumnStore::Storage::Bytes) return std::string(UpToNul(store.bytesAt(row)));
    const Value v = store.valueAt(row);
    if (const auto* w = std::get_if<WideString>(&v)) return WideToAnsi(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return std::nullopt;
}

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
    connection_.Register(*this);
}

TUniTable::~TUniTable() { connection_.Unregister(*this); }

void TUniTable::load(const std::string& sql) {
    connection_.Use([](Client&) {});
    StartLoading();
    keys_.reset();
    postPlan_.reset();
    indexes_.clear();
    Loader loader(*this);
    try {
        connection_.Use([&](Client& client) { client.Select(sql, {}, loader); });
    } catch (...) {
        CloseData();
        throw;
    }
    loader.Finish();
}

void TUniTable::Open() {
    if (Active()) return;
    load("SELECT * FROM " + tableName_);
}

void TUniTable::Close() {
    CloseData();
    keys_.reset();
    postPlan_.reset();
    indexes_.clear();
}

void TUniTable::VerifyFields() {
    Close();
    // An empty result still carries every column's description.
    load("SELECT * FROM " + tableName_ + " WHERE 1=0");
    Close();
}

void TUniTable::OpenEmpty() {
    Close();
    load("SELECT * FROM " + tableName_ + " WHERE 1=0");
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

    auto [it, created] = indexes_.try_emplace(fieldIndex);
    auto& index = it->second;
    if (created) {
        const ColumnStore& store = Store(fieldIndex);
        index.reserve(store.size());
        for (std::size_t row = 0; row < store.size(); ++row) {
            if (auto text = keyText(store, row)) index.emplace(std::move(*text), row);
        }
    }
    const auto found = index.find(std::string(key));
    if (found == index.end()) return false;
    MoveTo(found->second);
    return true;
}

void TUniTable::RowAppended(std::size_t row) {
    for (auto& [fieldIndex, index] : indexes_) {
        if (auto text = keyText(Store(fieldIndex), row)) index.emplace(std::move(*text), row);
    }
}

void TUniTable::RowsForgetting(std::size_t rows) {
    for (auto& [fieldIndex, index] : indexes_) {
        const ColumnStore& store = Store(fieldIndex);
        for (std::size_t row = rows; row < store.size(); ++row) {
            if (auto text = keyText(store, row)) {
                const auto found = index.find(*text);
                if (found != index.end() && found->second == row) index.erase(found);
            }
        }
    }
}

void TUniTable::Append() {
    requireActive();
    StartNewRow();
}

void TUniTable::Cancel() { DiscardNewRow(); }

const TableKeys& TUniTable::keys() {
    if (!keys_) keys_ = connection_.Use([&](Client& client) { return client.Keys(tableName_); });
    return *keys_;
}

const TUniTable::PostPlan& TUniTable::postPlan() {
    if (postPlan_) return *postPlan_;
    PostPlan plan;
    for (const ColumnInfo& column : TableColumns()) {
        int field = -1;
        for (std::size_t f = 0; f < FieldCount() && field < 0; ++f) {
            if (SameName(Field(f).FieldName(), column.name)) field = static_cast<int>(f);
        }
        plan.columnField.push_back(field);
        if (plan.autoIncrement.empty() && column.autoIncrement) plan.autoIncrement = column.name;
    }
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
        if (f >= 0 && (assigned[f] || !IsNull(values[f]))) {
            staged.values[c] = values[f];
            staged.present[c] = 1;
        }
    }
    return staged;
}

TUniTable::StagedRow TUniTable::Stage() {
    StagedRow staged = newRowInsert();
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
        if (f < 0 || Store(static_cast<std::size_t>(f)).isNull(row)) {
            into.values[c] = Value{};
            continue;
        }
        const ColumnStore& store = Store(static_cast<std::size_t>(f));
        into.present[c] = 1;
        // Text goes into the string the row held before, so that a caller going through many rows
        // does not allocate for each.
        if (store.storage() == ColumnStore::Storage::Bytes) {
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

    connection_.Use([&](Client& client) { postInserted(client, plan, columns, inserted, values); });
}

void TUniTable::postInserted(Client& client, const PostPlan& plan, const std::vector<std::string>& columns,
                             const std::vector<Value>& inserted, const std::vector<Value>& values) {
    const InsertResult result = client.Insert(tableName_, columns, inserted);
    if (result.affectedRows != 1) {
        throw EDatabaseError("Update failed. Found " + std::to_string(result.affectedRows) + " records");
    }

    std::vector<Value> row = values;
    Value autoIncrementValue;
    if (result.lastInsertId != 0 && !plan.autoIncrement.empty()) {
        autoIncrementValue = static_cast<std::int64_t>(result.lastInsertId);
        if (plan.autoIncrementField >= 0) row[plan.autoIncrementField] = autoIncrementValue;
    }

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
    connection_.Register(*this);
}

TUniQuery::~TUniQuery() { connection_.Unregister(*this); }

void TUniQuery::Execute() {
    connection_.Use([&](Client& client) { client.Execute(sql_); });
}

}  // namespace korvalo
