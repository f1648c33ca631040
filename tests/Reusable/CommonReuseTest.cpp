// Decimal separator replacement and the lenient integer conversion of the position edits.
#include <gtest/gtest.h>

#include "Reusable/CommonReuse.h"

namespace {

TEST(CommonReuse, StrToIntRules) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Accepted: an optional sign, leading spaces, and $ or 0x hex prefixes. Refused: trailing
    // spaces, decimals, exponents, and a lone sign or prefix. Decimal 2147483648 is out of range,
    // yet hex $FFFFFFFF wraps to -1.
    const Case cases[] = {
        {"0", true, 0},
        {"12", true, 12},
        {"-7", true, -7},
        {"+5", true, 5},
        {"  42", true, 42},
        {"$1F", true, 31},
        {"0x10", true, 16},
        {"-$10", true, -16},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"$FFFFFFFF", true, -1},
        {"12.5", false, 0},
        {"12,5", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"12 ", false, 0},
        {"1e3", false, 0},
        {"99999999999", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v = 0;
        EXPECT_EQ(TryStrToInt(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(CommonReuse, AtoiAndSeparator) {
    // A string that is not wholly an integer gives 0, not the value of its leading digits.
    EXPECT_EQ(_atoi("12.5"), 0);
    EXPECT_EQ(_atoi("abc"), 0);
    EXPECT_EQ(_atoi("123"), 123);
    EXPECT_EQ(_atoi("-40"), -40);
    // Both '.' and ',' are replaced by the given character.
    EXPECT_EQ(ReplaceDecimalSeparatorWith("1.5,2", ','), "1,5,2");
    EXPECT_EQ(ReplaceDecimalSeparatorWith("1.5,2", '.'), "1.5.2");
    std::string r = ReplaceDecimalSeparator("a.b,c");
    // Without an argument, both separators become the same character and the length stays five.
    EXPECT_EQ(r[1], r[3]);
    EXPECT_EQ(r.size(), 5u);
}

}  // namespace
