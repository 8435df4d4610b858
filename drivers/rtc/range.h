// The range of seconds a real-time clock's hardware can hold and its
// extension by a start year: a clock whose counter wraps keeps its values,
// and times before the start year are read as lying one span later.
#pragma once

#include <orvek/rtc.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct rtc_range {
    time64_t range_min;   // the first second the hardware holds
    u64 range_max;        // the last one; equal to range_min when unknown
    time64_t start_secs;  // 1 January 00:00:00 of the start year
    time64_t offset_secs; // added to hardware times outside the extended range
    bool set_start_time;  // a start year was given
};

// Takes the start year: sets start_secs and set_start_time and works out
// offset_secs. Nothing happens while the range is unknown.
void rtc_range_extend(rtc_range* r, unsigned int start_year);
// A time read from the hardware moved into the extended range.
time64_t rtc_range_add_offset(const rtc_range& r, time64_t secs);
// A time to be written moved back into the hardware's range.
time64_t rtc_range_subtract_offset(const rtc_range& r, time64_t secs);
// 0 when the time can be set (or the range is unknown), -ERANGE otherwise.
int rtc_range_valid(const rtc_range& r, time64_t secs);

// The same on broken-down times.
void rtc_range_add_offset(const rtc_range& r, rtc_time* tm);
void rtc_range_subtract_offset(const rtc_range& r, rtc_time* tm);
int rtc_range_valid(const rtc_range& r, const rtc_time* tm);

}  // namespace orvek
