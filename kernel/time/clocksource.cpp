// Clocksources: the list by rating, the cycle-to-ns conversion factors,
// selection of the one timekeeping uses, and the "jiffies" clocksource used
// until boot finishes. List changes and selection hold the clocksource mutex.
#include <orvek/bug.h>
#include <orvek/clocksource.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/math64.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

#include "time_internal.h"

namespace orvek {

namespace {

constexpr u32 NSEC_PER_SEC_U32 = 1000000000u;
// Both margins are in nanoseconds: 31.25 ms for a source whose frequency is not given, and 124 us
// as the floor for a computed one.
constexpr u32 MAX_UNCERTAINTY_MARGIN = 31250000;
constexpr u32 MIN_UNCERTAINTY_MARGIN = 124000;

// Kept in order of falling rating, so the first usable entry is the best one.
list_head clocksource_list = {&clocksource_list, &clocksource_list};
mutex clocksource_mutex;
clocksource* curr_clocksource;
clocksource* suspend_clocksource;
// An empty string means the user made no choice and the rating decides.
char override_name[CS_NAME_LEN];
// While false, clocksource_find_best() finds nothing, so sources can register without timekeeping
// switching at each one.
bool finished_booting;
u64 suspend_start;

u64 jiffies_read(clocksource*) { return u64(jiffies); }

// The period is shifted up by 8 and down again on conversion, so one cycle is exactly one tick
// period. At 100 Hz mult is 10000000 << 8 = 2560000000, which still fits 32 bits. Rating 1 lets
// practically any real source win.
clocksource clocksource_jiffies_cs = {
    .read = jiffies_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = u32(TICK_PERIOD_NS) << 8,
    .shift = 8,
    .max_idle_ns = 0,
    .maxadj = 0,
    .uncertainty_margin = 32 * u32(NSEC_PER_MSEC),
    .max_cycles = 10,
    .name = "jiffies",
    .list = {nullptr, nullptr},
    .rating = 1,
    .id = CSID_GENERIC,
};

clocksource* cs_of(list_head* p) { return list_entry(p, clocksource, list); }

// Among equal ratings the earlier registration stays ahead. Adding a 300 to 400, 300, 1 puts it
// between the old 300 and the 1.
void clocksource_enqueue(clocksource* cs)
{
    // After every source of equal or higher rating.
    list_head* entry = &clocksource_list;
    for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next) {
        if (cs_of(p)->rating < cs->rating)
            break;
        entry = p;
    }
    list_add(&cs->list, entry);
}

bool clocksource_on_list(clocksource* cs)
{
    for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next)
        if (p == &cs->list)
            return true;
    return false;
}

// Chooses among the sources that keep counting during suspend. When none qualifies, fallback
// decides: true clears the choice, as needed when skip is going away, and false keeps the present
// one.
void clocksource_suspend_select(bool fallback, clocksource* skip)
{
    clocksource* best = nullptr;
    for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next) {
        clocksource* cs = cs_of(p);
        if (cs == skip || !(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
            continue;
        if (!best || cs->rating > best->rating)
            best = cs;
    }
    if (best || fallback)
        suspend_clocksource = best;
}

// Compares the new source with the present choice, which saves a walk of the list. On equal rating
// the present one stays.
void __clocksource_suspend_select(clocksource* cs)
{
    if (!(cs->flags & CLOCK_SOURCE_SUSPEND_NONSTOP))
        return;
    if (cs->suspend || cs->resume)
        pr_warn("clocksource: Nonstop clocksource %s should not supply suspend/resume interfaces\n", cs->name);
    if (!suspend_clocksource || cs->rating > suspend_clocksource->rating)
        suspend_clocksource = cs;
}

// Relies on the list order: the first entry that passes the filters has the highest rating. In
// one-shot mode a source must also be valid for high resolution. Null means that no change should
// be made.
clocksource* clocksource_find_best(bool oneshot, bool skipcur)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return nullptr;
    for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next) {
        clocksource* cs = cs_of(p);
        if (skipcur && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            continue;
        return cs;
    }
    return nullptr;
}

// Takes the best source by rating, lets the user's override replace it, then asks timekeeping to
// switch. Call with clocksource_mutex held. With skipcur the current source is passed over, even
// if the override names it.
void __clocksource_select(bool skipcur)
{
    bool oneshot = tick_oneshot_mode_active();
    clocksource* best = clocksource_find_best(oneshot, skipcur);
    if (!best)
        return;
    // If no listed source has this name, best remains the choice by rating.
    if (override_name[0]) {
        for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next) {
            clocksource* cs = cs_of(p);
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) {
                // An unstable source loses the override for good. Otherwise the name is kept, and
                // a later selection may still take it.
                if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
                    pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot "
                            "switch while in HRT/NOHZ mode\n",
                            cs->name);
                    override_name[0] = 0;
                } else {
                    pr_info("clocksource: Override clocksource %s is not currently HRT compatible - "
                            "deferring\n",
                            cs->name);
                }
            } else {
                best = cs;
            }
            break;
        }
    }
    // If timekeeping refuses the switch, curr_clocksource keeps its old value;
    // clocksource_unbind() detects the refusal that way.
    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("clocksource: Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

// Timekeeping and suspend timing must both stop using the source before it is unlinked. If no
// other source can take over, it stays listed and -EBUSY is returned.
int clocksource_unbind(clocksource* cs)
{
    if (cs == curr_clocksource) {
        __clocksource_select(true);
        if (curr_clocksource == cs)
            return -EBUSY;
    }
    if (cs == suspend_clocksource)
        clocksource_suspend_select(true, cs);
    list_del_init(&cs->list);
    return 0;
}

}  // namespace

// Returns the original count, so that sysfs sees the whole write as consumed: "tsc\n" with count 4
// stores "tsc" and returns 4. A lone newline gives an empty name. On an error dst is unchanged.
ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt)
{
    size_t ret = cnt;
    if (!cnt)
        return -EINVAL;
    // One trailing newline is not part of the name, whose length is checked
    // without it.
    if (buf[cnt - 1] == '\n')
        cnt--;
    // A length of CS_NAME_LEN - 1 is the longest accepted, which leaves room for the terminator.
    if (cnt >= CS_NAME_LEN)
        return -EINVAL;
    if (cnt > 0)
        memcpy(dst, buf, cnt);
    dst[cnt] = 0;
    return ssize_t(ret);
}

clocksource* clocksource_jiffies() { return &clocksource_jiffies_cs; }

clocksource* clocksource_default_clock() { return &clocksource_jiffies_cs; }

void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec)
{
    // The widest shift whose multiplier keeps maxsec seconds of cycles from
    // overflowing 64 bits.
    u64 tmp = (u64(maxsec) * from) >> 32;
    // Counts the bits the multiplier may use. From 24 MHz to 10^9 over 600 s there are 14400000000
    // cycles; shifted right by 32 that is 3, two bits, so 30 remain. The loop below then stops at
    // shift 24 with mult 699050667, as shift 25 would need 31 bits.
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = u64(to) << sft;
        // Adding half the divisor rounds the multiplier to the nearest value instead of down.
        tmp += from / 2;
        tmp = div_u64(tmp, from);
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = u32(tmp);
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64* max_cyc)
{
    // The multiplier at its largest adjustment bounds the cycles, so the product stays within 64
    // bits. The counter's mask limits them too, since a longer interval would wrap.
    u64 max_cycles = div64_u64(~0ull, u64(mult) + maxadj);
    if (max_cycles > mask)
        max_cycles = mask;
    // Converting with the smallest adjusted multiplier gives the shortest time those cycles can
    // stand for. Half of it is returned, which leaves a margin before the limit.
    u64 max_nsecs = clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
    if (max_cyc)
        *max_cyc = max_cycles;
    return max_nsecs >> 1;
}

// The source runs at scale * freq Hz. A freq of 0 means the source brings its own mult and shift,
// as "jiffies" does; they are then kept, and just the margin and limits are filled in.
void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq)
{
    if (freq) {
        // The time until the counter wraps, in seconds: a 32-bit mask at 24 MHz gives 178. Wider
        // counters are capped at 600 s, because a longer range would cost multiplier bits and thus
        // precision.
        u64 sec = cs->mask;
        sec = div64_u64(sec, freq);
        sec = div64_u64(sec, scale);
        if (!sec)
            sec = 1;
        else if (sec > 600 && cs->mask > 0xffffffffull)
            sec = 600;
        // With scale 1000, freq is in kHz: the target becomes 1000000 and the seconds are
        // multiplied by 1000, so the ratio and the range in cycles stay the same.
        clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC_U32 / scale, u32(sec * scale));
    }
    if (scale && freq && !cs->uncertainty_margin) {
        // One cycle's length in ns, raised to the floor: 24 MHz gives 41, which becomes 124000. A
        // margin set by the driver is kept.
        cs->uncertainty_margin = NSEC_PER_SEC_U32 / (scale * freq);
        if (cs->uncertainty_margin < MIN_UNCERTAINTY_MARGIN)
            cs->uncertainty_margin = MIN_UNCERTAINTY_MARGIN;
    } else if (!cs->uncertainty_margin) {
        cs->uncertainty_margin = MAX_UNCERTAINTY_MARGIN;
    }
    WARN_ON_ONCE(cs->uncertainty_margin < MIN_UNCERTAINTY_MARGIN);

    // Leave room for the largest NTP adjustment (11 %).
    cs->maxadj = u32(u64(cs->mult) * 11 / 100);
    // Halving mult while lowering shift by one keeps the rate. A mult of 4000000000 plus 11 % is
    // 4440000000, too large for 32 bits; 2000000000 plus 220000000 fits. Preset factors are not
    // touched, so for them the warning below is the only check.
    while (freq && (u64(cs->mult) + cs->maxadj > 0xffffffffull || cs->mult < cs->maxadj)) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = u32(u64(cs->mult) * 11 / 100);
    }
    WARN_ONCE(u64(cs->mult) + cs->maxadj > 0xffffffffull,
              "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
    // Must follow the loop above, since the limits depend on the final mult, shift and maxadj.
    cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
    pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
            (unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq)
{
    if (WARN_ON_ONCE(cs->id >= CSID_MAX))
        cs->id = CSID_GENERIC;
    if (cs->vdso_clock_mode < 0 || cs->vdso_clock_mode > VDSO_CLOCKMODE_ARCHTIMER) {
        pr_warn("clocksource: clocksource %s registered with invalid VDSO mode %d. Disabling VDSO support.\n",
                cs->name, cs->vdso_clock_mode);
        cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
    }
    // The factors have to be complete before the source is listed, because the selection below may
    // hand it to timekeeping at once.
    __clocksource_update_freq_scale(cs, scale, freq);
    mutex_guard guard(&clocksource_mutex);
    clocksource_enqueue(cs);
    // Set before the selection, which passes over sources without this flag in one-shot mode.
    if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
        cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
    __clocksource_select(false);
    __clocksource_suspend_select(cs);
    return 0;
}

// A source that is not listed counts as unregistered already and gives 0. On -EBUSY the source is
// still in use and its memory must stay valid.
int clocksource_unregister(clocksource* cs)
{
    mutex_guard guard(&clocksource_mutex);
    int ret = clocksource_on_list(cs) ? clocksource_unbind(cs) : 0;
    return ret;
}

void clocksource_change_rating(clocksource* cs, int rating)
{
    mutex_guard guard(&clocksource_mutex);
    // The position in the list depends on the rating, so the source is taken out, changed and
    // inserted anew. Changing the rating in place would break the order that
    // clocksource_find_best() relies on.
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    __clocksource_select(false);
    clocksource_suspend_select(false, nullptr);
}

// Goes from the lowest rating to the highest; clocksource_resume() goes the opposite way.
void clocksource_suspend()
{
    for (list_head* p = clocksource_list.prev; p != &clocksource_list; p = p->prev)
        if (cs_of(p)->suspend)
            cs_of(p)->suspend(cs_of(p));
}

void clocksource_resume()
{
    for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next)
        if (cs_of(p)->resume)
            cs_of(p)->resume(cs_of(p));
}

// Notes the counter value from which clocksource_stop_suspend_timing() measures the sleep. When
// timekeeping already uses the suspend source, its reading is passed in and no second read is
// needed.
void clocksource_start_suspend_timing(clocksource* cs, u64 start_cycles)
{
    if (!suspend_clocksource)
        return;
    if (suspend_clocksource == cs) {
        suspend_start = start_cycles;
        return;
    }
    // A source that timekeeping does not use may be switched off, so it is enabled before it is
    // read.
    if (suspend_clocksource->enable && suspend_clocksource->enable(suspend_clocksource)) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("clocksource: Failed to enable the non-suspend-able clocksource.\n");
        }
        return;
    }
    suspend_start = suspend_clocksource->read(suspend_clocksource);
}

// Returns the ns slept, or 0 when there is no source that counts through suspend or its counter
// has not moved forward.
u64 clocksource_stop_suspend_timing(clocksource* cs, u64 cycle_now)
{
    if (!suspend_clocksource)
        return 0;
    clocksource* scs = suspend_clocksource;
    u64 now = scs == cs ? cycle_now : scs->read(scs);
    u64 nsec = 0;
    if (now > suspend_start) {
        u64 delta = (now - suspend_start) & scs->mask;
        // Below max_cycles the product fits 64 bits and one multiplication is enough.
        if (delta < scs->max_cycles) {
            nsec = (delta * scs->mult) >> scs->shift;
        } else {
            // A 64x32 product through a 96-bit intermediate.
            u64 lo = (delta & 0xffffffffull) * scs->mult;
            // The upper half weighs 2^32, so it is shifted left by 32 - shift. With mult 512,
            // shift 8 and delta 0x100000002, hi contributes 8589934592 and lo 4, together twice
            // the delta.
            u64 hi = (delta >> 32) * scs->mult;
            nsec = (hi << (32 - scs->shift)) + (lo >> scs->shift);
        }
    }
    // Undoes the enable done at the start; a source that timekeeping itself uses must keep
    // running.
    if (scs != cs && scs->disable)
        scs->disable(scs);
    return nsec;
}

// Boot: switch timekeeping from "jiffies" to the best registered source.
__init int clocksource_done_booting()
{
    mutex_guard guard(&clocksource_mutex);
    // "jiffies" is recorded as current first, so that the selection does not switch to it again if
    // nothing better is registered.
    curr_clocksource = clocksource_default_clock();
    finished_booting = true;
    __clocksource_select(false);
    return 0;
}
// Fs initcalls come after core initcalls, so "jiffies" is already listed. Sources registered later
// are considered by their own registration.
fs_initcall(clocksource_done_booting);

// The user's choice: the name the "current_clocksource" file takes.
ssize_t clocksource_set_current(const char* buf, size_t count)
{
    mutex_guard guard(&clocksource_mutex);
    // The name is written straight into override_name, so the mutex must be held already. A name
    // that matches no source is still accepted and applies once such a source registers; an empty
    // one returns the choice to the rating.
    ssize_t ret = sysfs_get_uname(buf, override_name, count);
    if (ret >= 0)
        __clocksource_select(false);
    return ret;
}

ssize_t clocksource_unbind_by_name(const char* buf, size_t count)
{
    char name[CS_NAME_LEN];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    ret = -ENODEV;
    {
        mutex_guard guard(&clocksource_mutex);
        for (list_head* p = clocksource_list.next; p != &clocksource_list; p = p->next) {
            if (strcmp(cs_of(p)->name, name) != 0)
                continue;
            // The loop must end after this call, as the entry may have been unlinked and its next
            // pointer would lead nowhere useful.
            ret = clocksource_unbind(cs_of(p));
            break;
        }
    }
    // A successful unbind gives 0, which is turned into the byte count that a sysfs write must
    // return.
    return ret ? ret : ssize_t(count);
}

ssize_t clocksource_show_available(char* buf, size_t size)
{
    size_t count = 0;
    {
        mutex_guard guard(&clocksource_mutex);
        bool oneshot = tick_oneshot_mode_active();
        for (list_head* p = clocksource_list.next; p != &clocksource_list && count + 1 < size; p = p->next) {
            clocksource* cs = cs_of(p);
            // Sources that high resolution cannot use are not offered while it runs.
            if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
                continue;
            // One byte is held back from the names for the closing newline. scnprintf() returns
            // what it really wrote, so count stays below size even when a name is cut.
            count += size_t(scnprintf(buf + count, size - count - 1, "%s ", cs->name));
        }
    }
    count += size_t(scnprintf(buf + count, size - count, "\n"));
    return ssize_t(count);
}

const char* clocksource_current_name() { return curr_clocksource ? curr_clocksource->name : ""; }

// The frequency 0 keeps the mult and shift set in the definition. As a core initcall this gives
// the list its fallback entry early.
__init int init_jiffies_clocksource() { return __clocksource_register_scale(&clocksource_jiffies_cs, 1, 0); }
core_initcall(init_jiffies_clocksource);

namespace {

// Just stores the name, since the sources may not be registered yet; the next selection looks it
// up. Returning 1 marks the option as handled, and an overlong name is cut to the buffer.
int boot_override_clocksource(char* str)
{
    mutex_guard guard(&clocksource_mutex);
    if (str)
        strscpy(override_name, str, sizeof(override_name));
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

int boot_override_clock(char* str)
{
    if (!strcmp(str, "pmtmr")) {
        pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
        // A writable copy is needed because the function takes a char*, to which a string literal
        // does not convert.
        char acpi_pm[] = "acpi_pm";
        return boot_override_clocksource(acpi_pm);
    }
    pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

}  // namespace

}  // namespace orvek
