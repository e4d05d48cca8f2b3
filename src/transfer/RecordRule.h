#pragma once

#include "base/AnsiString.h"
#include "dataset/Value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvalo {

class DataSet;
class TUniTable;

// The current source row, read through its declared fields by position.
class SourceRow {
public:
    virtual ~SourceRow() = default;
    virtual AnsiString Ansi(std::size_t field) const = 0;
    virtual WideString Wide(std::size_t field) const = 0;
    virtual std::int64_t Integer(std::size_t field) const = 0;
    virtual double Float(std::size_t field) const = 0;
    // Ansi stopped at a NUL byte before the end of the field's stored text.
    virtual bool AnsiCut(std::size_t /*field*/) const { return false; }
};

// The current row of an open data set.
class DataSetRow final : public SourceRow {
public:
    explicit DataSetRow(const DataSet& dataSet) : dataSet_(dataSet) {}
    AnsiString Ansi(std::size_t field) const override;
    WideString Wide(std::size_t field) const override;
    std::int64_t Integer(std::size_t field) const override;
    double Float(std::size_t field) const override;
    bool AnsiCut(std::size_t field) const override;

private:
    const DataSet& dataSet_;
};

// One value for one declared field of the new target row: an integer, a double or 8-bit text.
struct Assignment {
    std::size_t field;
    Value value;
    bool cutAtSource = false;  // text that lost its end where it was read (SourceRow::AnsiCut)
};
using Assignments = std::vector<Assignment>;

// The per-row policy of a transfer: what a source row becomes in the target table.
class RecordRule {
public:
    virtual ~RecordRule() = default;
    // Only the product rules look for the row's code among the rows written so far. When found,
    // the notice for the upper pane is returned and nothing is written for the row.
    virtual std::optional<WideString> DuplicateNotice(const SourceRow&, TUniTable& /*target*/) const {
        return std::nullopt;
    }
    // The new target row's assignments in the order they are made; nullopt when the row's code or
    // name is blank, which skips it without a trace.
    virtual std::optional<Assignments> Build(const SourceRow& row) const = 0;
    // Every source field that DuplicateNotice and Build read, as positions among the source
    // binding's declared fields: the source is read with just these columns.
    virtual std::vector<std::size_t> SourceFields() const = 0;
};

// Appends a new row to the target and assigns it; the way of writing then posts or stages it.
void AssignRow(TUniTable& target, const Assignments& assignments);
// Appends a row to the target, assigns it and posts it.
void WriteRow(TUniTable& target, const Assignments& assignments);

}  // namespace korvalo
