// Nanosecond time values: signed 64-bit counts that saturate at KTIME_MAX
// ("no expiry") instead of overflowing.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffll;
constexpr s64 KTIME_SEC_MAX = KTIME_MAX / 1000000000ll;

constexpr s64 NSEC_PER_USEC = 1000;
constexpr s64 NSEC_PER_MSEC = 1000000;
constexpr s64 NSEC_PER_SEC = 1000000000;
constexpr long USEC_PER_MSEC = 1000;
constexpr long USEC_PER_SEC = 1000000;
constexpr long MSEC_PER_SEC = 1000;

inline constexpr ktime_t ns_to_ktime(u64 ns) { return ktime_t(ns); }
inline constexpr s64 ktime_to_ns(ktime_t kt) { return kt; }
inline constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    return secs >= KTIME_SEC_MAX ? KTIME_MAX : secs * NSEC_PER_SEC + s64(nsecs);
}
inline constexpr ktime_t ktime_add_ns(ktime_t kt, u64 ns) { return ktime_t(u64(kt) + ns); }
inline constexpr ktime_t ms_to_ktime(u64 ms) { return ktime_t(ms * u64(NSEC_PER_MSEC)); }
inline constexpr ktime_t us_to_ktime(u64 us) { return ktime_t(us * u64(NSEC_PER_USEC)); }
inline constexpr bool ktime_before(ktime_t a, ktime_t b) { return a < b; }
inline constexpr bool ktime_after(ktime_t a, ktime_t b) { return a > b; }

// a + b, or KTIME_MAX when the sum overflows (is negative or smaller than
// either operand).
inline constexpr ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
    ktime_t res = ktime_t(u64(a) + u64(b));
    if (res < 0 || res < a || res < b)
        res = KTIME_MAX;
    return res;
}

ORVEK_C_BEGIN
// kt / div on the absolute values with the sign restored; a divisor of 2^32
// or more is shifted down with the dividend, so that result is approximate.
s64 __ktime_divns(ktime_t kt, s64 div);
ORVEK_C_END

}  // namespace orvek
