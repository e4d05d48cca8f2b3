/*
 * Reads the current data set row for a rule and writes a rule's assignments to the target table.
 * Each DataSetRow accessor takes a declared field position and converts that field the matching
 * way. AssignRow appends a row and fills it, and WriteRow adds the post.
 */
#include "transfer/RecordRule.h"

#include "dataset/DataSet.h"
#include "db/TUniTable.h"

namespace korvalo {

AnsiString DataSetRow::Ansi(std::size_t field) const { return dataSet_.Field(field).AsString(); }
WideString DataSetRow::Wide(std::size_t field) const { return dataSet_.Field(field).AsWideString(); }
std::int64_t DataSetRow::Integer(std::size_t field) const { return dataSet_.Field(field).AsInteger(); }
double DataSetRow::Float(std::size_t field) const { return dataSet_.Field(field).AsFloat(); }
bool DataSetRow::AnsiCut(std::size_t field) const { return dataSet_.Field(field).StopsAtNul(); }

void WriteRow(TUniTable& target, const Assignments& assignments) {
    AssignRow(target, assignments);
    // Post comes after all assignments, so the row is posted only with every field set.
    target.Post();
}

void AssignRow(TUniTable& target, const Assignments& assignments) {
    target.Append();
    for (const Assignment& a : assignments) {
        TField& field = target.Field(a.field);
        // Integer, double and ANSI text values each set the field their own way. Only text passes
        // its cut flag on.
        if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
            field.SetAsInteger(*i);
        } else if (const auto* d = std::get_if<double>(&a.value)) {
            field.SetAsFloat(*d);
        } else if (const auto* s = std::get_if<AnsiString>(&a.value)) {
            field.SetAsString(*s, a.cutAtSource);
        }
    }
}

}  // namespace korvalo
