#pragma once

#include "dataset/RowSink.h"
#include "dataset/Value.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace korvalo {

// Collects a result's rows as values by slot: every result column goes to the slot of the same
// name (columns without one are dropped), fixed-length text without its padding. The rows are
// kept, or handed over one by one as they arrive when OnRow is set, so that a large result need
// not be held whole.
class RowCollector : public RowSink {
public:
    // slots: the names, kept by the caller for as long as the collector lives.
    explicit RowCollector(std::span<const std::string> slots) : slots_(slots) {}

    // A result with exactly these columns goes to these slots without a search by name.
    void KnowColumns(std::span<const ColumnInfo> columns, std::span<const int> slots) {
        knownColumns_ = columns;
        knownSlots_ = slots;
    }
    // Receives each row instead of Rows; it may move the values away.
    std::function<void(std::vector<Value>&)> OnRow;

    std::vector<std::vector<Value>>& Rows() { return rows_; }

    void Columns(std::span<const ColumnInfo> columns) override;
    void Null(std::size_t c) override { set(c, Value{}); }
    void Integer(std::size_t c, std::int64_t v) override { set(c, v); }
    void Double(std::size_t c, double v) override { set(c, v); }
    void Boolean(std::size_t c, bool v) override { set(c, v); }
    // Text of a column nobody asked for is not copied at all.
    void Text(std::size_t c, std::string_view v) override {
        if (routed(c)) set(c, AnsiString(fixed_[c] ? WithoutTrailingPad(v) : v));
    }
    void Wide(std::size_t c, std::u16string_view v) override {
        if (routed(c)) set(c, WideString(fixed_[c] ? WithoutTrailingPad(v) : v));
    }
    void EndRow() override;

private:
    bool routed(std::size_t c) const { return c < route_.size() && route_[c] >= 0; }
    void set(std::size_t c, Value v) {
        if (routed(c)) current_[route_[c]] = std::move(v);
    }

    std::span<const std::string> slots_;
    std::span<const ColumnInfo> knownColumns_;
    std::span<const int> knownSlots_;
    std::vector<int> route_;
    std::vector<std::uint8_t> fixed_;
    std::vector<Value> current_;
    std::vector<std::vector<Value>> rows_;
};

}  // namespace korvalo
