#include "transfer/merge/SegmentedComparison.h"

#include "base/Platform.h"
#include "dataset/RowSink.h"
#include "db/Client.h"
#include "transfer/ServerQueries.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace korvalo {

namespace {

// About a dozen rows a segment: a price changed reads a dozen rows, and the state of a million
// products stays a few megabytes.
std::size_t segmentsFor(std::size_t rows) {
    std::size_t n = 16;
    while (n < rows / 12 && n < (std::size_t{1} << 20)) n *= 2;
    return n;
}

std::int64_t nowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string hex64(std::uint64_t v) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Both reads of the table see it as it was at one moment: the digests kept then describe exactly
// the rows compared. Read-only, and it holds no lock.
class ReadSnapshot {
public:
    explicit ReadSnapshot(TUniConnection& connection) : connection_(connection) {
        execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        execute("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
        open_ = true;
    }
    ~ReadSnapshot() {
        if (!open_ || !connection_.Connected()) return;
        try {
            execute("ROLLBACK");
        } catch (...) {
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    // It wrote nothing, so it ends without a COMMIT: the only COMMIT a merge sends is the one that
    // changes the table, whose lost answer a new link looks into.
    void End() {
        open_ = false;
        execute("ROLLBACK");
    }

private:
    void execute(const std::string& sql) {
        connection_.Use([&](Client& client) { client.Execute(sql); });
    }
    TUniConnection& connection_;
    bool open_ = false;
};

}  // namespace

struct SegmentedComparison::TableRead {
    std::vector<SegmentDigest> digests;
    std::vector<std::int64_t> keys;         // by row read, when the key is one integer column
    std::vector<std::uint32_t> segments;    // by row read
    bool integerKeys = true;
};

namespace {

// Hashes each row as it arrives, keeping nothing of it but its key and segment. Takes the values
// as RowCollector would hand them to the comparison (fixed-length text without its padding), so
// that a digest changes exactly when what the comparison would see changes.
class DigestSink final : public RowSink {
public:
    DigestSink(std::vector<SegmentDigest>& digests, std::vector<std::int64_t>& keys,
               std::vector<std::uint32_t>& segments, bool& integerKeys, std::size_t codeSlot)
        : digests_(digests), keys_(keys), segments_(segments), integerKeys_(integerKeys), codeSlot_(codeSlot),
          mask_(static_cast<std::uint32_t>(digests.size() - 1)) {}

    void Columns(std::span<const ColumnInfo> columns) override {
        fixed_.assign(columns.size(), 0);
        for (std::size_t c = 0; c < columns.size(); ++c) fixed_[c] = IsFixedLength(columns[c].kind) ? 1 : 0;
    }
    void Null(std::size_t c) override {
        hasher_.Null();
        notKey(c);
        if (c == codeSlot_) code(Value{});
    }
    void Integer(std::size_t c, std::int64_t v) override {
        hasher_.Integer(v);
        if (c == 0) key_ = v;
        if (c == codeSlot_) code(v);
    }
    void Double(std::size_t c, double v) override {
        hasher_.Double(v);
        notKey(c);
        if (c == codeSlot_) code(v);
    }
    void Boolean(std::size_t c, bool v) override {
        hasher_.Boolean(v);
        notKey(c);
        if (c == codeSlot_) code(v);
    }
    void Text(std::size_t c, std::string_view v) override {
        if (c < fixed_.size() && fixed_[c]) v = WithoutTrailingPad(v);
        hasher_.Text(v);
        notKey(c);
        if (c == codeSlot_) meeting_.assign(v);
    }
    void Wide(std::size_t c, std::u16string_view v) override {
        if (c < fixed_.size() && fixed_[c]) v = WithoutTrailingPad(v);
        hasher_.Wide(v);
        notKey(c);
        if (c == codeSlot_) code(WideString(v));
    }
    void EndRow() override {
        const auto segment = static_cast<std::uint32_t>(CodeHash(meeting_) & mask_);
        digests_[segment].Add(hasher_.Take());
        keys_.push_back(key_);
        segments_.push_back(segment);
    }

private:
    void notKey(std::size_t c) {
        if (c == 0) integerKeys_ = false;
    }
    void code(const Value& v) { meeting_ = CodeMeetingText(v); }

    std::vector<SegmentDigest>& digests_;
    std::vector<std::int64_t>& keys_;
    std::vector<std::uint32_t>& segments_;
    bool& integerKeys_;
    std::size_t codeSlot_;
    std::uint32_t mask_;
    std::vector<std::uint8_t> fixed_;
    RowHasher hasher_;
    std::string meeting_;
    std::int64_t key_ = 0;
};

}  // namespace

std::string CompareStateFolder(const std::string& historyPath) {
    if (historyPath.empty()) return {};
    const std::filesystem::path history = platform::PathOf(historyPath);
    return platform::Utf8Of(history.parent_path() / "compare-state");
}

SegmentedComparison::SegmentedComparison(const WriterContext& context, CodeComparison& comparison)
    : c_(context), comparison_(comparison) {}

void SegmentedComparison::Add(const TUniTable::StagedRow& row) {
    for (std::size_t c = 0; c < row.values.size(); ++c) {
        if (row.present[c]) {
            hasher_.Add(row.values[c]);
        } else {
            hasher_.Absent();
        }
    }
    const std::size_t code = comparison_.CodeColumn();
    const std::string meeting = row.present[code] ? CodeMeetingText(row.values[code]) : std::string();
    runRows_.push_back({CodeHash(meeting), hasher_.Take()});
}

std::string SegmentedComparison::owner() const {
    // What the run's rows are made of and where they go: a state of another command, source,
    // server or table is never taken for this one's.
    const RunSummary& s = c_.summary;
    std::string text = s.command + " from " + s.sqlServer + "/" + s.sqlDatabase + " to " + s.mysqlServer + ":" +
                       std::to_string(c_.target.Connection().Port()) + "/" + s.mysqlDatabase + "." +
                       c_.target.TableName();
    for (char& ch : text) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    return text;
}

std::string SegmentedComparison::statePath() const {
    if (c_.compareStateFolder.empty()) return {};
    std::string name;
    for (const char ch : c_.target.TableName()) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
        name += plain ? ch : '_';
    }
    return platform::JoinPath(c_.compareStateFolder, name + "-" + hex64(Hash64(owner(), 1)) + ".state");
}

// The table's columns as the server describes them, how this session reads them, and what the
// comparison compares: any change makes the kept digests mean something else.
std::uint64_t SegmentedComparison::definition() {
    TUniConnection& connection = c_.target.Connection();
    std::string text = "1";
    const Value table[] = {FromUtf8(c_.target.TableName())};
    for (const auto& row : QueryRows(connection,
                                     "SELECT COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME, COLUMN_DEFAULT IS NULL, "
                                     "COLUMN_DEFAULT, IS_NULLABLE, EXTRA, GENERATION_EXPRESSION FROM "
                                     "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                                     "ORDER BY ORDINAL_POSITION",
                                     table)) {
        for (const std::string& v : row) text += "\x1f" + v;
        text += "\x1e";
    }
    for (const auto& row : QueryRows(connection,
                                     "SELECT @@character_set_client, @@character_set_results, "
                                     "@@collation_connection, @@hostname, @@port, VERSION(), @@sql_mode",
                                     {})) {
        for (const std::string& v : row) text += "\x1f" + v;
    }
    text += "\x1e";
    for (const std::string& key : comparison_.KeyColumns()) text += key + "\x1f";
    text += "\x1e" + comparison_.ColumnNames()[comparison_.CodeColumn()] + "\x1e";
    for (std::size_t c = 0; c < comparison_.ColumnNames().size(); ++c) {
        if (comparison_.Written()[c]) text += comparison_.ColumnNames()[c] + "\x1f";
    }
    return Hash64(text, 2);
}

SegmentedComparison::TableRead SegmentedComparison::readTable(std::size_t segmentCount) {
    // The key, then the columns the comparison compares, the code among them.
    const std::vector<std::string>& names = comparison_.ColumnNames();
    std::vector<std::string> read = comparison_.KeyColumns();
    auto slotOf = [&](const std::string& column) {
        const auto at = std::find_if(read.begin(), read.end(), [&](const std::string& n) { return SameName(n, column); });
        if (at != read.end()) return static_cast<std::size_t>(at - read.begin());
        read.push_back(column);
        return read.size() - 1;
    };
    const std::size_t codeSlot = slotOf(names[comparison_.CodeColumn()]);
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (comparison_.Written()[c]) slotOf(names[c]);
    }

    TableRead table;
    table.digests.assign(segmentCount, {});
    table.integerKeys = comparison_.KeyColumns().size() == 1;
    // The table holds about as many rows as the run: grown once, not by doubling.
    table.keys.reserve(runRows_.size() + runRows_.size() / 16);
    table.segments.reserve(runRows_.size() + runRows_.size() / 16);
    DigestSink sink(table.digests, table.keys, table.segments, table.integerKeys, codeSlot);
    c_.target.Connection().Use([&](Client& client) {
        std::string sql = "SELECT ";
        for (std::size_t s = 0; s < read.size(); ++s) sql += (s ? ", " : "") + client.QuoteName(read[s]);
        client.Select(sql + " FROM " + client.QuoteName(c_.target.TableName()), {}, sink);
    });
    return table;
}

CodeComparison::Result SegmentedComparison::Compare() {
    CompareCounts& counts = c_.summary.compare;
    const std::string path = statePath();
    if (path.empty()) {
        // Nowhere to keep a state: the whole table, as it always was.
        CodeComparison::Result result = comparison_.Compare();
        counts = {"full", "no place to keep the comparison's state", 0, 0, result.tableRows, 0};
        return result;
    }

    ReadSnapshot snapshot(c_.target.Connection());
    const std::uint64_t defined = definition();
    const std::string whose = owner();
    const std::int64_t now = nowSeconds();
    const std::optional<CompareState> kept = CompareState::Load(path);
    std::string why;
    if (c_.fullCompareEverySeconds <= 0) {
        why = "full_compare_every is 0";
    } else if (!kept) {
        why = "no comparison state kept for this table";
    } else if (kept->owner != whose) {
        why = "the comparison state kept belongs to another command, source or table";
    } else if (kept->definition != defined) {
        why = "the table's definition changed";
    } else if (now < kept->wholeComparedAt || now - kept->wholeComparedAt >= c_.fullCompareEverySeconds) {
        why = "the last full comparison is older than full_compare_every";
    } else if (comparison_.KeyColumns().size() != 1) {
        why = "the table's primary key is not one column";
    }
    const std::size_t segmentCount = why.empty() ? kept->segments.size() : segmentsFor(runRows_.size());
    const auto mask = static_cast<std::uint32_t>(segmentCount - 1);

    TableRead table = readTable(segmentCount);
    if (why.empty() && !table.integerKeys) why = "the table's primary key is not an integer";
    std::vector<SegmentDigest> source(segmentCount);
    for (const RunRow& r : runRows_) source[r.code & mask].Add(r.row);

    std::vector<std::uint8_t> read(segmentCount, 1);
    std::size_t rowsToRead = table.keys.size();
    if (why.empty()) {
        for (std::size_t s = 0; s < segmentCount; ++s) {
            const CompareState::Segment& was = kept->segments[s];
            read[s] = !was.inStep || !(was.source == source[s]) || !(was.table == table.digests[s]);
        }
        rowsToRead = 0;
        for (const std::uint32_t s : table.segments) rowsToRead += read[s];
        // Reading most rows by their keys costs more than reading them all.
        if (rowsToRead * 2 > table.keys.size() + 2000 || rowsToRead > 200000) why = "most of the table's segments changed";
    }
    if (why.empty()) {
        std::vector<std::uint8_t> settled(runRows_.size(), 0);
        for (std::size_t r = 0; r < runRows_.size(); ++r) settled[r] = read[runRows_[r].code & mask] ? 0 : 1;
        auto keys = std::make_shared<std::string>();
        for (std::size_t t = 0; t < table.keys.size(); ++t) {
            if (read[table.segments[t]]) *keys += (keys->empty() ? "" : ",") + std::to_string(table.keys[t]);
        }
        const std::string keyColumn = comparison_.KeyColumns().front();
        comparison_.Restrict(std::move(settled), [keys, keyColumn](Client& client) {
            return keys->empty() ? std::string("1 = 0") : client.QuoteName(keyColumn) + " IN (" + *keys + ")";
        });
    } else {
        std::fill(read.begin(), read.end(), 1);
    }
    CodeComparison::Result result = comparison_.Compare();
    snapshot.End();

    counts.way = why.empty() ? "segments" : "full";
    counts.why = why;
    counts.segments = segmentCount;
    counts.segmentsRead = static_cast<std::size_t>(std::count(read.begin(), read.end(), 1));
    counts.rowsRead = result.tableRows;
    counts.rowsHashed = table.keys.size();
    result.tableRows = table.keys.size();

    // A segment is in step when its run rows all met a table row of their own code, byte for byte,
    // and found it unchanged, and the table holds no other row in it.
    std::vector<std::uint8_t> astray(segmentCount, 0);
    auto mark = [&](std::size_t r) { astray[runRows_[r].code & mask] = 1; };
    for (const std::size_t r : result.added) mark(r);
    for (const auto& changed : result.changed) mark(changed.row);
    for (const auto& ambiguous : result.ambiguous) {
        for (const std::size_t r : ambiguous.rows) mark(r);
    }
    for (const std::size_t r : result.respelled) mark(r);
    CompareState next;
    next.owner = whose;
    next.definition = defined;
    next.wholeComparedAt = counts.way == "full" ? now : kept->wholeComparedAt;
    next.segments.resize(segmentCount);
    for (std::size_t s = 0; s < segmentCount; ++s) {
        next.segments[s] = {source[s], table.digests[s], !astray[s] && source[s].rows == table.digests[s].rows};
    }
    next.Save(path);
    return result;
}

}  // namespace korvalo
