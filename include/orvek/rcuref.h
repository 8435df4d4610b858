// Reference counts for objects found under RCU, where the last put races with
// new gets. The counter holds the count minus one, read as unsigned, in zones:
// 0..0x7FFFFFFF valid, 0x80000000..0x9FFFFFFF overflowed (0xA0000000 is the
// saturation mark), 0xC0000000 released, 0xE0000000 dead, 0xFFFFFFFF no
// reference left (just before the last put completes).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct rcuref_t {
    atomic_t refcnt;
};

constexpr u32 RCUREF_ONEREF = 0x00000000u;
constexpr u32 RCUREF_MAXREF = 0x7FFFFFFFu;
constexpr u32 RCUREF_SATURATED = 0xA0000000u;
constexpr u32 RCUREF_RELEASED = 0xC0000000u;
constexpr u32 RCUREF_DEAD = 0xE0000000u;
constexpr u32 RCUREF_NOREF = 0xFFFFFFFFu;

ORVEK_C_BEGIN
bool rcuref_get_slowpath(rcuref_t* ref);
// cnt is the value after the decrement; true when the caller must destroy the object.
bool rcuref_put_slowpath(rcuref_t* ref, unsigned int cnt);
ORVEK_C_END

inline void rcuref_init(rcuref_t* ref, unsigned cnt) { atomic_set(&ref->refcnt, static_cast<int>(cnt - 1)); }
inline unsigned rcuref_read(rcuref_t* ref)
{
    unsigned c = static_cast<unsigned>(atomic_read(&ref->refcnt));
    return c >= RCUREF_RELEASED ? 0 : c + 1;
}
[[nodiscard]] inline bool rcuref_get(rcuref_t* ref)
{
    if (likely(atomic_add_return(1, &ref->refcnt) >= 0))
        return true;
    return rcuref_get_slowpath(ref);
}
[[nodiscard]] inline bool rcuref_put(rcuref_t* ref)
{
    int cnt = atomic_sub_return(1, &ref->refcnt);
    if (likely(cnt >= 0))
        return false;
    return rcuref_put_slowpath(ref, static_cast<unsigned>(cnt));
}

}  // namespace orvek
