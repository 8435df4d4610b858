// Conversions between jiffies, milliseconds, microseconds, nanoseconds and
// seconds-plus-nanoseconds values, and the calendar formula.
#include <gtest/gtest.h>

#include <orvek/jiffies.h>
#include <orvek/ktime.h>
#include <orvek/time.h>

namespace {

// One jiffy is 10 ms, and a started jiffy counts as a whole one: 11 ms gives 2. Millisecond inputs
// with the top bit set count as unlimited and give the cap, 1073741822. For microseconds the last
// exact input is 4294947296, the low 32 bits of that cap times 10000; one more gives the cap.
TEST(TimeConversions, MillisecondsAndMicrosecondsRoundUpToJiffies)
{
    struct {
        unsigned in;
        unsigned long ms, us;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {10, 1, 1},
        {11, 2, 1},
        {10000, 1000, 1},
        {10001, 1001, 2},
        {0x80000000u, 1073741822, 214749},
        {4294947296u, 1073741822, 429495},
        {4294947297u, 1073741822, 1073741822},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(orvek::__msecs_to_jiffies(c.in), c.ms);
        EXPECT_EQ(orvek::__usecs_to_jiffies(c.in), c.us);
    }
    EXPECT_EQ(orvek::jiffies_to_msecs(7), 70u);
    EXPECT_EQ(orvek::jiffies_to_usecs(7), 70000u);
}

// One nanosecond over a second costs a further jiffy, 101, while an exact 2.01 s stays at 201. The
// large case gives 1073741800, which is 22 below the cap in the test above.
TEST(TimeConversions, TimespecToJiffiesRoundsUpAndSaturates)
{
    orvek::timespec64 ts = {1, 1};
    EXPECT_EQ(orvek::timespec64_to_jiffies(&ts), 101u);
    ts = {2, 10000000};
    EXPECT_EQ(orvek::timespec64_to_jiffies(&ts), 201u);
    ts = {10737418, 0};
    EXPECT_EQ(orvek::timespec64_to_jiffies(&ts), 1073741800u);
    orvek::jiffies_to_timespec64(250, &ts);
    EXPECT_EQ(ts.tv_sec, 2);
    EXPECT_EQ(ts.tv_nsec, 500000000);
}

// The opposite of the conversions above: 19999999 ns, one short of two jiffies, gives 1. User
// clock ticks also run at 100 a second, so jiffies map to them unchanged.
TEST(TimeConversions, NanosecondsToJiffiesTruncate)
{
    EXPECT_EQ(orvek::nsecs_to_jiffies(19999999), 1u);
    EXPECT_EQ(orvek::nsecs_to_jiffies64(20000000), 2u);
    EXPECT_EQ(orvek::jiffies64_to_nsecs(3), 30000000u);
    EXPECT_EQ(orvek::jiffies64_to_msecs(3), 30u);
    EXPECT_EQ(orvek::nsec_to_clock_t(25000000), 2u);
    EXPECT_EQ(orvek::jiffies_to_clock_t(42), 42u);
}

// The nanoseconds must stay within 0 to 999999999, so -1 ns becomes -1 s plus 999999999 ns. An
// exact -1 s borrows nothing.
TEST(TimeConversions, NanosecondsToTimespecFloorsNegativeValues)
{
    orvek::timespec64 ts = orvek::ns_to_timespec64(-1);
    EXPECT_EQ(ts.tv_sec, -1);
    EXPECT_EQ(ts.tv_nsec, 999999999);
    ts = orvek::ns_to_timespec64(0);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
    ts = orvek::ns_to_timespec64(-1000000000);
    EXPECT_EQ(ts.tv_sec, -1);
    EXPECT_EQ(ts.tv_nsec, 0);
    orvek::kernel_old_timeval tv = orvek::ns_to_kernel_old_timeval(1500002000);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500002);
}

// Works both ways: 2.5 s of nanoseconds carries two seconds up, and -1 ns borrows one from the 5.
TEST(TimeConversions, NormalisingMovesWholeSeconds)
{
    orvek::timespec64 ts;
    orvek::set_normalized_timespec64(&ts, 5, 2500000000ll);
    EXPECT_EQ(ts.tv_sec, 7);
    EXPECT_EQ(ts.tv_nsec, 500000000);
    orvek::set_normalized_timespec64(&ts, 5, -1);
    EXPECT_EQ(ts.tv_sec, 4);
    EXPECT_EQ(ts.tv_nsec, 999999999);
}

// March 2000 follows the leap day of a century year. The 2038 case is 2 to the power 31, one more
// than a signed 32-bit count can hold.
TEST(TimeConversions, GaussCalendarFormula)
{
    EXPECT_EQ(orvek::mktime64(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(orvek::mktime64(2000, 3, 1, 0, 0, 0), 951868800);
    EXPECT_EQ(orvek::mktime64(2038, 1, 19, 3, 14, 8), 0x80000000ll);
    // A leap second counts as the next minute's first.
    EXPECT_EQ(orvek::mktime64(2016, 12, 31, 23, 59, 60), orvek::mktime64(2017, 1, 1, 0, 0, 0));
}

// The nanoseconds add up to 1.2 s, and their carry pushes the seconds past the largest value. The
// result is then that value with zero nanoseconds.
TEST(TimeConversions, SafeAddSaturatesOnOverflow)
{
    orvek::timespec64 a = {0x7fffffffffffffffll - 1, 600000000}, b = {1, 600000000};
    orvek::timespec64 r = orvek::timespec64_add_safe(a, b);
    EXPECT_EQ(r.tv_sec, 0x7fffffffffffffffll);
    EXPECT_EQ(r.tv_nsec, 0);
    r = orvek::timespec64_add_safe({1, 600000000}, {2, 600000000});
    EXPECT_EQ(r.tv_sec, 4);
    EXPECT_EQ(r.tv_nsec, 200000000);
}

// Division drops the fraction towards zero, so -2.5 gives -2 and not -3. The last divisor needs
// more than 32 bits.
TEST(Ktime, AddSafeAndDivision)
{
    EXPECT_EQ(orvek::ktime_add_safe(orvek::KTIME_MAX - 5, 10), orvek::KTIME_MAX);
    EXPECT_EQ(orvek::ktime_add_safe(5, 10), 15);
    EXPECT_EQ(orvek::__ktime_divns(-25000000, 10000000), -2);
    EXPECT_EQ(orvek::__ktime_divns(0x7000000000000000ll, 0x100000000ll), 0x70000000);
}

}  // namespace
