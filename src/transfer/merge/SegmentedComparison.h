#pragma once

#include "db/TUniTable.h"
#include "transfer/merge/CodeComparison.h"
#include "transfer/TargetWriter.h"
#include "transfer/merge/CompareState.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalo {

// The comparison of merge and the dry run, made cheap when little changed: the same answers as
// CodeComparison::Compare over the whole table, reading in full only the rows that may differ.
//
// Rows fall into segments by a hash of their code as rows meet by it (RowDigest.h), so that a run
// row and a table row whose codes meet byte for byte are in one segment. Each segment has a digest
// on each side: of the run's rows as the run built them (what a merge would write), and of the
// table's rows as the server sends them to this session (bit for bit, doubles included), each
// with its primary key. The table's digests are taken client-side from one read of the key and the
// columns the transfer writes, so the server does no more than for any read of those columns.
//
// The state of the last run of the same command on the same table (CompareState) holds both
// sides' digests and whether each segment was in step. A segment whose digests are both unchanged
// and that was in step is in step still: its run rows are unchanged, and its table rows meet no
// other run row (each met its own byte for byte). Only the other segments' rows are compared,
// with CodeComparison restricted to them. The state is taken in the same snapshot as the rows
// compared, so what the shop or this merge writes afterwards changes a digest; a segment that
// this merge writes to is out of step, and read again next time.
//
// The whole table is compared, as before, when there is no state for this command, source and
// table, when the table's definition (its columns, their types, defaults and collations) or how
// the session reads it changed, when the state is older than fullCompareEverySeconds, when the
// table's key is not one integer column, or when most of the table changed anyway.
class SegmentedComparison {
public:
    SegmentedComparison(const WriterContext& context, CodeComparison& comparison);

    // The run's newest row, after the comparison took it.
    void Add(const TUniTable::StagedRow& row);
    // CodeComparison::Compare's result, reached through segments where the state allows. Puts in
    // the summary how the table was compared, and keeps the state for the next run.
    CodeComparison::Result Compare();

private:
    struct RunRow {
        std::uint64_t code, row;
    };
    struct TableRead;

    std::string statePath() const;
    std::string owner() const;
    std::uint64_t definition();
    TableRead readTable(std::size_t segmentCount);

    WriterContext c_;
    CodeComparison& comparison_;
    RowHasher hasher_;
    std::vector<RunRow> runRows_;
};

// Where the comparison states live: beside the run history, in a folder of their own; empty when
// there is no history.
std::string CompareStateFolder(const std::string& historyPath);

}  // namespace korvalo
