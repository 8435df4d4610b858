// Clocksources: free-running counters that timekeeping reads. The list is
// ordered by rating; the best (or the one the user names) is in use.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct module;

constexpr u32 CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
constexpr u32 CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
constexpr u32 CLOCK_SOURCE_UNSTABLE = 0x40;
constexpr u32 CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;

constexpr int VDSO_CLOCKMODE_NONE = 0;
constexpr int VDSO_CLOCKMODE_ARCHTIMER = 1;

constexpr unsigned CSID_GENERIC = 0;
constexpr unsigned CSID_MAX = 2;

constexpr u64 CLOCKSOURCE_MASK(unsigned bits) { return bits < 64 ? (1ull << bits) - 1 : ~0ull; }

struct clocksource {
    u64 (*read)(clocksource* cs);
    u64 mask;
    u32 mult;  // ns = (cycles * mult) >> shift
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    u32 uncertainty_margin;
    u64 max_cycles;
    const char* name;
    list_head list;
    int rating;
    unsigned int id;
    int vdso_clock_mode;
    unsigned long flags;
    int (*enable)(clocksource* cs);
    void (*disable)(clocksource* cs);
    void (*suspend)(clocksource* cs);
    void (*resume)(clocksource* cs);
    void (*mark_unstable)(clocksource* cs);
    void (*tick_stable)(clocksource* cs);
    module* owner;
};

ORVEK_C_BEGIN
// Registers a counter of freq * scale Hz (scale 1 or 1000): 0.
int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq);
// 0, or -EBUSY when the source is in use and nothing can replace it.
int clocksource_unregister(clocksource* cs);
void clocksource_change_rating(clocksource* cs, int rating);
void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64* max_cycles);
void clocksource_suspend();
void clocksource_resume();
void clocksource_start_suspend_timing(clocksource* cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(clocksource* cs, u64 cycle_now);
// The "jiffies" clocksource, used until boot finishes.
clocksource* clocksource_default_clock();
ORVEK_C_END

inline int clocksource_register_hz(clocksource* cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource* cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return s64((cycles * mult) >> shift); }

}  // namespace orvek
