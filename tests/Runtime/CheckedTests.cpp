/*
 * Exercises the checked helpers: Add, Sub and Mul raise EIntOverflow when the exact result falls
 * outside the type, while Range conversions and Index bounds checks raise ERangeError.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Runtime/Checked.h"

TEST(Checked, ArithmeticRaisesIntOverflow) {
    EXPECT_EQ(Checked::Add<int32_t>(2, 3), 5);
    EXPECT_THROW(Checked::Add<int32_t>(INT32_MAX, 1), EIntOverflow);
    EXPECT_THROW(Checked::Sub<int32_t>(INT32_MIN, 1), EIntOverflow);
    EXPECT_THROW(Checked::Mul<int32_t>(65536, 65536), EIntOverflow);
    EXPECT_THROW(Checked::Mul<uint32_t>(65536u, 65536u), EIntOverflow);
    // 65535 × 65537 is 2^32 − 1, the largest uint32_t, so it is the exact edge; one step past it,
    // 65536², throws above.
    EXPECT_EQ(Checked::Mul<uint32_t>(65535u, 65537u), 0xFFFFFFFFu);
}

TEST(Checked, RangeAndIndexRaiseRangeError) {
    EXPECT_EQ(Checked::Range<uint32_t>(int64_t{4000000000}), 4000000000u);
    EXPECT_THROW(Checked::Range<uint32_t>(-1), ERangeError);
    EXPECT_THROW(Checked::Range<int32_t>(uint32_t{0x80000000u}), ERangeError);
    EXPECT_NO_THROW(Checked::Index(0, 1));
    EXPECT_THROW(Checked::Index(1, 1), ERangeError);
    EXPECT_THROW(Checked::Index(-1, 10), ERangeError);
    try {
        Checked::Index(5, 2);
    } catch (const ERangeError& e) {
        EXPECT_EQ(e.Message(), "Range check error");
    }
}
