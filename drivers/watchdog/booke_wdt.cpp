// The watchdog timer of the e500 core as watchdog device 0. The watchdog
// watches the timebase bit the period selects; each expiry advances its
// status (next watchdog, then interrupt status, then the reset the reset
// control selects), and a ping clears both status bits.
#define pr_fmt(fmt) "booke_wdt: " fmt

#include <orvek/arch/booke_timer.h>
#include <orvek/booke_tcr.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/watchdog.h>

#include "booke_wdt.h"

namespace orvek {

namespace {

constexpr u32 TSR_ENW = 0x80000000;
constexpr u32 TSR_WIS = 0x40000000;
constexpr u32 TCR_WIE = 0x08000000;
constexpr u32 TCR_WRC_CHIP_RESET = 0x20000000;  // WRC 2

u32 period_to_tcr(unsigned p) { return ((p & 3) << 30) | ((p & 0x3c) << 15); }

void __booke_wdt_ping() { booke_tsr_clear(TSR_ENW | TSR_WIS); }

void __booke_wdt_set(unsigned int timeout)
{
    u32 tcr = booke_tcr_read() & ~(TCR_WP_MASK | TCR_WPEXT_MASK);
    booke_tcr_write(tcr | period_to_tcr(sec_to_period(timeout)));
}

void __booke_wdt_enable(unsigned int timeout)
{
    __booke_wdt_ping();
    u32 tcr = booke_tcr_read() & ~(TCR_WP_MASK | TCR_WPEXT_MASK);
    booke_tcr_write(tcr | TCR_WIE | TCR_WRC_CHIP_RESET | period_to_tcr(sec_to_period(timeout)));
}

void __booke_wdt_disable()
{
    // Period 0 is the longest; the reset control stays as it is, it cannot
    // be cleared once set.
    booke_tcr_write(booke_tcr_read() & ~(TCR_WIE | TCR_WP_MASK | TCR_WPEXT_MASK));
    __booke_wdt_ping();
}

// One register step with interrupts off: on this single-processor build,
// "every CPU" is the local one.
template <typename F>
void on_each_cpu_irqs_off(F step)
{
    irq_save_guard guard;
    step();
}

watchdog_info booke_wdt_info = {
    .options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING,
    .firmware_version = 0,
    .identity = "PowerPC Book-E Watchdog",
};

const watchdog_ops booke_wdt_ops = {
    .start = booke_wdt_start,
    .stop = booke_wdt_stop,
    .ping = booke_wdt_ping,
    .set_timeout = booke_wdt_set_timeout,
};

watchdog_device booke_wdt_dev = {
    .info = &booke_wdt_info,
    .ops = &booke_wdt_ops,
    .min_timeout = 1,
};

// The int ioctls report at most this many seconds.
constexpr u64 BOOKE_WDT_MAX_REPORTED = 0x7fffffff;

unsigned int period_to_sec_saturated(unsigned p)
{
    u64 s = period_to_sec(p);
    return unsigned(s > BOOKE_WDT_MAX_REPORTED ? BOOKE_WDT_MAX_REPORTED : s);
}

}  // namespace

int booke_wdt_period = 3;
bool booke_wdt_enabled;
bool booke_wdt_nowayout;

module_param_prefixed("booke_wdt.", booke_wdt_period, booke_wdt_period, int, 0);
module_param_prefixed("booke_wdt.", booke_wdt_enabled, booke_wdt_enabled, bool, 0);
module_param_prefixed("booke_wdt.", nowayout, booke_wdt_nowayout, bool, 0);

u64 period_to_sec(unsigned p)
{
    if (p > 63)
        return 0;
    u64 ticks = p == 0 ? 0 : 1ull << (64 - p);
    u64 per_sec = u64(booke_timebase_freq() / 5 * 2);
    if (per_sec == 0)
        return 0;
    if (p == 0) {
        // 2^64 does not fit: its quotient is that of 2^64 - 1, plus one
        // when per_sec divides 2^64.
        u64 rem;
        u64 q = div64_u64_rem(~0ull, per_sec, &rem);
        return q + (rem + 1 == per_sec ? 1 : 0);
    }
    return div64_u64(ticks, per_sec);
}

unsigned sec_to_period(unsigned int secs)
{
    for (unsigned p = 63; p > 0; p--)
        if (period_to_sec(p) >= secs)
            return p;
    return 0;
}

int booke_wdt_start(watchdog_device* wdd)
{
    on_each_cpu_irqs_off([wdd] { __booke_wdt_enable(wdd->timeout); });
    return 0;
}

int booke_wdt_stop(watchdog_device*)
{
    on_each_cpu_irqs_off([] { __booke_wdt_disable(); });
    return 0;
}

int booke_wdt_ping(watchdog_device*)
{
    on_each_cpu_irqs_off([] { __booke_wdt_ping(); });
    return 0;
}

int booke_wdt_set_timeout(watchdog_device* wdd, unsigned int timeout)
{
    wdd->timeout = timeout;
    on_each_cpu_irqs_off([timeout] { __booke_wdt_set(timeout); });
    return 0;
}

watchdog_device* booke_wdt_device() { return &booke_wdt_dev; }

int booke_wdt_init()
{
    pr_info("powerpc book-e watchdog driver loaded\n");
    booke_wdt_info.firmware_version = booke_cpu_pvr_value();
    // Times beyond what the int ioctls report are held at the most they do;
    // the low 32 bits alone could wrap below the periods the timer has.
    booke_wdt_dev.timeout = period_to_sec_saturated(unsigned(booke_wdt_period) & 63);
    on_each_cpu_irqs_off([] { __booke_wdt_set(booke_wdt_dev.timeout); });
    watchdog_set_nowayout(&booke_wdt_dev, booke_wdt_nowayout);
    booke_wdt_dev.max_timeout = period_to_sec_saturated(1);
    if (booke_wdt_enabled)
        on_each_cpu_irqs_off([] { __booke_wdt_enable(booke_wdt_dev.timeout); });
    return watchdog_register_device(&booke_wdt_dev);
}

device_initcall(booke_wdt_init);

}  // namespace orvek
