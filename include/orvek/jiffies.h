// The tick counter: 100 ticks per second, compared with 32-bit wrap-around.
//
// TODO(interim): a plain counter until the time subsystem advances it.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

constexpr unsigned HZ = 100;

ORVEK_C_BEGIN
extern volatile unsigned long jiffies;
ORVEK_C_END

inline bool time_after(unsigned long a, unsigned long b) { return long(b - a) < 0; }
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }

}  // namespace orvek
