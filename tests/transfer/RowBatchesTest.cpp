// The run's batch bookkeeping on rows held in memory: a writer of the test's own that refuses
// what a unique key without letter case and a CHECK constraint would refuse, and a loop that
// reads, dedupes and hands rows over as the run loop does. No servers.
#include "db/EUniError.h"
#include "transfer/Narrowing.h"
#include "transfer/RowBatches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace korvalo {
namespace {

std::string folded(std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    return code;
}

struct Binding final : HeldRows {
    std::vector<std::string> codes;
    std::size_t cuts = 0;
    std::size_t Count() const override { return codes.size(); }
    std::size_t Cuts() const override { return cuts; }
    void Forget(std::size_t rows) override { codes.resize(std::min(rows, codes.size())); }
};

// Batches of up to batchRows rows; pipelined: a batch is written while the next is made, and its
// refusal comes from the next Flush or Sync.
class Writer final : public BatchWriter {
public:
    Writer(Binding& binding, std::size_t batchRows, bool pipelined)
        : binding_(binding), batchRows_(batchRows), pipelined_(pipelined) {}

    std::vector<std::string> table;
    std::size_t sends = 0;

    void Check() override {}
    void Begin() override {}
    void Add() override { held_.push_back(binding_.codes.back()); }
    bool Full() const override { return held_.size() >= batchRows_; }
    void Flush() override {
        Sync();
        if (held_.empty()) return;
        sending_.swap(held_);
        held_.clear();
        if (!pipelined_) write();
    }
    void Sync() override {
        if (!sending_.empty()) write();
    }
    bool InFlight() const override { return !sending_.empty(); }
    void Drop() override {
        held_.clear();
        sending_.clear();
    }
    void Finish() override {}
    void Abandon() noexcept override {}
    std::size_t Written() const override { return table.size(); }
    TableChange TableChanged() const override { return TableChange::Unchanged; }
    std::string TableState() const override { return {}; }

private:
    // All rows of the batch or none, the first row in order that breaks a rule giving the error.
    void write() {
        ++sends;
        std::vector<std::string> batch;
        batch.swap(sending_);
        std::set<std::string> keys;
        for (const std::string& code : table) keys.insert(folded(code));
        for (const std::string& code : batch) {
            if (code.find('-') != std::string::npos) {
                throw EUniError("CONSTRAINT `fiyat_pozitif` failed for `urunler` (" + code + ")", 4025, Fault::Row);
            }
            if (!keys.insert(folded(code)).second) {
                throw EUniError("Duplicate entry '" + code + "' for key 'barkod_u'", 1062, Fault::Row);
            }
        }
        table.insert(table.end(), batch.begin(), batch.end());
    }

    Binding& binding_;
    std::vector<std::string> held_, sending_;
    std::size_t batchRows_;
    bool pipelined_;
};

struct Panes final : TransferView {
    std::vector<std::string> entries;
    void SetProgress(const std::string&) override {}
    void ClearPanes() override {}
    void AddDuplicateNotice(const WideString& text) override { entries.push_back("notice " + ToUtf8(text)); }
    void AddErrorEntry(const std::string& text) override { entries.push_back("error " + text); }
    void ProcessMessages() override {}
    void ShowClosingMessage(const std::string&) override {}
};

struct Outcome {
    std::vector<std::string> entries, table;
    RowCounts counts;
    std::size_t cuts = 0, sends = 0;
};

// The run loop on codes: "" is skipped, "!" is refused before the server, an exact code seen
// before is a duplicate, a code with "é" has a text cut.
Outcome run(const std::vector<std::string>& source, std::size_t batchRows, bool pipelined, bool guarded = true) {
    Binding binding;
    Writer writer(binding, batchRows, pipelined);
    Panes panes;
    RowBatches batches(writer, binding, panes, guarded);
    const auto total = static_cast<std::int32_t>(source.size());
    for (std::int32_t i = 1; i <= total; ++i) {
        const std::string& code = source[static_cast<std::size_t>(i - 1)];
        batches.Begin(i);
        if (std::find(binding.codes.begin(), binding.codes.end(), code) != binding.codes.end()) {
            batches.Duplicate(FromUtf8("Zaten mevcut: " + code));
        } else if (code.empty()) {
            batches.Skipped();
        } else if (code == "!") {
            batches.Refused(Exception("no code"));
        } else {
            binding.codes.push_back(code);
            if (code.find("é") != std::string::npos) ++binding.cuts;
            batches.Add();
        }
        if (!batches.Due(i == total)) continue;
        if (const auto resume = batches.Flush(i == total)) i = *resume - 1;
    }
    EXPECT_EQ(binding.codes, writer.table);
    return {panes.entries, writer.table, batches.Counts(), binding.cuts - batches.DiscardedCuts(), writer.sends};
}

std::vector<std::string> sampleSource() {
    std::vector<std::string> source;
    for (int i = 0; i < 1000; ++i) source.push_back("K" + std::to_string(i) + (i % 50 == 0 ? "é" : ""));
    source[10] = "";
    source[20] = "!";
    source[30] = "K5";
    source[333] = "k301";      // the key refuses it; the exact duplicate test does not see it
    source[334] = "k301";      // refused again: not a duplicate, since it was never written
    source[500] = "K-1";       // the CHECK refuses it
    source[501] = "K50é";      // a duplicate of a row before it
    source[998] = "k997";      // refused in the last batch
    source[999] = "K0é";       // the last row is a duplicate
    return source;
}

TEST(RowBatches, GiveWhatRowByRowGivesWhateverTheBatches) {
    const std::vector<std::string> source = sampleSource();
    const Outcome byRow = run(source, 1, false);
    EXPECT_EQ(byRow.counts.refused, 5u);
    EXPECT_EQ(byRow.counts.duplicates, 3u);
    EXPECT_EQ(byRow.counts.skipped, 1u);
    ASSERT_EQ(byRow.table.size(), 1000u - 9u);
    ASSERT_EQ(byRow.entries.size(), 8u);
    EXPECT_EQ(byRow.entries[2], "error Exception class name = EUniError\r\nException message = Duplicate entry "
                                "'k301' for key 'barkod_u'");
    for (const std::size_t rows : {2, 7, 100, 2000}) {
        for (const bool pipelined : {false, true}) {
            SCOPED_TRACE(std::to_string(rows) + (pipelined ? " rows, pipelined" : " rows"));
            const Outcome batched = run(source, rows, pipelined);
            EXPECT_EQ(batched.entries, byRow.entries);
            EXPECT_EQ(batched.table, byRow.table);
            EXPECT_EQ(batched.counts.refused, byRow.counts.refused);
            EXPECT_EQ(batched.counts.duplicates, byRow.counts.duplicates);
            EXPECT_EQ(batched.counts.skipped, byRow.counts.skipped);
            EXPECT_EQ(batched.cuts, byRow.cuts);
        }
    }
}

// A refusal costs about two sends per halving of its batch, not one send per row of it.
TEST(RowBatches, NarrowARefusedBatchByHalving) {
    const std::vector<std::string> source = sampleSource();
    const Outcome batched = run(source, 2000, true);
    // One batch, then for each of the four refusals the server finds: at most 10 halvings of
    // its 1,000 rows, and the rest of the batch again. Row by row would be 1,000 sends a refusal.
    EXPECT_LE(batched.sends, 1u + 4u * (10u + 1u));
}

// A command that logs no refusals ends with the refusal of the first row the server refuses.
TEST(RowBatches, UnguardedRefusalEndsTheRunWithThatRowsError) {
    std::vector<std::string> source = sampleSource();
    source[20] = "K20";
    for (const std::size_t rows : {1, 100}) {
        try {
            run(source, rows, true, false);
            FAIL() << "no refusal";
        } catch (const EUniError& e) {
            EXPECT_EQ(e.Message(), "Duplicate entry 'k301' for key 'barkod_u'");
        }
    }
}

// Rows sent in batches from the front, as a writer that applies held rows sends them: a statement
// of several rows is refused whole when one of them is refused.
struct Narrowed {
    std::vector<std::size_t> refused;
    std::size_t statements = 0;
};
Narrowed sendNarrowed(std::size_t rows, const std::set<std::size_t>& refusing, std::size_t batchRows) {
    Narrowed out;
    Narrowing narrowing;
    for (std::size_t at = 0; at < rows;) {
        const std::size_t n = narrowing.Active() ? narrowing.Next() : std::min(batchRows, rows - at);
        ++out.statements;
        if (refusing.lower_bound(at) == refusing.lower_bound(at + n)) {
            narrowing.WentIn(n);
            at += n;
        } else if (narrowing.Refused(n)) {
            out.refused.push_back(at++);
        }
    }
    return out;
}

TEST(Narrowing, FindsEachRefusedRowInOrderAtAFewStatementsARefusal) {
    struct Case {
        std::size_t rows, batchRows;
        std::set<std::size_t> refusing;
        std::size_t mostStatements;
    };
    const Case cases[] = {
        {1000, 1000, {}, 1},
        {1, 1000, {0}, 1},
        {1000, 1000, {0}, 2 * 10 + 1},
        {1000, 1000, {999}, 2 * 10 + 1},
        {1000, 1000, {500, 501}, 2 * (2 * 10 + 1)},
        {1000, 100, {3, 40, 41, 42, 777}, 10 + 5 * (2 * 7 + 1)},
        {7, 1000, {0, 1, 2, 3, 4, 5, 6}, 7 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.refusing.size()) + " refused");
        const Narrowed n = sendNarrowed(c.rows, c.refusing, c.batchRows);
        EXPECT_EQ(n.refused, std::vector<std::size_t>(c.refusing.begin(), c.refusing.end()));
        EXPECT_LE(n.statements, c.mostStatements);
    }
}

// A refusal that may not be of the rows suspected: they go again alone, and a row that goes in is
// written.
TEST(Narrowing, SuspectedRowsThatGoInAreWritten) {
    Narrowing narrowing;
    narrowing.Suspect(1);
    ASSERT_TRUE(narrowing.Active());
    EXPECT_EQ(narrowing.Next(), 1u);
    narrowing.WentIn(1);
    EXPECT_FALSE(narrowing.Active());
}

}  // namespace
}  // namespace korvalo
