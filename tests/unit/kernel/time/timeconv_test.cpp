// Calendar conversion of seconds since 1970 against the host C library's
// gmtime_r, and the timecounter's reads and conversions of a counter that
// the test moves by hand.
#define _TIME_BITS 64
// glibc accepts 64-bit time only together with 64-bit file offsets, and both macros must be set
// before the first system header is read.
#define _FILE_OFFSET_BITS 64
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include <orvek/time.h>
#include <orvek/timecounter.h>

namespace {

// The fields follow the tm conventions: year counts from 1900, mon and yday from 0, and wday from
// Sunday as 0. So 2000-02-29 is year 100, mon 1, yday 59 (31 days of January plus 28).
struct civil {
    long year;
    int mon, mday, hour, min, sec, wday, yday;
};

civil of(orvek::s64 secs, int offset)
{
    orvek::tm t;
    orvek::time64_to_tm(secs, offset, &t);
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday};
}

TEST(Calendar, FixedDates)
{
    struct {
        orvek::s64 secs;
        // Seconds added before the split into fields: 84600 + 3600 = 88200, which is one day and
        // 1800 seconds, so 00:30 on January 2nd.
        int offset;
        civil expect;
    } cases[] = {
        {0, 0, {70, 0, 1, 0, 0, 0, 4, 0}},                 // Thursday 1970-01-01
        {951782400, 0, {100, 1, 29, 0, 0, 0, 2, 59}},      // 2000-02-29, a leap century
        {-1, 0, {69, 11, 31, 23, 59, 59, 3, 364}},         // Wednesday 1969-12-31
        {84600, 3600, {70, 0, 2, 0, 30, 0, 5, 1}},         // 23:30 plus an hour: the next day
        {4107542400ll, 0, {200, 2, 1, 0, 0, 0, 1, 59}},    // 2100-03-01, 2100 is no leap year
        {-62135596800ll, 0, {-1899, 0, 1, 0, 0, 0, 1, 0}}, // 0001-01-01, a Monday
    };
    for (const auto& c : cases) {
        civil got = of(c.secs, c.offset);
        EXPECT_EQ(got.year, c.expect.year) << c.secs;
        EXPECT_EQ(got.mon, c.expect.mon) << c.secs;
        EXPECT_EQ(got.mday, c.expect.mday) << c.secs;
        EXPECT_EQ(got.hour, c.expect.hour) << c.secs;
        EXPECT_EQ(got.min, c.expect.min) << c.secs;
        EXPECT_EQ(got.sec, c.expect.sec) << c.secs;
        EXPECT_EQ(got.wday, c.expect.wday) << c.secs;
        EXPECT_EQ(got.yday, c.expect.yday) << c.secs;
    }
}

TEST(Calendar, AgreesWithTheHostLibraryOverRandomSecondsAndOffsets)
{
    // The sampled range needs more than 32 bits; a narrower time_t would cut the value in the cast
    // below.
    static_assert(sizeof(time_t) == 8, "the host's 64-bit time interface");
    // A fixed seed repeats the same samples on each run with the same library.
    std::mt19937_64 rng(7);
    // Years -9999 to 9999 around 1970, offsets of a day either way.
    std::uniform_int_distribution<long long> secs(-377705116800ll, 253402300799ll);
    std::uniform_int_distribution<int> offset(-86400, 86400);
    for (int i = 0; i < 200000; ++i) {
        long long s = secs(rng);
        // Every fourth round uses no offset, so the plain conversion is covered as well.
        int off = i % 4 ? offset(rng) : 0;
        // gmtime_r takes no offset, so it is added to the seconds first. The two sides agree only
        // if time64_to_tm treats its offset as a plain shift of the time.
        time_t host_secs = time_t(s + off);
        // The qualified name picks the host's structure, not orvek::tm.
        struct ::tm h;
        ASSERT_NE(gmtime_r(&host_secs, &h), nullptr);
        civil got = of(s, off);
        ASSERT_EQ(got.year, h.tm_year) << s << " " << off;
        ASSERT_EQ(got.mon, h.tm_mon) << s << " " << off;
        ASSERT_EQ(got.mday, h.tm_mday) << s << " " << off;
        ASSERT_EQ(got.hour, h.tm_hour) << s << " " << off;
        ASSERT_EQ(got.min, h.tm_min) << s << " " << off;
        ASSERT_EQ(got.sec, h.tm_sec) << s << " " << off;
        ASSERT_EQ(got.wday, h.tm_wday) << s << " " << off;
        ASSERT_EQ(got.yday, h.tm_yday) << s << " " << off;
    }
}

// A 32-bit counter at 770/256 ns per count: mult 770, shift 8, so 256
// counts make exactly 770 ns.
orvek::u64 counter_value;
orvek::u64 read_counter(const orvek::cycle_source*) { return counter_value; }
constexpr orvek::cycle_source counter = {.read = read_counter, .mask = 0xffffffffull, .mult = 770, .shift = 8};

TEST(Timecounter, ReadsKeepTheFractionsAndWrapWithTheCounter)
{
    // Sixteen counts before the 32-bit wrap, so the 16th step of the loop below brings the counter
    // to 0.
    counter_value = 0xfffffff0;
    orvek::timecounter tc;
    orvek::timecounter_init(&tc, &counter, 1000);
    EXPECT_EQ(orvek::timecounter_read(&tc), 1000u);
    // One count at a time: 770/256 ns each, no nanosecond lost.
    for (int i = 0; i < 256; ++i) {
        counter_value = (counter_value + 1) & 0xffffffffull;
        orvek::timecounter_read(&tc);
    }
    // One count is 770/256 ns, that is 3 ns and a remainder of 2/256. Dropping the remainder at
    // each read would give 256 * 3 = 768 ns; carrying it in frac gives 770 and leaves frac at 0.
    EXPECT_EQ(tc.nsec, 1000u + 770u) << "across the counter's wrap";
    EXPECT_EQ(tc.frac, 0u);
}

TEST(Timecounter, CountsBeforeTheLastReadConvertToEarlierTimes)
{
    counter_value = 5000;
    orvek::timecounter tc;
    orvek::timecounter_init(&tc, &counter, 1000000);
    counter_value = 5256;
    orvek::timecounter_read(&tc);
    EXPECT_EQ(tc.nsec, 1000000u + 770u);
    // 256 counts after the last read add another 770 ns to the 770 already accumulated.
    EXPECT_EQ(orvek::timecounter_cyc2time(&tc, 5256 + 256), 1000000u + 1540u);
    // The count lies 256 before cycle_last. Taken as a forward distance it would be nearly a full
    // turn of the counter, so it has to be converted backwards.
    EXPECT_EQ(orvek::timecounter_cyc2time(&tc, 5000), 1000000u) << "a value before the last read";
    EXPECT_LT(orvek::timecounter_cyc2time(&tc, 5255), tc.nsec);
    EXPECT_EQ(tc.cycle_last, 5256u) << "conversions change nothing";
}

}  // namespace
