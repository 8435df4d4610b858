// The timer wheel: 8 levels of 64 buckets, level n with a granularity of
// 8^n jiffies. A timer goes to the lowest level whose range holds its
// distance, rounded up to the level's granularity, so it never fires early.
// One CPU, one wheel; its lock is interrupt disabling.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/find.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/irq_work.h>
#include <orvek/posix-timers.h>
#include <orvek/irqflags.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/wait.h>

#include "time_internal.h"

namespace orvek {

namespace {

constexpr unsigned LVL_CLK_SHIFT = 3;
constexpr unsigned long LVL_CLK_MASK = (1ul << LVL_CLK_SHIFT) - 1;
constexpr unsigned LVL_BITS = 6;
constexpr unsigned LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned long LVL_MASK = LVL_SIZE - 1;
constexpr unsigned LVL_DEPTH = 8;
constexpr unsigned WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

constexpr unsigned lvl_shift(unsigned n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long lvl_gran(unsigned n) { return 1ul << lvl_shift(n); }
constexpr unsigned long lvl_start(unsigned n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }

// Delays at or beyond the cut-off are clamped to the largest the wheel holds.
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = lvl_start(LVL_DEPTH);
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(LVL_DEPTH - 1);
static_assert(WHEEL_TIMEOUT_CUTOFF == 0x7e00000 && WHEEL_TIMEOUT_MAX == 0x7c00000);

constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1ul << 30) - 1;

// Options of __mod_timer.
constexpr unsigned MOD_TIMER_PENDING_ONLY = 0x01;
constexpr unsigned MOD_TIMER_REDUCE = 0x02;
constexpr unsigned MOD_TIMER_NOTPENDING = 0x04;

struct timer_wheel {
    timer* running;
    unsigned long clock;     // the next jiffy not yet processed
    unsigned long earliest;  // bucket expiry of the earliest queued timer
    unsigned int cpu;
    bool earliest_stale;
    bool idle;
    bool any_queued;
    unsigned long bucket_map[WHEEL_SIZE / 32];
    timer* buckets[WHEEL_SIZE];
};

constinit timer_wheel wheel = {};

unsigned timer_get_idx(const timer* t) { return (t->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT; }

void timer_set_idx(timer* t, unsigned idx)
{
    t->flags = (t->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

unsigned calc_index(unsigned long expires, unsigned lvl, unsigned long* bucket_expiry)
{
    // Rounding up on every level (level 0 included) keeps a timer from
    // running before its expiry: one for jiffy J runs when jiffies is J + 1.
    expires = (expires >> lvl_shift(lvl)) + 1;
    *bucket_expiry = expires << lvl_shift(lvl);
    return lvl * LVL_SIZE + (expires & LVL_MASK);
}

unsigned calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long* bucket_expiry)
{
    unsigned long delta = expires - clk;
    for (unsigned lvl = 0; lvl < LVL_DEPTH; ++lvl)
        if (delta < lvl_start(lvl + 1))
            return calc_index(expires, lvl, bucket_expiry);
    if (long(delta) < 0) {
        *bucket_expiry = clk;
        return clk & LVL_MASK;
    }
    // Beyond the wheel's range: the longest time-out it holds.
    expires = clk + WHEEL_TIMEOUT_MAX;
    return calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
}

void enqueue_timer(timer_wheel* base, timer* t, unsigned idx, unsigned long bucket_expiry)
{
    timer** head = &base->buckets[idx];
    t->next = *head;
    if (*head)
        (*head)->pprev = &t->next;
    *head = t;
    t->pprev = head;
    __set_bit(idx, base->bucket_map);
    timer_set_idx(t, idx);
    if (time_before(bucket_expiry, base->earliest)) {
        base->earliest = bucket_expiry;
        base->any_queued = true;
        base->earliest_stale = false;
    }
}

void internal_add_timer(timer_wheel* base, timer* t)
{
    unsigned long bucket_expiry;
    unsigned idx = calc_wheel_index(t->expires, base->clock, &bucket_expiry);
    enqueue_timer(base, t, idx, bucket_expiry);
}

void detach_timer(timer* t, bool clear_pending)
{
    *t->pprev = t->next;
    if (t->next)
        t->next->pprev = t->pprev;
    if (clear_pending)
        t->pprev = nullptr;
    t->next = TIMER_ENTRY_POISON;
}

int detach_if_pending(timer* t, timer_wheel* base, bool clear_pending)
{
    if (!timer_pending(t))
        return 0;
    unsigned idx = timer_get_idx(t);
    if (t->pprev == &base->buckets[idx] && !t->next) {
        __clear_bit(idx, base->bucket_map);
        base->earliest_stale = true;
    }
    detach_timer(t, clear_pending);
    return 1;
}

// Locks the timer's wheel: waits out a migration, then disables interrupts.
timer_wheel* lock_timer_base(timer* t, unsigned long* flags)
{
    for (;;) {
        u32 tf = READ_ONCE(t->flags);
        if (!(tf & TIMER_MIGRATING)) {
            *flags = local_irq_save();
            if (READ_ONCE(t->flags) == tf)
                return &wheel;
            local_irq_restore(*flags);
        }
        barrier();
    }
}

void forward_timer_base(timer_wheel* base)
{
    unsigned long now = READ_ONCE(jiffies);
    if (long(now - base->clock) <= 0)
        return;
    if (time_after(base->earliest, now)) {
        base->clock = now;
    } else {
        if (WARN_ON_ONCE(time_before(base->earliest, base->clock)))
            return;
        base->clock = base->earliest;
    }
}

int __mod_timer(timer* t, unsigned long expires, unsigned options)
{
    unsigned long clk = 0, flags, bucket_expiry = 0;
    unsigned idx = ~0u;
    int ret = 0;
    timer_wheel* base;

    if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(t)) {
        long diff = long(t->expires - expires);
        if (!diff)
            return 1;
        if ((options & MOD_TIMER_REDUCE) && diff <= 0)
            return 1;
        base = lock_timer_base(t, &flags);
        if (!t->function)
            goto out_unlock;
        forward_timer_base(base);
        if (timer_pending(t) && (options & MOD_TIMER_REDUCE) && time_before_eq(t->expires, expires)) {
            ret = 1;
            goto out_unlock;
        }
        clk = base->clock;
        idx = calc_wheel_index(expires, clk, &bucket_expiry);
        // The same bucket: only the stored expiry changes.
        if (timer_pending(t) && idx == timer_get_idx(t)) {
            if (!(options & MOD_TIMER_REDUCE) || time_after(t->expires, expires))
                t->expires = expires;
            ret = 1;
            goto out_unlock;
        }
    } else {
        base = lock_timer_base(t, &flags);
        if (!t->function)
            goto out_unlock;
        forward_timer_base(base);
    }

    ret = detach_if_pending(t, base, false);
    if (!ret && (options & MOD_TIMER_PENDING_ONLY))
        goto out_unlock;
    t->expires = expires;
    if (idx != ~0u && clk == base->clock)
        enqueue_timer(base, t, idx, bucket_expiry);
    else
        internal_add_timer(base, t);

out_unlock:
    local_irq_restore(flags);
    return ret;
}

// Distance from `clk` (a bucket within the level) to the next pending bucket
// of the level, wrapping around; -1 when the level is empty.
int next_pending_bucket(timer_wheel* base, unsigned offset, unsigned clk)
{
    unsigned start = offset + clk, end = offset + LVL_SIZE;
    unsigned long pos = find_next_bit(base->bucket_map, end, start);
    if (pos < end)
        return int(pos - start);
    pos = find_next_bit(base->bucket_map, start, offset);
    return pos < start ? int(pos + LVL_SIZE - start) : -1;
}

unsigned long next_expiry_recalc(timer_wheel* base)
{
    unsigned long clk = base->clock;
    unsigned long next = clk + NEXT_TIMER_MAX_DELTA;
    for (unsigned lvl = 0, offset = 0; lvl < LVL_DEPTH; ++lvl, offset += LVL_SIZE) {
        int pos = next_pending_bucket(base, offset, unsigned(clk & LVL_MASK));
        unsigned long lvl_clk = clk & LVL_CLK_MASK;
        if (pos >= 0) {
            unsigned long tmp = (clk + unsigned(pos)) << lvl_shift(lvl);
            if (time_before(tmp, next))
                next = tmp;
            // Nothing on a higher level can expire before this one.
            if (unsigned(pos) <= ((LVL_CLK_MASK + 1 - lvl_clk) & LVL_CLK_MASK))
                break;
        }
        unsigned long adj = lvl_clk ? 1 : 0;
        clk >>= LVL_CLK_SHIFT;
        clk += adj;
    }
    base->earliest_stale = false;
    base->any_queued = next != base->clock + NEXT_TIMER_MAX_DELTA;
    return next;
}

unsigned collect_expired_timers(timer_wheel* base, timer** heads)
{
    unsigned long clk = base->clock = base->earliest;
    unsigned levels = 0;
    for (unsigned lvl = 0; lvl < LVL_DEPTH; ++lvl) {
        unsigned idx = unsigned(clk & LVL_MASK) + lvl * LVL_SIZE;
        if (__test_and_clear_bit(idx, base->bucket_map)) {
            timer* first = base->buckets[idx];
            base->buckets[idx] = nullptr;
            heads[levels] = first;
            if (first)
                first->pprev = &heads[levels];
            ++levels;
        }
        if (clk & LVL_CLK_MASK)
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

void call_timer_fn(timer* t, void (*fn)(timer*))
{
    int count = preempt_count();
    fn(t);
    if (count != preempt_count()) {
        WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", reinterpret_cast<void*>(fn), count,
                  preempt_count());
        current_thread_info()->preempt_count = count;
    }
}

void expire_timers(timer_wheel* base, timer** head)
{
    while (timer* t = *head) {
        base->running = t;
        detach_timer(t, true);
        void (*fn)(timer*) = t->function;
        if (WARN_ON_ONCE(!fn)) {
            base->running = nullptr;
            continue;
        }
        if (t->flags & TIMER_IRQSAFE) {
            call_timer_fn(t, fn);
        } else {
            local_irq_enable();
            call_timer_fn(t, fn);
            local_irq_disable();
        }
        base->running = nullptr;
    }
}

void __run_timers(timer_wheel* base)
{
    timer* heads[LVL_DEPTH];
    if (time_before(jiffies, base->earliest))
        return;
    local_irq_disable();
    while (time_after_eq(jiffies, base->clock) && time_after_eq(jiffies, base->earliest)) {
        unsigned levels = collect_expired_timers(base, heads);
        WARN_ON_ONCE(!levels && !base->earliest_stale && base->any_queued);
        // One ahead while callbacks run: a timer re-armed for the current
        // jiffy lands in the next one.
        base->clock++;
        base->earliest = next_expiry_recalc(base);
        while (levels--)
            expire_timers(base, &heads[levels]);
    }
    local_irq_enable();
}

void run_timer_softirq(softirq*) { __run_timers(&wheel); }

int __try_to_del_timer_sync(timer* t, bool shutdown)
{
    unsigned long flags;
    timer_wheel* base = lock_timer_base(t, &flags);
    int ret = -1;
    if (base->running != t) {
        ret = detach_if_pending(t, base, true);
        if (shutdown)
            t->function = nullptr;
    }
    local_irq_restore(flags);
    return ret;
}

int __timer_delete_sync(timer* t, bool shutdown)
{
    // A callback running below a hard interrupt can never finish while the
    // interrupt waits for it.
    WARN_ON(in_hardirq() && !(t->flags & TIMER_IRQSAFE));
    int ret;
    do {
        ret = __try_to_del_timer_sync(t, shutdown);
        if (ret < 0)
            barrier();
    } while (ret < 0);
    return ret;
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    // Spread the timers of different CPUs a little within the second.
    j += unsigned(cpu) * 3;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= unsigned(cpu) * 3;
    return time_is_after_jiffies(j) ? j : original;
}

unsigned long round_jiffies_relative_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, force_up) - j0;
}

}  // namespace

void init_timer_key(timer* t, void (*func)(timer*), unsigned int flags, const char* name, void* key)
{
    if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
        flags &= TIMER_INIT_FLAGS;
    t->next = nullptr;
    t->pprev = nullptr;
    t->function = func;
    t->flags = flags;  // CPU 0
}

int mod_timer(timer* t, unsigned long expires) { return __mod_timer(t, expires, 0); }

int mod_timer_pending(timer* t, unsigned long expires) { return __mod_timer(t, expires, MOD_TIMER_PENDING_ONLY); }

int timer_reduce(timer* t, unsigned long expires) { return __mod_timer(t, expires, MOD_TIMER_REDUCE); }

void add_timer(timer* t)
{
    if (WARN_ON_ONCE(timer_pending(t)))
        return;
    __mod_timer(t, t->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(timer* t, int cpu)
{
    if (WARN_ON_ONCE(timer_pending(t)))
        return;
    unsigned long flags;
    timer_wheel* base = lock_timer_base(t, &flags);
    if (t->function) {
        forward_timer_base(base);
        internal_add_timer(base, t);
    }
    local_irq_restore(flags);
}

int timer_delete(timer* t)
{
    if (!timer_pending(t))
        return 0;
    unsigned long flags;
    timer_wheel* base = lock_timer_base(t, &flags);
    int ret = detach_if_pending(t, base, true);
    local_irq_restore(flags);
    return ret;
}

int timer_shutdown(timer* t)
{
    unsigned long flags;
    timer_wheel* base = lock_timer_base(t, &flags);
    int ret = detach_if_pending(t, base, true);
    t->function = nullptr;
    local_irq_restore(flags);
    return ret;
}

int try_to_del_timer_sync(timer* t) { return __try_to_del_timer_sync(t, false); }

int timer_delete_sync(timer* t) { return __timer_delete_sync(t, false); }

int timer_shutdown_sync(timer* t) { return __timer_delete_sync(t, true); }

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    return round_jiffies_relative_common(j, cpu, false);
}

unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, 0, false); }

unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, 0); }

unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    return round_jiffies_relative_common(j, cpu, true);
}

unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, 0, true); }

unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, 0); }

void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    hrtimer_run_queues();
    if (!time_before(jiffies, READ_ONCE(wheel.earliest)))
        raise_softirq(TIMER_SOFTIRQ);
    rcu_sched_clock_irq(user_tick);
    if (in_hardirq())
        irq_work_tick();
    scheduler_tick();
    run_posix_cpu_timers();
}

void init_timers()
{
    memset(&wheel, 0, sizeof(wheel));
    wheel.cpu = 0;
    wheel.clock = jiffies;
    wheel.earliest = wheel.clock + NEXT_TIMER_MAX_DELTA;
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// Sleeps on the wheel.

namespace {

struct process_timer {
    struct timer timer;
    task_struct* task;
};

void process_timeout(timer* t)
{
    process_timer* pt = container_of(t, process_timer, timer);
    wake_up_process(pt->task);
}

}  // namespace

__sched long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        pr_err("schedule_timeout: wrong timeout value %lx\n", timeout);
        dump_stack();
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    unsigned long expire = timeout + jiffies;
    process_timer pt;
    pt.task = current;
    timer_setup(&pt.timer, process_timeout, 0);
    __mod_timer(&pt.timer, expire, MOD_TIMER_NOTPENDING);
    schedule();
    __timer_delete_sync(&pt.timer, false);
    timeout = long(expire - jiffies);
    return timeout < 0 ? 0 : timeout;
}

__sched long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

__sched long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

__sched long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

__sched long schedule_timeout_idle(long timeout)
{
    __set_current_state(TASK_IDLE);
    return schedule_timeout(timeout);
}

__sched void msleep(unsigned int msecs)
{
    unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(long(timeout));
}

__sched unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = __msecs_to_jiffies(msecs) + 1;
    while (timeout && !(current_thread_info()->flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL)))
        timeout = schedule_timeout_interruptible(long(timeout));
    return jiffies_to_msecs(timeout);
}

}  // namespace orvek
