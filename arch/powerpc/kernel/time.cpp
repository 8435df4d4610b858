// The e500 timebase and decrementer as the kernel's clocksource "timebase"
// and one-shot clock event "decrementer", the decrementer exception, the
// scheduler clock, the busy waits and the boot-time calibration.
#include <orvek/delay.h>
#include <orvek/arch/decrementer.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/time.h>
#include <orvek/arch/vdso.h>
#include <orvek/booke_tcr.h>
#include <orvek/clockchips.h>
#include <orvek/clocksource.h>
#include <orvek/cpumask.h>
#include <orvek/init.h>
#include <orvek/irq_entry.h>
#include <orvek/irq_work.h>
#include <orvek/jiffies.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/arch/ptrace.h>
#include <orvek/start.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>

namespace orvek {

// Calibration in time_init supplies the timebase rate from which the delays, the nanosecond
// factors and both clock registrations are derived, so it runs first. Afterwards
// decrementers_next_tb holds the absolute deadline of the next clock event:
// decrementer_set_next_event stores it and loads the decrementer, and timer_interrupt compares it
// with the timebase to tell a due event from an early interrupt. Irq work shares the decrementer
// through irq_work_pending_flag, which shortens a load to 1 tick without moving the deadline.
ORVEK_C_BEGIN
unsigned long tb_ticks_per_sec;
unsigned long tb_ticks_per_jiffy;
unsigned long tb_ticks_per_usec;
u64 decrementer_max = DECREMENTER_MAX;
// All ones means no event is wanted: the timebase does not get that far, so timer_interrupt only
// reloads the decrementer.
u64 decrementers_next_tb = ~0ull;
u64 tb_to_ns_scale;
unsigned tb_to_ns_shift;
sched_clock_origin sched_clock_start;
u8 irq_work_pending_flag;
clockevent_device decrementers;
ORVEK_C_END

namespace {

constexpr int SPRN_DEC = 22;
constexpr int SPRN_TBRL = 268;
constexpr int SPRN_TSR = 336;
constexpr int SPRN_TCR = 340;
// TSR: watchdog, decrementer and fixed-interval status; TCR: keep the
// watchdog period (TCR_WP_MASK), enable the decrementer interrupt.
constexpr u32 TSR_CLEAR_ALL = 0xcc000000;
constexpr u32 TCR_DIE = 0x04000000;

inline u32 mftbl()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TBRL));
    return v;
}
inline void set_dec(u32 v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DEC), "r"(v)); }
inline u32 mfspr_tcr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TCR));
    return v;
}
inline void mtspr_tcr(u32 v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TCR), "r"(v)); }
inline void mtspr_tsr(u32 v) { __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TSR), "r"(v)); }

clocksource clocksource_timebase = {
    .read = timebase_read,
    .mask = CLOCKSOURCE_MASK(64),
    .name = "timebase",
    .rating = 400,
    .vdso_clock_mode = VDSO_CLOCKMODE_ARCHTIMER,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// The template copied into the CPU's device at registration; it keeps the
// conversion factors the first registration computed.
constinit clockevent_device decrementer_clockevent = decrementer_clockevent_template;

bool decrementer_registered;

tb_ns_factors tb_factors() { return {tb_to_ns_scale, tb_to_ns_shift}; }

// A pending irq work item wants the interrupt as soon as possible.
void set_dec_or_work(u32 ticks) { set_dec(irq_work_pending_flag ? 1 : ticks); }

__init void register_decrementer_clockevent(int cpu)
{
    clockevent_device* dec = &decrementers;
    *dec = decrementer_clockevent;
    dec->cpumask = cpu_possible_mask;
    dec->bound_on = cpu;
    clockevents_config_and_register(dec, u32(ppc_tb_freq), 2, u32(decrementer_max));
    if (!decrementer_registered) {
        decrementer_registered = true;
        pr_debug("clockevent: %s mult[%x] shift[%d] cpu[%d]\n", dec->name, dec->mult, int(dec->shift), cpu);
    }
    decrementer_clockevent.mult = dec->mult;
    decrementer_clockevent.shift = dec->shift;
}

__init void init_decrementer_clocksource()
{
    clocksource* cs = &clocksource_timebase;
    if (__clocksource_register_scale(cs, 1, u32(tb_ticks_per_sec))) {
        pr_err("clocksource: %s is already registered\n", cs->name);
        return;
    }
    pr_info("clocksource: %s mult[%x] shift[%d] registered\n", cs->name, cs->mult, int(cs->shift));
}

__init void start_cpu_decrementer()
{
    // Status bits are cleared by writing ones. Stale ones go before TCR_DIE is set, or an old
    // expiry would count as a new interrupt.
    mtspr_tsr(TSR_CLEAR_ALL);
    mtspr_tcr((mfspr_tcr() & TCR_WP_MASK) | TCR_DIE);
}

}  // namespace

u64 timebase_read(clocksource*) { return get_tb(); }

u64 tb_to_ns(u64 ticks) { return tb_ticks_to_ns(ticks, tb_factors()); }

void __delay(unsigned long ticks)
{
    // The 32-bit difference stays right when the low word wraps: from 0xfffffff0 to 0x10 it is
    // 0x20. The wait has to be shorter than one full wrap.
    const u32 start = mftbl();
    while (u32(mftbl() - start) < ticks)
        ;
}

void udelay(unsigned long usecs) { __delay(usecs * tb_ticks_per_usec); }

int decrementer_set_next_event(unsigned long delta, clockevent_device*)
{
    // Kept as an absolute time because the decrementer may fire early: with delta 5000 and irq
    // work pending it is loaded with 1, and timer_interrupt then reloads what is left of the 5000.
    decrementers_next_tb = get_tb() + delta;
    set_dec_or_work(u32(delta));
    return 0;
}

int decrementer_shutdown(clockevent_device*)
{
    // The decrementer goes on counting, so it gets its longest interval, and an interrupt at the
    // end of that finds no event due.
    decrementers_next_tb = ~0ull;
    set_dec_or_work(u32(decrementer_max));
    return 0;
}

void arch_irq_work_raise()
{
    // The flag comes first: an interrupt taken between the two steps in the other order would miss
    // the work and reload the decrementer for the deadline.
    irq_work_pending_flag = 1;
    set_dec(1);
}

// The decrementer exception; the vector has already cleared the decrementer
// status bit.
void timer_interrupt(pt_regs* regs)
{
    interrupt_enter_prepare(regs);
    irq_enter();
    pt_regs* old_regs = __irq_regs;
    __irq_regs = regs;

    if (irq_work_pending_flag) {
        // Cleared before the run, so that work raised during irq_work_run sets it again and is not
        // lost.
        irq_work_pending_flag = 0;
        irq_work_run();
    }
    const u64 now = get_tb();
    if (now >= decrementers_next_tb) {
        // The handler programs the next event, if it wants one.
        decrementers_next_tb = ~0ull;
        clockevent_device* evt = &decrementers;
        if (evt->event_handler)
            evt->event_handler(evt);
        ++irq_stat.timer_event_count;
    } else {
        // Early interrupt, from irq work or a deadline beyond decrementer_max: load the rest, or 1
        // if work was raised again meanwhile.
        set_dec(decrementer_reload_value(decrementers_next_tb, now, decrementer_max, irq_work_pending_flag));
        ++irq_stat.timer_other_count;
    }

    __irq_regs = old_regs;
    irq_exit();
}

__init void time_init()
{
    if (ppc_md.calibrate_decrementer)
        ppc_md.calibrate_decrementer();
    else
        generic_calibrate_decr();
    pr_debug("time_init: decrementer frequency = %lu.%.6lu MHz\n", ppc_tb_freq / 1000000, ppc_tb_freq % 1000000);
    pr_debug("time_init: processor frequency   = %lu.%.6lu MHz\n", ppc_proc_freq / 1000000,
             ppc_proc_freq % 1000000);

    tb_ticks_per_jiffy = ppc_tb_freq / HZ;
    tb_ticks_per_sec = ppc_tb_freq;
    tb_ticks_per_usec = ppc_tb_freq / 1000000;
    const tb_ns_factors f = tb_ns_factors_for(u32(tb_ticks_per_sec));
    tb_to_ns_scale = f.scale;
    tb_to_ns_shift = f.shift;
    sched_clock_start.tb_to_ns_2_5_ns = tb_ns_factors_are_2_5_ns(f);
    sched_clock_start.boot_tb = get_tb();

    if (timezone_offset) {
        // Seconds east become minutes west, hence the sign: an offset of 3600 gives -60.
        sys_tz.tz_minuteswest = int(-timezone_offset / 60);
        sys_tz.tz_dsttime = 0;
    }
    vdso_data->tb_ticks_per_sec = tb_ticks_per_sec;

    // A decrementer interrupt before the clock event is registered is harmless to it: the deadline
    // is still all ones, so no handler is called.
    start_cpu_decrementer();
    init_decrementer_clocksource();
    register_decrementer_clockevent(0);
}

// __delay counts timebase ticks, not loop passes, so a jiffy's worth of delay is its tick count;
// time_init has to come first.
__init void calibrate_delay() { loops_per_jiffy = tb_ticks_per_jiffy; }

}  // namespace orvek
