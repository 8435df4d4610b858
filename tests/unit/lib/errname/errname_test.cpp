// Symbolic error names.
#include <gtest/gtest.h>

#include <orvek/errname.h>
#include <orvek/errno.h>

namespace {

// Positive numbers give the bare name and negative ones the same name with a dash, so 517 and
// -EPROBE_DEFER differ only in that dash.
TEST(Errname, SignGivesTheDash)
{
    EXPECT_STREQ(orvek::errname(-12), "-ENOMEM");
    EXPECT_STREQ(orvek::errname(12), "ENOMEM");
    EXPECT_STREQ(orvek::errname(-orvek::EPROBE_DEFER), "-EPROBE_DEFER");
    EXPECT_STREQ(orvek::errname(517), "EPROBE_DEFER");
    EXPECT_STREQ(orvek::errname(-11), "-EAGAIN");
    EXPECT_STREQ(orvek::errname(-35), "-EDEADLK");
    EXPECT_STREQ(orvek::errname(-58), "-EDEADLOCK");
    EXPECT_STREQ(orvek::errname(-133), "-EHWPOISON");
    EXPECT_STREQ(orvek::errname(-512), "-ERESTARTSYS");
    EXPECT_STREQ(orvek::errname(-530), "-ERECALLCONFLICT");
}

TEST(Errname, GapsAndOutOfRange)
{
    // 41 is tried with both signs because a gap has no name either way. The last value is INT_MIN,
    // written as a subtraction since 2147483648 does not fit an int; negating it would overflow.
    for (int e : {0, -41, -520, -134, -511, -531, 41, 4095, -2147483647 - 1})
        EXPECT_EQ(orvek::errname(e), nullptr) << e;
}

}  // namespace
