// Row hashes and segment digests: what must tell rows apart does, without a server.
#include "transfer/merge/CompareState.h"
#include "transfer/merge/RowDigest.h"

#include "base/Platform.h"

#include <gtest/gtest.h>

#include <set>

namespace korvalo {
namespace {

std::uint64_t hashOf(std::initializer_list<Value> values) {
    RowHasher h;
    for (const Value& v : values) h.Add(v);
    return h.Take();
}

// Rows that differ only where a careless encoding would join them give different hashes.
TEST(RowDigest, TellsApartWhatAJoinedTextWouldNot) {
    const std::vector<std::pair<std::vector<Value>, std::vector<Value>>> pairs = {
        {{Value{}}, {AnsiString()}},                                      // NULL against ''
        {{AnsiString("ab"), AnsiString("c")}, {AnsiString("a"), AnsiString("bc")}},  // where a text ends
        {{AnsiString("a|b"), Value{}}, {AnsiString("a"), AnsiString("b")}},
        {{0.1 + 0.2}, {0.3}},                                             // one bit of a double
        {{std::int64_t{1}}, {1.0}},                                       // kinds
        {{std::int64_t{1}}, {true}},
        {{AnsiString("1")}, {std::int64_t{1}}},
        {{AnsiString("ABC")}, {AnsiString("abc")}},                       // case
        {{AnsiString("abc")}, {AnsiString("abc ")}},                      // a trailing blank
        {{AnsiString("x"), AnsiString("y")}, {AnsiString("y"), AnsiString("x")}},  // order
    };
    for (const auto& [a, b] : pairs) {
        RowHasher x, y;
        for (const Value& v : a) x.Add(v);
        for (const Value& v : b) y.Add(v);
        EXPECT_NE(x.Take(), y.Take());
    }
    RowHasher absent, null;
    absent.Absent();
    null.Null();
    EXPECT_NE(absent.Take(), null.Take());
    EXPECT_EQ(hashOf({AnsiString("KOD-1"), 2.5}), hashOf({AnsiString("KOD-1"), 2.5}));
}

// Two rows that swap values, a row held twice, and rows that would cancel out under XOR all change a
// segment's digest.
TEST(RowDigest, ASegmentsDigestSeesSwapsAndDuplicates) {
    auto digest = [](std::initializer_list<std::uint64_t> rows) {
        SegmentDigest d;
        for (const std::uint64_t r : rows) d.Add(r);
        return d;
    };
    const std::uint64_t a = hashOf({AnsiString("A"), 1.5}), b = hashOf({AnsiString("B"), 2.5});
    const std::uint64_t swappedA = hashOf({AnsiString("A"), 2.5}), swappedB = hashOf({AnsiString("B"), 1.5});
    EXPECT_NE(digest({a, b}), digest({swappedA, swappedB}));
    EXPECT_NE(digest({a, b}), digest({a, b, b}));
    EXPECT_NE(digest({a, a, b}), digest({b}));  // XOR would fold a twice to nothing
    EXPECT_EQ(digest({a, b}), digest({b, a}));
    // The sum carries into its upper half rather than losing it.
    EXPECT_NE(digest({~0ull, 1}), digest({0, 0}));

    std::set<std::uint64_t> codes;
    for (int i = 0; i < 100000; ++i) codes.insert(CodeHash(CodeMeetingText(AnsiString("869" + std::to_string(i)))));
    EXPECT_EQ(codes.size(), 100000u);
}

// The state is read back as it was written, and anything else is no state at all.
TEST(CompareState, ReadsBackWhatItWroteAndNothingElse) {
    platform::PrivateFolder folder("korvalo-state-test");
    const std::string path = platform::JoinPath(folder.path(), "urunler.state");
    CompareState state;
    state.owner = "products-2008 from a/b to c:3306/d.urunler";
    state.definition = 0x1234;
    state.wholeComparedAt = 1700000000;
    state.segments.resize(16);
    state.segments[3].source.Add(7);
    state.segments[3].table.Add(~0ull);
    state.segments[3].table.Add(5);
    state.segments[5].inStep = true;
    ASSERT_TRUE(state.Save(path));
    const std::optional<CompareState> back = CompareState::Load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->owner, state.owner);
    EXPECT_EQ(back->definition, state.definition);
    EXPECT_EQ(back->wholeComparedAt, state.wholeComparedAt);
    ASSERT_EQ(back->segments.size(), 16u);
    for (std::size_t s = 0; s < 16; ++s) {
        EXPECT_EQ(back->segments[s].source, state.segments[s].source);
        EXPECT_EQ(back->segments[s].table, state.segments[s].table);
        EXPECT_EQ(back->segments[s].inStep, state.segments[s].inStep);
    }
    EXPECT_FALSE(CompareState::Load(path + ".missing"));
    std::FILE* f = platform::OpenFile(path, "ab");
    std::fputs("x", f);
    std::fclose(f);
    EXPECT_FALSE(CompareState::Load(path));  // a record cut short or one too long
}

}  // namespace
}  // namespace korvalo
