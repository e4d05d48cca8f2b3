/*
 * Checks StrToInt against a table of texts. It accepts decimal with leading spaces and a sign, and
 * hexadecimal written with "$" or "0x"/"0X". Hexadecimal up to 32 bits is taken as a signed bit
 * pattern, so "$FFFFFFFF" gives -1, while decimal outside the int32 range is refused. A refused
 * text throws EConvertError, whose message quotes it.
 */
#include "base/Exception.h"
#include "base/StrToInt.h"

#include <gtest/gtest.h>

#include <optional>

namespace korvalo {
namespace {

struct Case {
    const char* text;
    std::optional<std::int32_t> value;  // nullopt: must be refused
};

TEST(StrToInt, AcceptsThePlatformsNotationsAndRefusesTheRest) {
    // Leading spaces are allowed but a tab, trailing space, decimal point or bare prefix is not.
    // "4294967296" and "$100000000" are refused even though they fit in 33 bits.
    const Case cases[] = {
        {"3307", 3307},          {" 3307", 3307},         {"  -12", -12},
        {"+7", 7},               {"$FF", 255},            {"0x1f", 31},
        {"0X10", 16},            {"-$10", -16},           {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN}, {"$FFFFFFFF", -1},    {"0", 0},
        {"3307 ", std::nullopt}, {"33o7", std::nullopt},  {"", std::nullopt},
        {" ", std::nullopt},     {"-", std::nullopt},     {"$", std::nullopt},
        {"0x", std::nullopt},    {"4294967296", std::nullopt},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt},
        {"$100000000", std::nullopt}, {"\t1", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value) {
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError);
        }
    }
}

TEST(StrToInt, ErrorNamesTheTextAndItsClass) {
    try {
        StrToInt("33o7");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The message quotes the text as given, and ClassName reports the exception's class by
        // name.
        EXPECT_EQ(e.Message(), "'33o7' is not a valid integer value");
        EXPECT_EQ(e.ClassName(), "EConvertError");
    }
}

}  // namespace
}  // namespace korvalo
