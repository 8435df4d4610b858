// The hardware range of real-time clocks and its start-year extension: the
// offset each kind of range gets, the moves of read and written times, and
// which times may be set.
#include <orvek/errno.h>
#include <orvek/rtc.h>

#include <gtest/gtest.h>

#include "range.h"

namespace {

using orvek::rtc_range;
using s64 = long long;

constexpr s64 Y2000 = 946684800;           // 2000-01-01 00:00:00
constexpr s64 Y2099_END = 4102444799;      // 2099-12-31 23:59:59
constexpr s64 Y1996 = 820454400;           // 1996-01-01 00:00:00
constexpr s64 Y2096 = 3976214400;          // 2096-01-01 00:00:00
constexpr s64 CENTURY = Y2099_END - Y2000 + 1;
constexpr unsigned long long U32_MAX = 4294967295ull;

rtc_range make(s64 min, unsigned long long max, unsigned int start_year)
{
    rtc_range r = {.range_min = min, .range_max = max, .start_secs = 0, .offset_secs = 0, .set_start_time = false};
    if (start_year)
        orvek::rtc_range_extend(&r, start_year);
    return r;
}

struct offset_case {
    const char* what;
    s64 min;
    unsigned long long max;
    unsigned int start_year;
    s64 start_secs;
    s64 offset;
};

const offset_case offset_cases[] = {
    // A 32-bit seconds counter from 1970 read from 2000 on: one span ahead.
    {"u32 counter, 2000", 0, U32_MAX, 2000, Y2000, 4294967296ll},
    // A two-digit-year clock of 2000-2099 asked to start in 1970: one span back.
    {"century, 1970", Y2000, Y2099_END, 1970, 0, -CENTURY},
    // A start year past the whole range: the range moves onto it.
    {"byte counter, 2000", 0, 255, 2000, Y2000, Y2000},
    // The start year is where the range begins anyway.
    {"century, 2000", Y2000, Y2099_END, 2000, Y2000, 0},
    // A range holding every second from 1970 on needs no offset.
    {"u64 counter, 2000", 0, ~0ull, 2000, Y2000, 0},
};

TEST(RtcRange, StartYearGivesTheOffset)
{
    for (const offset_case& c : offset_cases) {
        SCOPED_TRACE(c.what);
        rtc_range r = make(c.min, c.max, c.start_year);
        EXPECT_TRUE(r.set_start_time);
        EXPECT_EQ(r.start_secs, c.start_secs);
        EXPECT_EQ(r.offset_secs, c.offset);
    }
}

TEST(RtcRange, UnknownRangeIsNeverExtendedOrChecked)
{
    rtc_range r = make(0, 0, 2000);
    EXPECT_FALSE(r.set_start_time);
    EXPECT_EQ(r.offset_secs, 0);
    for (s64 secs : {-1ll, 0ll, Y2000, 1ll << 40})
        EXPECT_EQ(orvek::rtc_range_valid(r, secs), 0) << secs;
}

struct move_case {
    const char* what;
    rtc_range r;
    s64 hardware;  // the value the hardware holds
    s64 time;      // the time it stands for
};

TEST(RtcRange, ReadAndWrittenTimesMoveByTheOffset)
{
    const rtc_range u32 = make(0, U32_MAX, 2000);
    const rtc_range century = make(Y2000, Y2099_END, 1970);
    const rtc_range byte = make(0, 255, 2000);
    const move_case cases[] = {
        {"u32: from the start year on as held", u32, Y2000, Y2000},
        {"u32: the counter's last second", u32, U32_MAX, U32_MAX},
        {"u32: before the start year wraps", u32, 0, 4294967296ll},
        {"u32: the last second before it", u32, Y2000 - 1, Y2000 - 1 + 4294967296ll},
        {"century: 2000 as held", century, Y2000, Y2000},
        {"century: the last second of the extended range", century, CENTURY - 1, CENTURY - 1},
        {"century: 2096 stands for 1996", century, Y2096, Y1996},
        {"century: the last second of 2099 stands for 1999", century, Y2099_END, Y2000 - 1},
        {"byte: a count is seconds after the start", byte, 10, Y2000 + 10},
    };
    for (const move_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvek::rtc_range_add_offset(c.r, c.hardware), c.time);
        EXPECT_EQ(orvek::rtc_range_subtract_offset(c.r, c.time), c.hardware);
    }
}

TEST(RtcRange, BrokenDownTimesMoveAlike)
{
    const rtc_range century = make(Y2000, Y2099_END, 1970);
    orvek::rtc_time tm;
    orvek::rtc_time64_to_tm(Y2096 + 3600, &tm);
    orvek::rtc_range_add_offset(century, &tm);
    EXPECT_EQ(orvek::rtc_tm_to_time64(&tm), Y1996 + 3600);
    EXPECT_EQ(tm.tm_year, 96);
    EXPECT_EQ(tm.tm_hour, 1);
    orvek::rtc_range_subtract_offset(century, &tm);
    EXPECT_EQ(orvek::rtc_tm_to_time64(&tm), Y2096 + 3600);
    EXPECT_EQ(tm.tm_year, 196);
    EXPECT_EQ(orvek::rtc_range_valid(century, &tm), -ERANGE);
}

struct valid_case {
    s64 secs;
    int result;
};

TEST(RtcRange, TimesOutsideTheRangeCannotBeSet)
{
    struct {
        const char* what;
        rtc_range r;
        valid_case cases[4];
    } const tables[] = {
        // Without a start year the hardware's own range holds.
        {"century", make(Y2000, Y2099_END, 0),
         {{Y2000 - 1, -ERANGE}, {Y2000, 0}, {Y2099_END, 0}, {Y2099_END + 1, -ERANGE}}},
        // With one, the span from the start year.
        {"u32 from 2000", make(0, U32_MAX, 2000),
         {{Y2000 - 1, -ERANGE}, {Y2000, 0}, {Y2000 + (s64)U32_MAX, 0}, {Y2000 + (s64)U32_MAX + 1, -ERANGE}}},
        {"century from 1970", make(Y2000, Y2099_END, 1970),
         {{-1, -ERANGE}, {0, 0}, {CENTURY - 1, 0}, {CENTURY, -ERANGE}}},
        // A range reaching past every signed second has no top.
        {"unsigned top", make(0, ~0ull, 0), {{-1, -ERANGE}, {0, 0}, {Y2099_END, 0}, {1ll << 62, 0}}},
        // Its extension reaches to the last signed second without wrapping.
        {"unsigned top from 2000", make(0, ~0ull, 2000),
         {{Y2000 - 1, -ERANGE}, {Y2000, 0}, {1ll << 62, 0}, {0x7fffffffffffffffll, 0}}},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.what);
        for (const valid_case& c : t.cases)
            EXPECT_EQ(orvek::rtc_range_valid(t.r, c.secs), c.result) << c.secs;
    }
}

}  // namespace
