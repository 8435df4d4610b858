// The range of a real-time clock's hardware and its start-year extension.
#include "range.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

// Signed seconds against the unsigned top of the range: a range_max beyond
// every signed value is above any time.
bool after_max(time64_t secs, u64 range_max) { return secs >= 0 && static_cast<u64>(secs) > range_max; }

bool range_unknown(const rtc_range& r) { return r.range_min >= 0 && static_cast<u64>(r.range_min) == r.range_max; }

// Seconds from range_min to range_max.
u64 range_width(const rtc_range& r) { return r.range_max - static_cast<u64>(r.range_min); }

// The last second `from` plus the range's width reaches; a range as wide as
// every signed second reaches to the end.
s64 range_end(s64 from, const rtc_range& r)
{
    s64 end;
    u64 width = range_width(r);
    if (width > static_cast<u64>(TIME64_MAX) || __builtin_add_overflow(from, static_cast<s64>(width), &end))
        return TIME64_MAX;
    return end;
}

}  // namespace

void rtc_range_extend(rtc_range* r, unsigned int start_year)
{
    if (range_unknown(*r))
        return;
    r->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
    r->set_start_time = true;

    // A range holding every second from its start on needs no offset.
    if (range_width(*r) >= static_cast<u64>(TIME64_MAX)) {
        r->offset_secs = 0;
        return;
    }
    s64 span = static_cast<s64>(range_width(*r)) + 1;
    if (after_max(r->start_secs, r->range_max) || r->start_secs + span - 1 < r->range_min)
        r->offset_secs = r->start_secs - r->range_min;  // the two ranges do not meet
    else if (r->start_secs > r->range_min)
        r->offset_secs = span;
    else if (r->start_secs < r->range_min)
        r->offset_secs = -span;
    else
        r->offset_secs = 0;
}

time64_t rtc_range_add_offset(const rtc_range& r, time64_t secs)
{
    if (r.offset_secs == 0)
        return secs;
    // Already within the extended range.
    if (r.start_secs > r.range_min && secs >= r.start_secs)
        return secs;
    if (r.start_secs < r.range_min && secs <= range_end(r.start_secs, r))
        return secs;
    return secs + r.offset_secs;
}

time64_t rtc_range_subtract_offset(const rtc_range& r, time64_t secs)
{
    if (r.offset_secs == 0)
        return secs;
    if (secs >= r.range_min && !after_max(secs, r.range_max))
        return secs;
    return secs - r.offset_secs;
}

int rtc_range_valid(const rtc_range& r, time64_t secs)
{
    if (range_unknown(r))
        return 0;
    if (r.set_start_time) {
        if (secs < r.start_secs || secs > range_end(r.start_secs, r))
            return -ERANGE;
        return 0;
    }
    if (secs < r.range_min || after_max(secs, r.range_max))
        return -ERANGE;
    return 0;
}

void rtc_range_add_offset(const rtc_range& r, rtc_time* tm)
{
    time64_t secs = rtc_tm_to_time64(tm);
    time64_t moved = rtc_range_add_offset(r, secs);
    if (moved != secs)
        rtc_time64_to_tm(moved, tm);
}

void rtc_range_subtract_offset(const rtc_range& r, rtc_time* tm)
{
    time64_t secs = rtc_tm_to_time64(tm);
    time64_t moved = rtc_range_subtract_offset(r, secs);
    if (moved != secs)
        rtc_time64_to_tm(moved, tm);
}

int rtc_range_valid(const rtc_range& r, const rtc_time* tm) { return rtc_range_valid(r, rtc_tm_to_time64(tm)); }

}  // namespace orvek
