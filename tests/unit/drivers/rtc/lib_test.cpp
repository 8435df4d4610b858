// The calendar arithmetic of real-time clocks against python3's datetime and
// calendar: seconds to broken-down time and back over random seconds of the
// years 1-9999 and a table of edges, validity against datetime's acceptance,
// the month and year-day tables, and the ktime conversions.
#include <orvek/errno.h>
#include <orvek/rtc.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.h"

namespace {

using orvek::rtc_time;
// Plain 64-bit integers: the kernel's s64 carries an alignment attribute.
using s64 = long long;

// 0001-01-01 00:00:00 and 9999-12-31 23:59:59.
constexpr s64 YEAR1 = -62135596800ll;
constexpr s64 YEAR9999_END = 253402300799ll;

// Joins eight fields with single spaces in the oracle's reply order, so a whole time compares as
// one string. The values stay raw: years since 1900, months from 0. Second 0 gives "70 0 1 0 0 0 4
// 1". tm_isdst is left out, so a test that cares about it must check it separately.
std::string fields(const rtc_time& tm)
{
    // Eight ints of at most 11 characters, seven spaces and the terminator need 96 bytes, so no
    // value is cut off.
    char buf[128];
    snprintf(buf, sizeof(buf), "%d %d %d %d %d %d %d %d", tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec, tm.tm_wday, tm.tm_yday);
    return buf;
}

// Sends a batch of requests and returns the replies, which callers match by index: want[i] answers
// req[i]. The first letter picks the question: t breaks seconds down, s turns a date into seconds,
// v asks for validity, m for a month's length and y for a day's place in its year.
std::vector<std::string> oracle(const std::vector<std::string>& req)
{
    return testsupport::python_oracle(ORVEK_PYTHON3, ORVEK_CALENDAR_ORACLE, req);
}

// Seconds where the calendar turns over or the counter widths run out.
const s64 edge_seconds[] = {
    0, -1, 1, 86399, 86400, -86400, -86401,
    951782400,       // 2000-02-29
    951868800,       // 2000-03-01
    946684799,       // 1999-12-31 23:59:59
    68256000,        // 1972-02-29
    -2203891200ll,   // 1900-03-01 (1900 is not a leap year)
    -2208988800ll,   // 1900-01-01
    4107456000ll,    // 2100-02-28
    4107542400ll,    // 2100-03-01
    2147483647ll, 2147483648ll, -2147483648ll, -2147483649ll,  // the 32-bit signed edges
    4294967295ll, 4294967296ll,                                // the 32-bit unsigned edges (2106)
    13574563200ll,   // 2400-02-29
    YEAR1, YEAR1 + 86399, YEAR1 + 86400 * 59, YEAR9999_END, YEAR9999_END - 86400 * 306,
};

TEST(RtcTime64ToTm, MatchesDatetime)
{
    std::vector<s64> secs(std::begin(edge_seconds), std::end(edge_seconds));
    // The fixed seed repeats the same draws on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(20270101);
    // The bounds are inclusive and stop where datetime's years do, since the oracle has no answer
    // beyond them.
    std::uniform_int_distribution<s64> any(YEAR1, YEAR9999_END);
    // Also near 1970 and 2038, where clocks spend their lives.
    std::uniform_int_distribution<s64> near(-4000000000ll, 4300000000ll);
    // Odd rounds draw from the full span and even ones from the near span, 1500 each.
    for (int i = 0; i < 3000; i++)
        secs.push_back(i % 2 ? any(rng) : near(rng));

    std::vector<std::string> req;
    for (s64 s : secs)
        req.push_back("t " + std::to_string(s));
    std::vector<std::string> want = oracle(req);
    for (size_t i = 0; i < secs.size(); i++) {
        rtc_time tm;
        // The fill pattern exposes a field that the conversion leaves unwritten, which might
        // otherwise pass by holding a lucky 0. The tm_isdst check below depends on this.
        memset(&tm, 0x5a, sizeof(tm));
        orvek::rtc_time64_to_tm(secs[i], &tm);
        EXPECT_EQ(fields(tm), want[i]) << secs[i];
        EXPECT_EQ(tm.tm_isdst, 0) << secs[i];
        // Feeds back the time just produced, so the two conversions must be exact inverses, also
        // for seconds before 1970.
        EXPECT_EQ(orvek::rtc_tm_to_time64(&tm), secs[i]) << secs[i];
    }
}

// The expected strings are written by hand, so these cases hold without the oracle. Weekdays count
// from Sunday as 0 and year days from 1: 29 February 2000 is day 31 + 29 = 60.
TEST(RtcTime64ToTm, Edges)
{
    struct {
        s64 secs;
        const char* want;  // year mon mday hour min sec wday yday
    } cases[] = {
        {0, "70 0 1 0 0 0 4 1"},            // a Thursday
        {951782400, "100 1 29 0 0 0 2 60"},  // leap day of a year divisible by 400
        {-1, "69 11 31 23 59 59 3 365"},
    };
    for (const auto& c : cases) {
        rtc_time tm;
        orvek::rtc_time64_to_tm(c.secs, &tm);
        EXPECT_EQ(fields(tm), c.want) << c.secs;
    }
}

// The weekday 6, year day 300 and DST flag 1 given below fit none of the dates, so a conversion
// that used them would miss the oracle's seconds.
TEST(RtcTmToTime64, IgnoresWeekdayAndYearDay)
{
    std::vector<std::string> req;
    const int dates[][6] = {
        {1970, 1, 1, 0, 0, 0},   {1969, 12, 31, 23, 59, 59}, {2000, 2, 29, 12, 30, 45}, {2038, 1, 19, 3, 14, 7},
        {2038, 1, 19, 3, 14, 8}, {2106, 2, 7, 6, 28, 15},    {2106, 2, 7, 6, 28, 16},   {2100, 3, 1, 0, 0, 0},
        {1, 1, 1, 0, 0, 0},      {1600, 2, 29, 0, 0, 0},     {9999, 12, 31, 23, 59, 59},
    };
    for (const auto& d : dates)
        req.push_back("s " + std::to_string(d[0]) + " " + std::to_string(d[1]) + " " + std::to_string(d[2]) + " " +
                      std::to_string(d[3]) + " " + std::to_string(d[4]) + " " + std::to_string(d[5]));
    std::vector<std::string> want = oracle(req);
    size_t i = 0;
    for (const auto& d : dates) {
        // The table holds calendar years and months from 1, as the oracle takes them, while
        // rtc_time needs offsets: 2000-02-29 becomes tm_year 100 and tm_mon 1.
        rtc_time tm = {.tm_sec = d[5], .tm_min = d[4], .tm_hour = d[3], .tm_mday = d[2], .tm_mon = d[1] - 1,
                       .tm_year = d[0] - 1900, .tm_wday = 6, .tm_yday = 300, .tm_isdst = 1};
        EXPECT_EQ(std::to_string(orvek::rtc_tm_to_time64(&tm)), want[i]) << req[i];
        i++;
    }
}

TEST(RtcValidTm, MatchesDatetimeAcceptance)
{
    std::vector<rtc_time> times;
    // Takes rtc_time's own units, so (124, 1, 29) is 29 February 2024, and (123, 1, 29) names a
    // day that 2023 does not have.
    auto add = [&](int year, int mon, int mday, int hour, int min, int sec) {
        times.push_back({.tm_sec = sec, .tm_min = min, .tm_hour = hour, .tm_mday = mday, .tm_mon = mon,
                         .tm_year = year, .tm_wday = 0, .tm_yday = 0, .tm_isdst = 0});
    };
    add(200, 1, 29, 0, 0, 0);   // 2100-02-29: refused
    add(100, 1, 29, 0, 0, 0);   // 2000-02-29: accepted
    add(69, 11, 31, 23, 59, 59);
    add(70, 0, 1, 0, 0, 0);
    add(70, 0, 0, 0, 0, 0);
    add(70, 12, 1, 0, 0, 0);
    add(70, -1, 1, 0, 0, 0);
    add(70, 3, 31, 0, 0, 0);    // 31 April
    add(70, 0, 1, 24, 0, 0);
    add(70, 0, 1, -1, 0, 0);
    add(70, 0, 1, 0, 60, 0);
    add(70, 0, 1, 0, 0, 60);    // no leap second
    add(70, 0, 1, 0, 0, -1);
    add(124, 1, 29, 23, 59, 59);
    add(123, 1, 29, 0, 0, 0);
    std::mt19937 rng(39104);
    // Each field except the year reaches past its valid limits at both ends, which mixes refused
    // and accepted times. Years stay within 1 to 9999, where datetime can judge them.
    std::uniform_int_distribution<int> year(-1899, 8099), mon(-1, 12), mday(-1, 32), hour(-1, 24), min(-1, 60);
    // C++ leaves the order of these draws open. The comparison does not depend on it, because the
    // requests are built from the stored times.
    for (int i = 0; i < 3000; i++)
        add(year(rng), mon(rng), mday(rng), hour(rng), min(rng), min(rng));

    std::vector<std::string> req;
    for (const rtc_time& t : times)
        req.push_back("v " + std::to_string(t.tm_year) + " " + std::to_string(t.tm_mon) + " " +
                      std::to_string(t.tm_mday) + " " + std::to_string(t.tm_hour) + " " + std::to_string(t.tm_min) +
                      " " + std::to_string(t.tm_sec));
    std::vector<std::string> want = oracle(req);
    for (size_t i = 0; i < times.size(); i++)
        EXPECT_EQ(std::to_string(orvek::rtc_valid_tm(&times[i])), want[i]) << req[i];
}

// The calendar year is tm_year + 1900, and 2147481747 is the largest tm_year for which that sum
// still fits an int.
TEST(RtcValidTm, YearLimits)
{
    // Beyond datetime's years: the year field may reach INT_MAX - 1900.
    struct {
        int year;
        int want;
    } cases[] = {
        {std::numeric_limits<int>::max() - 1900, 0},
        {std::numeric_limits<int>::max() - 1899, -EINVAL},
        {std::numeric_limits<int>::max(), -EINVAL},
        {std::numeric_limits<int>::min(), -EINVAL},
    };
    for (const auto& c : cases) {
        rtc_time tm = {.tm_sec = 0, .tm_min = 0, .tm_hour = 0, .tm_mday = 1, .tm_mon = 0, .tm_year = c.year,
                       .tm_wday = 0, .tm_yday = 0, .tm_isdst = 0};
        EXPECT_EQ(orvek::rtc_valid_tm(&tm), c.want) << c.year;
    }
}

// Works in two rounds: the month lengths are checked first, then they supply the last day of each
// month for the year-day requests.
TEST(RtcMonthAndYearDays, MatchCalendar)
{
    const int years[] = {1, 4, 100, 200, 400, 1600, 1700, 1800, 1900, 1970, 1972, 2000,
                         2004, 2023, 2024, 2038, 2100, 2106, 2400, 9996, 9999};
    std::vector<std::string> req;
    for (int y : years)
        for (int m = 0; m < 12; m++)
            req.push_back("m " + std::to_string(m) + " " + std::to_string(y));
    std::vector<std::string> days = oracle(req);
    // The first replies are already held in days, so req can start again and its indexes line up
    // with yday.
    req.clear();
    size_t i = 0;
    for (int y : years)
        for (int m = 0; m < 12; m++) {
            int n = std::stoi(days[i++]);
            EXPECT_EQ(orvek::rtc_month_days(unsigned(m), y), n) << y << " " << m;
            for (int d : {1, 15, n})
                req.push_back("y " + std::to_string(d) + " " + std::to_string(m) + " " + std::to_string(y));
        }
    std::vector<std::string> yday = oracle(req);
    i = 0;
    // These loops must visit years, months and days in the order the requests were pushed, since i
    // alone pairs a result with its reply.
    for (int y : years)
        for (int m = 0; m < 12; m++)
            for (int d : {1, 15, orvek::rtc_month_days(unsigned(m), y)}) {
                EXPECT_EQ(std::to_string(orvek::rtc_year_days(unsigned(d), unsigned(m), y)), yday[i]) << req[i];
                i++;
            }
}

TEST(RtcKtime, RoundsUpAndSaturates)
{
    // Rounding goes towards later times, not away from zero: -1 ns gives second 0, and one
    // nanosecond before -1 s still gives -1. KTIME_MAX has a part of a second left over, so it
    // shows KTIME_SEC_MAX + 1.
    struct {
        orvek::ktime_t kt;
        s64 secs;  // the second the broken-down time shows
    } to_tm[] = {
        {0, 0},
        {1, 1},                                 // 1 ns reads as 00:00:01
        {orvek::NSEC_PER_SEC, 1},
        {orvek::NSEC_PER_SEC + 1, 2},
        {-1, 0},
        {-orvek::NSEC_PER_SEC, -1},
        {-orvek::NSEC_PER_SEC - 1, -1},
        {orvek::KTIME_MAX, orvek::KTIME_SEC_MAX + 1},
    };
    for (const auto& c : to_tm) {
        rtc_time tm = orvek::rtc_ktime_to_tm(c.kt);
        rtc_time want;
        // Both sides use the same breakdown, so this compares only the rounding.
        orvek::rtc_time64_to_tm(c.secs, &want);
        EXPECT_EQ(fields(tm), fields(want)) << c.kt;
    }

    // Whole seconds convert exactly up to KTIME_SEC_MAX - 1. From KTIME_SEC_MAX on the result is
    // pinned to KTIME_MAX, although 9223372036 * 10^9 itself would still fit.
    struct {
        s64 secs;
        orvek::ktime_t want;
    } to_kt[] = {
        {0, 0},
        {-1, -orvek::NSEC_PER_SEC},
        {1800000000, 1800000000ll * orvek::NSEC_PER_SEC},
        {orvek::KTIME_SEC_MAX - 1, (orvek::KTIME_SEC_MAX - 1) * orvek::NSEC_PER_SEC},
        {orvek::KTIME_SEC_MAX, orvek::KTIME_MAX},  // 9223372036 s and on: the largest ktime
        {orvek::KTIME_SEC_MAX + 86400, orvek::KTIME_MAX},
        {YEAR9999_END, orvek::KTIME_MAX},
    };
    for (const auto& c : to_kt) {
        rtc_time tm;
        orvek::rtc_time64_to_tm(c.secs, &tm);
        EXPECT_EQ(orvek::rtc_tm_to_ktime(tm), c.want) << c.secs;
    }
}

}  // namespace
