#include "transfer/DryRunWriter.h"

#include "base/Exception.h"
#include "base/Language.h"
#include "db/TUniTable.h"
#include "transfer/RunSummary.h"
#include "transfer/ServerQueries.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

namespace korvalo {

namespace {

// How the server would store a number in a column, so that a value it would round away is not
// reported as a change.
struct NumberStorage {
    enum class Kind { Exact, Whole, Decimal, Single } kind = Kind::Exact;
    int scale = 0;  // digits after the point, for Decimal
};

NumberStorage storageOf(const std::string& dataType, const std::string& scale) {
    static const char* const whole[] = {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "year", "bit"};
    if (std::find(std::begin(whole), std::end(whole), dataType) != std::end(whole)) return {NumberStorage::Kind::Whole};
    if (dataType == "decimal" || dataType == "numeric") {
        int digits = 0;
        for (const char ch : scale) {
            if (ch >= '0' && ch <= '9') digits = digits * 10 + (ch - '0');
        }
        return {NumberStorage::Kind::Decimal, std::min(digits, 30)};
    }
    if (dataType == "float") return {NumberStorage::Kind::Single};
    return {};
}

std::optional<double> numberOf(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

bool sameNumber(double a, double b, const NumberStorage& storage) {
    switch (storage.kind) {
        case NumberStorage::Kind::Exact: return a == b;
        // The server rounds halves away from zero when it stores a fraction in a whole or decimal column.
        case NumberStorage::Kind::Whole: return std::round(a) == std::round(b);
        case NumberStorage::Kind::Decimal: {
            const double unit = std::pow(10.0, storage.scale);
            return std::round(a * unit) == std::round(b * unit);
        }
        case NumberStorage::Kind::Single: return static_cast<float>(a) == static_cast<float>(b);
    }
    return a == b;
}

bool sameValue(const Value& written, const Value& held, const NumberStorage& storage, bool fixedLength) {
    if (IsNull(written) || IsNull(held)) return IsNull(written) && IsNull(held);
    // Both integers: no detour through double, which would lose digits beyond 2^53.
    if (std::holds_alternative<std::int64_t>(written) && std::holds_alternative<std::int64_t>(held)) {
        return std::get<std::int64_t>(written) == std::get<std::int64_t>(held);
    }
    const auto a = numberOf(written);
    const auto b = numberOf(held);
    if (a && b) return sameNumber(*a, *b, storage);
    if (a || b) return false;
    // Fixed-length text comes back without the blanks that pad it.
    auto ansi = [&](const AnsiString& s) { return fixedLength ? std::string(WithoutTrailingPad(s)) : s; };
    auto wide = [&](const WideString& s) { return fixedLength ? WideString(WithoutTrailingPad(s)) : s; };
    const auto* wa = std::get_if<AnsiString>(&written);
    const auto* ha = std::get_if<AnsiString>(&held);
    if (wa && ha) return ansi(*wa) == ansi(*ha);
    const WideString ww = wa ? AnsiToWide(*wa) : std::get<WideString>(written);
    const WideString hw = ha ? AnsiToWide(*ha) : std::get<WideString>(held);
    return wide(ww) == wide(hw);
}

// A row's code as the lists show it and as rows are matched by.
std::string codeOf(const Value& v) {
    if (const auto* a = std::get_if<AnsiString>(&v)) return AnsiToUtf8(*a);
    if (const auto* w = std::get_if<WideString>(&v)) return ToUtf8(*w);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return {};
}

// The table's rows as the server sends them, by the columns of the binding's open.
class HeldRows : public RowSink {
public:
    explicit HeldRows(const std::vector<std::string>& columns) : columns_(columns) {}

    void Columns(std::span<const ColumnInfo> columns) override {
        route_.assign(columns.size(), -1);
        fixed_.assign(columns.size(), 0);
        for (std::size_t c = 0; c < columns.size(); ++c) {
            fixed_[c] = IsFixedLength(columns[c].kind) ? 1 : 0;
            for (std::size_t k = 0; k < columns_.size(); ++k) {
                if (SameName(columns_[k], columns[c].name)) route_[c] = static_cast<int>(k);
            }
        }
        current_.assign(columns_.size(), Value{});
    }
    void Null(std::size_t) override {}
    void Integer(std::size_t c, std::int64_t v) override { set(c, v); }
    void Double(std::size_t c, double v) override { set(c, v); }
    void Boolean(std::size_t c, bool v) override { set(c, v); }
    void Text(std::size_t c, std::string_view v) override { set(c, AnsiString(fixed_[c] ? WithoutTrailingPad(v) : v)); }
    void Wide(std::size_t c, std::u16string_view v) override {
        set(c, WideString(fixed_[c] ? WithoutTrailingPad(v) : v));
    }
    void EndRow() override {
        rows.push_back(std::move(current_));
        current_.assign(columns_.size(), Value{});
    }

    std::vector<std::vector<Value>> rows;

private:
    void set(std::size_t c, Value v) {
        if (route_[c] >= 0) current_[route_[c]] = std::move(v);
    }

    const std::vector<std::string>& columns_;
    std::vector<int> route_;
    std::vector<std::uint8_t> fixed_;
    std::vector<Value> current_;
};

// Writes nothing and takes no lock: the table's rows are read once at the start, and every row the
// run would write is held against the row of the same code.
class DryRunWriter final : public TargetWriter {
public:
    explicit DryRunWriter(const WriterContext& context) : c_(context) {}

    bool Writes() const override { return false; }

    void Check() override {
        const std::vector<std::string> held =
            c_.target.Connection().Use([&](Client& client) { return client.Privileges(c_.target.TableName()); });
        const bool may = std::any_of(held.begin(), held.end(),
                                     [](const std::string& p) { return p == "SELECT" || p == "ALL PRIVILEGES"; });
        if (may) return;
        const std::string& table = c_.target.TableName();
        throw Exception(Say("MySQL kullanıcısının " + table + " tablosunda SELECT yetkisi yok (kuru çalıştırma tabloyu "
                                "okuyarak karşılaştırır).",
                            "The MySQL user lacks the SELECT privilege on the table " + table +
                                " (a dry run reads it to compare)."));
    }

    void Begin() override {
        TUniTable& target = c_.target;
        target.OpenEmpty();
        columns_ = target.ColumnNames();
        const auto found = std::find_if(columns_.begin(), columns_.end(),
                                        [&](const std::string& name) { return SameName(name, c_.codeColumn); });
        if (found == columns_.end()) {
            throw Exception(target.Name() + ": Field '" + std::string(c_.codeColumn) + "' not found");
        }
        codeIndex_ = static_cast<std::size_t>(found - columns_.begin());

        storage_.assign(columns_.size(), {});
        fixed_.assign(columns_.size(), 0);
        const auto tableColumns = target.TableColumns();
        for (std::size_t c = 0; c < columns_.size() && c < tableColumns.size(); ++c) {
            fixed_[c] = IsFixedLength(tableColumns[c].kind) ? 1 : 0;
        }
        const Value name[] = {AnsiString(target.TableName())};
        for (const auto& row : QueryRows(target.Connection(),
                                         "SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_SCALE FROM information_schema.COLUMNS "
                                         "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                         name)) {
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                if (SameName(columns_[c], row[0])) storage_[c] = storageOf(row[1], row[2]);
            }
        }

        HeldRows held(columns_);
        target.Connection().Use([&](Client& client) {
            client.Select("SELECT * FROM " + client.QuoteName(target.TableName()), {}, held);
        });
        old_ = std::move(held.rows);
        taken_.assign(old_.size(), 0);
        // Rows of one code are matched in table order, so a code the table holds twice meets the
        // run's first and second rows of that code.
        for (std::size_t r = 0; r < old_.size(); ++r) byCode_[codeOf(old_[r][codeIndex_])].push_back(r);
    }

    void Add() override {
        const TUniTable::StagedRow row = c_.target.Stage();
        ++written_;
        const std::string code = row.present[codeIndex_] ? codeOf(row.values[codeIndex_]) : std::string();
        DryRunDiff& diff = c_.summary.diff;
        const auto found = byCode_.find(code);
        if (found == byCode_.end() || found->second.empty()) {
            diff.added.push_back(code);
            return;
        }
        const std::size_t r = found->second.front();
        found->second.pop_front();
        taken_[r] = 1;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            if (!row.present[c]) continue;
            if (!sameValue(row.values[c], old_[r][c], storage_[c], fixed_[c] != 0)) {
                diff.changed.push_back(code);
                return;
            }
        }
        diff.unchanged.push_back(code);
    }

    // Each row goes through at once, so that the panes' entries come as the rows do.
    bool Full() const override { return true; }
    void Flush() override {}
    void Drop() override {}

    void Finish() override {
        for (std::size_t r = 0; r < old_.size(); ++r) {
            if (!taken_[r]) c_.summary.diff.removed.push_back(codeOf(old_[r][codeIndex_]));
        }
        release();
    }

    void Abandon() noexcept override { release(); }

    std::size_t Written() const override { return written_; }
    bool TableChanged() const override { return false; }
    std::string TableState() const override {
        const std::string& table = c_.target.TableName();
        return Say("Kuru çalıştırma: hiçbir şey yazılmadı; " + table + " tablosuna dokunulmadı.",
                   "Dry run: nothing was written; the table " + table + " was not touched.");
    }

private:
    void release() noexcept {
        old_.clear();
        old_.shrink_to_fit();
        byCode_.clear();
    }

    WriterContext c_;
    std::vector<std::string> columns_;
    std::size_t codeIndex_ = 0;
    std::vector<NumberStorage> storage_;
    std::vector<std::uint8_t> fixed_;
    std::vector<std::vector<Value>> old_;
    std::vector<std::uint8_t> taken_;
    std::unordered_map<std::string, std::deque<std::size_t>> byCode_;
    std::size_t written_ = 0;
};

}  // namespace

std::unique_ptr<TargetWriter> MakeDryRunWriter(const WriterContext& context) {
    return std::make_unique<DryRunWriter>(context);
}

}  // namespace korvalo
