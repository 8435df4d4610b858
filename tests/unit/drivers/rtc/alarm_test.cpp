// Completing an alarm a clock reads back with fields left out: the fields
// taken from the current time, the roll-over to the next day, month or year
// the alarm can fire in, and the invalid alarms.
#include <orvek/errno.h>
#include <orvek/rtc.h>

#include <gtest/gtest.h>

#include "alarm.h"

namespace {

using orvek::rtc_time;

// A broken-down time from the calendar's own numbers (full year, month
// 1-12); -1 stays -1, the marker of a field the hardware does not hold.
rtc_time at(int year, int mon, int mday, int hour, int min, int sec)
{
    // Months become zero-based and years count from 1900: March 2024 is stored as month 2, year
    // 124. Month 13 therefore turns into 12, one past the last valid value, and day 0 goes through
    // unchanged.
    return rtc_time{.tm_sec = sec,
                    .tm_min = min,
                    .tm_hour = hour,
                    .tm_mday = mday,
                    .tm_mon = mon == -1 ? -1 : mon - 1,
                    .tm_year = year == -1 ? -1 : year - 1900,
                    .tm_wday = -1,
                    .tm_yday = -1,
                    .tm_isdst = -1};
}

struct complete_case {
    const char* what;
    rtc_time now;
    rtc_time alarm;
    rtc_time expect;
};

TEST(RtcAlarmComplete, MissingFieldsAndRollOver)
{
    // Shared by most cases; the ones about month ends and December bring their own time.
    const rtc_time now = at(2024, 3, 15, 12, 30, 45);
    const complete_case cases[] = {
        {"daily, later today", now, at(-1, -1, -1, 18, 0, 0), at(2024, 3, 15, 18, 0, 0)},
        {"daily, earlier today: tomorrow", now, at(-1, -1, -1, 6, 0, 0), at(2024, 3, 16, 6, 0, 0)},
        {"daily, tomorrow across a month", at(2024, 2, 29, 23, 0, 0), at(-1, -1, -1, 1, 0, 0),
         at(2024, 3, 1, 1, 0, 0)},
        {"nothing held: now is not after now", now, at(-1, -1, -1, -1, -1, -1), at(2024, 3, 16, 12, 30, 45)},
        {"day 0 is missing too", now, at(-1, -1, 0, 6, 0, 0), at(2024, 3, 16, 6, 0, 0)},
        {"monthly, later this month", now, at(-1, -1, 31, 0, 0, 0), at(2024, 3, 31, 0, 0, 0)},
        {"monthly, past: next month", now, at(-1, -1, 10, 0, 0, 0), at(2024, 4, 10, 0, 0, 0)},
        {"monthly, day 31 skips February", at(2024, 1, 31, 13, 0, 0), at(-1, -1, 31, 12, 0, 0),
         at(2024, 3, 31, 12, 0, 0)},
        {"monthly, December wraps", at(2024, 12, 20, 0, 0, 0), at(-1, -1, 5, 0, 0, 0), at(2025, 1, 5, 0, 0, 0)},
        {"month 12 is missing too", now, at(-1, 13, 10, 0, 0, 0), at(2024, 4, 10, 0, 0, 0)},
        {"yearly, past: next year", now, at(-1, 3, 1, 0, 0, 0), at(2025, 3, 1, 0, 0, 0)},
        {"yearly, 29 February: the next leap year", now, at(-1, 2, 29, 10, 0, 0), at(2028, 2, 29, 10, 0, 0)},
        {"yearly, later this year", now, at(-1, 12, 24, 0, 0, 0), at(2024, 12, 24, 0, 0, 0)},
        {"whole and past: left alone", now, at(2024, 1, 1, 0, 0, 0), at(2024, 1, 1, 0, 0, 0)},
    };
    // Two cases traced: day 31 at 12:00, seen on 31 January at 13:00, is past, and February has no
    // day 31, so it lands on 31 March. 29 February, seen in March 2024, passes over 2025 to 2027
    // and lands in 2028.
    for (const complete_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Enabled, so that an alarm left incomplete or invalid would return an error and not pass
        // quietly.
        orvek::rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = c.alarm};
        ASSERT_EQ(orvek::rtc_alarm_complete(nullptr, &alarm, c.now), 0);
        // Equal seconds are not enough: 32 March and 1 April can come to the same second, so the
        // fields are compared as well.
        EXPECT_EQ(orvek::rtc_tm_to_time64(&alarm.time), orvek::rtc_tm_to_time64(&c.expect));
        EXPECT_EQ(alarm.time.tm_year, c.expect.tm_year);
        EXPECT_EQ(alarm.time.tm_mon, c.expect.tm_mon);
        EXPECT_EQ(alarm.time.tm_mday, c.expect.tm_mday);
        EXPECT_EQ(alarm.time.tm_hour, c.expect.tm_hour);
        EXPECT_EQ(alarm.time.tm_min, c.expect.tm_min);
        EXPECT_EQ(alarm.time.tm_sec, c.expect.tm_sec);
        EXPECT_EQ(alarm.enabled, 1);
    }
}

TEST(RtcAlarmComplete, AnInvalidAlarmFailsOnlyWhenEnabled)
{
    // 2025 is a common year, so 29 February filled in with this year does not exist. The same
    // alarm in the table above starts from 2024, where the date is real but past, and so it rolls
    // over.
    const rtc_time now = at(2025, 3, 15, 12, 30, 45);
    const rtc_time invalid[] = {
        at(-1, 2, 30, 0, 0, 0),   // 30 February in any year
        at(-1, 2, 29, 0, 0, 0),   // 29 February of a common year: not rolled over
        at(-1, -1, -1, 24, 0, 0), // hour 24
        at(1969, 12, 31, 0, 0, 0),
    };
    for (const rtc_time& t : invalid) {
        // Each alarm runs both ways: disabled it returns 0 although the time is invalid, enabled
        // it returns -EINVAL.
        for (unsigned char enabled : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "mon " << t.tm_mon << " mday " << t.tm_mday << " enabled "
                                            << int(enabled));
            // Built afresh on each pass because completing writes into the alarm's time.
            orvek::rtc_wkalrm alarm = {.enabled = enabled, .pending = 0, .time = t};
            EXPECT_EQ(orvek::rtc_alarm_complete(nullptr, &alarm, now), enabled ? -EINVAL : 0);
        }
    }
}

}  // namespace
