// The tick counter and its conversions. 100 ticks per second; `jiffies` is
// the low word of the 64-bit count `jiffies_64` and wraps five minutes after
// boot, so jiffies values are compared by signed difference only.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct timespec64;

constexpr unsigned HZ = 100;
constexpr unsigned USER_HZ = 100;
// The count at boot: 300 seconds before the 32-bit wrap.
constexpr u64 INITIAL_JIFFIES = 0xffff8ad0u;
// The largest offset the conversions produce.
constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffe;

ORVEK_C_BEGIN
// Advanced only by the tick, inside the write side of the jiffies sequence
// count; `jiffies` shares its storage (the low 32 bits).
extern u64 jiffies_64;
extern volatile unsigned long jiffies;

// A consistent read of the 64-bit count.
u64 get_jiffies_64();

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
unsigned long timespec64_to_jiffies(const timespec64* value);
void jiffies_to_timespec64(unsigned long j, timespec64* value);
unsigned long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 nsec_to_clock_t(u64 x);
ORVEK_C_END

inline bool time_after(unsigned long a, unsigned long b) { return long(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b) { return long(a - b) >= 0; }
inline bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }
inline bool time_after64(u64 a, u64 b) { return s64(b - a) < 0; }
inline bool time_before64(u64 a, u64 b) { return time_after64(b, a); }
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }
inline bool time_is_before_eq_jiffies(unsigned long a) { return time_after_eq(jiffies, a); }
// a within [b, c], resp. [b, c).
inline bool time_in_range(unsigned long a, unsigned long b, unsigned long c)
{
    return time_after_eq(a, b) && time_before_eq(a, c);
}
inline bool time_in_range_open(unsigned long a, unsigned long b, unsigned long c)
{
    return time_after_eq(a, b) && time_before(a, c);
}

inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
inline unsigned long usecs_to_jiffies(unsigned int u) { return __usecs_to_jiffies(u); }

}  // namespace orvek
