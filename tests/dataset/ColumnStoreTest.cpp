// The column store holds its values in the narrowest form a block allows; every value must come
// back exactly as it went in, bit for bit, whatever form its block ended up in.
#include "dataset/ColumnStore.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace korvalo {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(ColumnStore, DoublesComeBackBitForBitInEveryBlockForm) {
    const double awkward[] = {0.0,   -0.0, 12.5,  1.005, 0.1 + 0.2, -2.5,   19.99, 1e15 + 0.5, 21474836.47,
                              -21474836.48, 21474836.48, std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::infinity()};
    // Alone after hundredths (the block widens then), and at the start of a block.
    for (const double v : awkward) {
        SCOPED_TRACE(v);
        ColumnStore store(ColumnStore::Storage::Real);
        for (int i = 0; i < 5000; ++i) store.pushReal((i % 1000 == 999) ? v : i * 0.25);
        store.pushNull();
        store.pushReal(v);
        ASSERT_EQ(store.size(), 5002u);
        for (std::size_t row = 0; row < 5000; ++row) {
            const double want = (row % 1000 == 999) ? v : static_cast<double>(row) * 0.25;
            ASSERT_EQ(bits(store.realAt(row)), bits(want)) << "row " << row;
            ASSERT_FALSE(store.isNull(row));
        }
        EXPECT_TRUE(store.isNull(5000));
        EXPECT_EQ(bits(store.realAt(5001)), bits(v));
    }
}

TEST(ColumnStore, TextOverSixtyFourKibibytesInABlockKeepsEveryValue) {
    ColumnStore bytes(ColumnStore::Storage::Bytes);
    ColumnStore wide(ColumnStore::Storage::Utf16);
    auto text = [](std::size_t row) { return std::string(row % 50, static_cast<char>('a' + row % 26)); };
    for (std::size_t row = 0; row < 9000; ++row) {
        if (row % 11 == 0) {
            bytes.pushNull();
            wide.pushNull();
            continue;
        }
        bytes.pushBytes(text(row));
        wide.pushUtf16(std::u16string(row % 50, static_cast<char16_t>(u'ç' + row % 3)));
    }
    for (std::size_t row = 0; row < 9000; ++row) {
        ASSERT_EQ(bytes.isNull(row), row % 11 == 0);
        ASSERT_EQ(bytes.bytesAt(row), row % 11 == 0 ? std::string() : text(row)) << row;
        ASSERT_EQ(wide.utf16At(row).size(), row % 11 == 0 ? 0 : row % 50) << row;
    }
    // Forgetting rows across a block's edge and writing new ones.
    bytes.truncate(4000);
    bytes.pushBytes("son");
    ASSERT_EQ(bytes.size(), 4001u);
    EXPECT_EQ(bytes.bytesAt(4000), "son");
    EXPECT_EQ(bytes.bytesAt(3999), text(3999));
    EXPECT_FALSE(bytes.isNull(4000));
    bytes.truncate(0);
    bytes.pushNull();
    EXPECT_TRUE(bytes.isNull(0));
}

}  // namespace
}  // namespace korvalo
