// Per-process POSIX interval timers and the clock system calls. Every clock
// id has a table of operations: the hrtimer clocks use the common ones here,
// the CPU-time and alarm clocks their own. A timer carries its preallocated
// signal entry, so expiry never allocates; expiries while its signal is
// still queued are counted as overruns.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/ptrace.h>
#include <orvek/rculist.h>
#include <orvek/restart_block.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>

#include "posix_timers.h"
#include "time_internal.h"

ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

namespace {

constexpr unsigned POSIX_TIMER_HASH_BITS = 9;
constexpr int TIMER_ID_MAX = 0x7fffffff;
constexpr int SIGRTMAX_VALUE = 64;

constinit kmem_cache* posix_timers_cache;
constinit hlist_head posix_timers_hashtable[1u << POSIX_TIMER_HASH_BITS] = {};

// Mixes the process's address into the id, since every process numbers its own timers. The shift
// keeps the top 9 bits of the product, an index from 0 to 511 that matches the table's size.
unsigned int posix_timer_hash(const signal_struct* sig, unsigned int nr)
{
    return (u32(uintptr_t(sig) ^ nr) * 0x61c88647u) >> (32 - POSIX_TIMER_HASH_BITS);
}

k_itimer* __posix_timers_find(hlist_head* head, const signal_struct* sig, int id)
{
    k_itimer* timer;
    hlist_for_each_entry_rcu(timer, head, hash_node) {
        // Ids are unique within one process, so the owner is compared too. A timer under creation
        // has a null owner and is not found.
        if (READ_ONCE(timer->owner_signal) == sig && timer->timer_id == id)
            return timer;
    }
    return nullptr;
}

k_itimer* posix_timer_by_id(int id)
{
    signal_struct* sig = current->signal;
    return __posix_timers_find(&posix_timers_hashtable[posix_timer_hash(sig, unsigned(id))], sig, id);
}

// Takes the next free id of the process and hashes the timer under it.
int posix_timer_add(k_itimer* timer)
{
    signal_struct* sig = current->signal;
    // Makes 2^31 tries at most, one for each possible id. The mask wraps 0x7fffffff to 0, so ids
    // stay non-negative and lock_timer can refuse negative ones outright.
    for (u64 cnt = 0; cnt <= u64(TIMER_ID_MAX); cnt++) {
        unsigned int id = sig->next_posix_timer_id;
        sig->next_posix_timer_id = (id + 1) & unsigned(TIMER_ID_MAX);
        hlist_head* head = &posix_timers_hashtable[posix_timer_hash(sig, id)];
        if (!__posix_timers_find(head, sig, int(id))) {
            hlist_add_head_rcu(&timer->hash_node, head);
            return int(id);
        }
        cond_resched();
    }
    return -EAGAIN;
}

// Added in 64 bits and clamped, because a plain cast of a sum just above 0x7fffffff would come out
// negative.
int timer_overrun_to_int(const k_itimer* timr, int baseval)
{
    s64 sum = timr->overrun_last + s64(baseval);
    return sum > s64(TIMER_ID_MAX) ? TIMER_ID_MAX : int(sum);
}

void k_itimer_rcu_free(rcu_callback* head)
{
    k_itimer* tmr = container_of(head, k_itimer, rcu);
    kmem_cache_free(posix_timers_cache, tmr);
}

// Gives a zeroed timer together with its signal entry, or null with nothing left allocated.
k_itimer* alloc_posix_timer()
{
    auto* tmr = static_cast<k_itimer*>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
    if (!tmr)
        return nullptr;
    tmr->sigq = sigqueue_alloc();
    if (!tmr->sigq) {
        kmem_cache_free(posix_timers_cache, tmr);
        return nullptr;
    }
    memset(&tmr->sigq->info, 0, sizeof(tmr->sigq->info));
    return tmr;
}

// For a timer that is already hashed. Lookups walk the chain under RCU without a lock, so the
// structure itself is freed after a grace period; the pid reference and the signal entry are
// released at once.
void posix_timer_unhash_and_free(k_itimer* tmr)
{
    hlist_del_rcu(&tmr->hash_node);
    put_pid(tmr->target_pid);
    sigqueue_free(tmr->sigq);
    call_rcu(&tmr->rcu, k_itimer_rcu_free);
}

// Finds the caller's timer `id` and takes its lock, or null.
k_itimer* lock_timer(int id, unsigned long* flags)
{
    if (id < 0)
        return nullptr;
    rcu_read_guard rcu;
    k_itimer* timr = posix_timer_by_id(id);
    if (timr) {
        *flags = lock_timer_irqsave(timr);
        // Checked again under the lock, because a delete may have cleared the owner between the
        // lookup and the lock. On success the lock stays held, and the caller passes the flags on
        // to unlock_timer.
        if (timr->owner_signal == current->signal)
            return timr;
        unlock_timer(timr, *flags);
    }
    return nullptr;
}

// Waits for a running expiry callback and locks the timer again by id.
k_itimer* timer_wait_running(k_itimer* timer, unsigned long* flags)
{
    // Table and id are read while the lock is still held; after the unlock another thread may
    // delete the timer.
    const k_clock* kc = READ_ONCE(timer->kclock);
    int timer_id = READ_ONCE(timer->timer_id);
    {
        // Entered before the unlock, so the structure stays allocated while the wait uses it.
        rcu_read_guard rcu;
        unlock_timer(timer, *flags);
        if (!WARN_ON_ONCE(!kc->timer_wait_running))
            kc->timer_wait_running(timer);
    }
    // The timer may have been deleted meanwhile, so it is looked up afresh; null makes the
    // callers' loops end with -EINVAL.
    return lock_timer(timer_id, flags);
}

// ---- The clocks of the hrtimer bases -----------------------------------------

int posix_get_hrtimer_res(int, timespec64* tp)
{
    tp->tv_sec = 0;
    tp->tv_nsec = long(hrtimer_resolution);
    return 0;
}

// The coarse clocks move once per tick, so the tick is what they can resolve.
int posix_get_coarse_res(int, timespec64* tp)
{
    *tp = ns_to_timespec64(TICK_PERIOD_NS);
    return 0;
}

int posix_get_realtime_timespec(int, timespec64* tp)
{
    ktime_get_real_ts64(tp);
    return 0;
}

ktime_t posix_get_realtime_ktime(int) { return ktime_get_real(); }

int posix_clock_realtime_set(int, const timespec64* tp) { return do_sys_settimeofday64(tp, nullptr); }

int posix_clock_realtime_adj(int, timex* t) { return do_adjtimex(t); }

int posix_get_monotonic_timespec(int, timespec64* tp)
{
    ktime_get_ts64(tp);
    return 0;
}

ktime_t posix_get_monotonic_ktime(int) { return ktime_get(); }

int posix_get_monotonic_raw(int, timespec64* tp)
{
    ktime_get_raw_ts64(tp);
    return 0;
}

int posix_get_realtime_coarse(int, timespec64* tp)
{
    ktime_get_coarse_real_ts64(tp);
    return 0;
}

int posix_get_monotonic_coarse(int, timespec64* tp)
{
    ktime_get_coarse_ts64(tp);
    return 0;
}

ktime_t posix_get_boottime_ktime(int) { return ktime_get_boottime(); }

int posix_get_boottime_timespec(int, timespec64* tp)
{
    *tp = ktime_to_timespec64(ktime_get_boottime());
    return 0;
}

ktime_t posix_get_tai_ktime(int) { return ktime_get_clocktai(); }

int posix_get_tai_timespec(int, timespec64* tp)
{
    *tp = ktime_to_timespec64(ktime_get_clocktai());
    return 0;
}

// ---- Common timer operations -------------------------------------------------

hrtimer_restart posix_timer_fn(hrtimer* timer)
{
    // Runs when the hrtimer expires. Even an interval timer normally stops here: posixtimer_rearm
    // starts the next period when the signal is taken, so a slow receiver does not pile up
    // signals.
    k_itimer* timr = container_of(timer, k_itimer, it.real.timer);
    hrtimer_restart ret = HRTIMER_NORESTART;
    unsigned long flags = lock_timer_irqsave(timr);
    timr->active = 0;
    // Travels with the signal. For an interval timer it is the current generation, which
    // posixtimer_rearm compares; for a one-shot timer it stays 0.
    int si_private = 0;
    if (timr->it_interval != 0)
        si_private = int(++timr->requeue_pending);
    if (posix_timer_event(timr, si_private)) {
        // Nobody takes the signal, so nobody would re-arm the timer: keep it
        // running here, at most once per tick for fast intervals.
        if (timr->it_interval != 0) {
            ktime_t now = timer->base->get_time();
            // Forwarding from one tick ahead skips the periods in between and counts them as
            // overruns. With an interval of 1 us and a tick of 1 ms, about 1000 periods go by per
            // callback.
            if (timr->it_interval < TICK_PERIOD_NS)
                now = ktime_add_safe(now, TICK_PERIOD_NS);
            timr->overrun += s64(hrtimer_forward(timer, now, timr->it_interval));
            ret = HRTIMER_RESTART;
            // No signal is on its way to re-arm the timer, so the count steps past the generation
            // tried above.
            ++timr->requeue_pending;
            timr->active = 1;
        }
    }
    unlock_timer(timr, flags);
    return ret;
}

// Prepares the hrtimer without starting it; common_hrtimer_arm initialises it again with the mode
// of the actual setting.
int common_timer_create(k_itimer* new_timer)
{
    hrtimer_init(&new_timer->it.real.timer, new_timer->clock_id, HRTIMER_MODE_ABS);
    return 0;
}

void common_hrtimer_rearm(k_itimer* timr)
{
    hrtimer* timer = &timr->it.real.timer;
    // Moves the expiry to the first period after now and adds the periods passed. With expiry 100,
    // interval 10 and now 125 the new expiry is 130 and 3 is added to the starting -1, which
    // leaves 2 overruns.
    timr->overrun += s64(hrtimer_forward(timer, timer->base->get_time(), timr->it_interval));
    hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
}

s64 common_hrtimer_forward(k_itimer* timr, ktime_t now)
{
    return s64(hrtimer_forward(&timr->it.real.timer, now, timr->it_interval));
}

// Zero or negative once the expiry has passed, which common_timer_get handles.
ktime_t common_hrtimer_remaining(k_itimer* timr, ktime_t now)
{
    return hrtimer_get_expires(&timr->it.real.timer) - now;
}

// A negative result means the callback is running at this moment; the set and delete operations
// turn it into TIMER_RETRY.
int common_hrtimer_try_to_cancel(k_itimer* timr) { return hrtimer_try_to_cancel(&timr->it.real.timer); }

// Nothing to wait for here: the caller has dropped the timer's lock, which the callback needs to
// finish, and simply tries again.
void common_timer_wait_running(k_itimer*) {}


}  // namespace

// ---- Sending the signal ------------------------------------------------------

int posix_timer_event(k_itimer* timr, int si_private)
{
    timr->sigq->info.f.timer.sys_private = si_private;
    pid_type type = (timr->notify & SIGEV_THREAD_ID) ? PIDTYPE_PID : PIDTYPE_TGID;
    int ret = send_sigqueue(timr->sigq, timr->target_pid, type);
    // A positive result is taken by the callers to mean the signal is ignored. They must then keep
    // an interval timer going themselves, as no delivery will do it.
    return ret > 0;
}

void posixtimer_rearm(kernel_siginfo* info)
{
    unsigned long flags;
    // Looked up by id rather than by pointer, because the timer may have been deleted while its
    // signal was queued.
    k_itimer* timr = lock_timer(info->f.timer.tid, &flags);
    if (!timr)
        return;
    // Only the signal of the current generation re-arms: a set or delete
    // since it was queued made it stale.
    if (timr->it_interval && timr->requeue_pending == unsigned(info->f.timer.sys_private)) {
        // Must come before the overrun lines: the re-arm adds the missed periods to overrun, which
        // is then saved for sys_timer_getoverrun and reset to -1 for the next expiry.
        timr->kclock->timer_rearm(timr);
        timr->active = 1;
        timr->overrun_last = timr->overrun;
        timr->overrun = -1;
        ++timr->requeue_pending;
        info->f.timer.overrun = timer_overrun_to_int(timr, info->f.timer.overrun);
    }
    unlock_timer(timr, flags);
}

// A disarmed timer leaves fields untouched, so the structure must be cleared beforehand. Called
// with the timer's lock held, since it may move the expiry on and add to overrun.
void common_timer_get(k_itimer* timr, itimerspec64* cur_setting)
{
    const k_clock* kc = timr->kclock;
    bool sig_none = timr->notify == SIGEV_NONE;
    ktime_t iv = timr->it_interval;
    if (iv) {
        cur_setting->it_interval = ktime_to_timespec64(iv);
    } else if (!timr->active) {
        // A one-shot timer that expired reads zero; one without a signal
        // still reads its expiry.
        if (!sig_none)
            return;
    }
    ktime_t now = kc->clock_get_ktime(timr->clock_id);
    // The expiry moves on when no signal will re-arm the timer.
    if (iv && ((timr->requeue_pending & REQUEUE_PENDING) || sig_none))
        timr->overrun += kc->timer_forward(timr, now);
    // For an interval timer whose signal is pending, with expiry 100, interval 10 and now 125, the
    // forward has set the expiry to 130, so 5 remain.
    ktime_t remaining = kc->timer_remaining(timr, now);
    if (remaining <= 0) {
        // Expired, its signal not delivered yet: not zero, which would mean
        // disarmed.
        if (!sig_none)
            cur_setting->it_value.tv_nsec = 1;
    } else {
        cur_setting->it_value = ktime_to_timespec64(remaining);
    }
}

int common_timer_set(k_itimer* timr, int flags, itimerspec64* new_setting, itimerspec64* old_setting)
{
    const k_clock* kc = timr->kclock;
    // Must come first: the interval is zeroed and the hrtimer cancelled just below.
    if (old_setting)
        common_timer_get(timr, old_setting);
    // A callback running now must not re-arm.
    timr->it_interval = 0;
    // On a retry the interval is already gone, so the old setting could not be read again;
    // do_timer_settime passes null for it in the next round.
    if (kc->timer_try_to_cancel(timr) < 0)
        return TIMER_RETRY;
    timr->active = 0;
    // A new generation makes a signal queued for the previous setting stale, so its delivery does
    // not re-arm the timer.
    timr->requeue_pending = (timr->requeue_pending + 2) & ~unsigned(REQUEUE_PENDING);
    timr->overrun_last = 0;
    // A zero value disarms: the timer stays cancelled, with no interval and not active.
    if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec)
        return 0;
    timr->it_interval = timespec64_to_ktime(new_setting->it_interval);
    ktime_t expires = timespec64_to_ktime(new_setting->it_value);
    bool sigev_none = timr->notify == SIGEV_NONE;
    kc->timer_arm(timr, expires, flags & TIMER_ABSTIME, sigev_none);
    // Without a signal the hrtimer is not queued, so the timer does not count as active.
    timr->active = !sigev_none;
    return 0;
}

int common_timer_del(k_itimer* timer)
{
    const k_clock* kc = timer->kclock;
    // Zeroed before the cancel, as in common_timer_set: a callback waiting for the lock then finds
    // no interval and does not start the timer again.
    timer->it_interval = 0;
    if (kc->timer_try_to_cancel(timer) < 0)
        return TIMER_RETRY;
    timer->active = 0;
    return 0;
}

// The lock here is interrupts being off. False means the task has given up its sighand; the flags
// are already restored then, so the caller must not unlock.
bool lock_task_sighand_irqsave(task_struct* tsk, unsigned long* flags)
{
    *flags = local_irq_save();
    if (!READ_ONCE(tsk->sighand)) {
        local_irq_restore(*flags);
        return false;
    }
    return true;
}

namespace {

// Declared ahead because the tables below refer to it, while its body refers to two of those
// tables.
void common_hrtimer_arm(k_itimer* timr, ktime_t expires, bool absolute, bool sigev_none);
int common_nsleep(int which_clock, int flags, const timespec64* rqtp);

// Among the hrtimer clocks this table alone has clock_set and clock_adj. A missing entry marks an
// unsupported operation, and the callers test for it before the call.
const k_clock clock_realtime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get_timespec = posix_get_realtime_timespec,
    .clock_get_ktime = posix_get_realtime_ktime,
    .clock_adj = posix_clock_realtime_adj,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
    .timer_wait_running = common_timer_wait_running,
};

const k_clock clock_monotonic = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_timespec,
    .clock_get_ktime = posix_get_monotonic_ktime,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
    .timer_wait_running = common_timer_wait_running,
};

// Can be read but not waited on: without timer_create and nsleep, timers and sleeps get
// -EOPNOTSUPP. The two coarse clocks below are the same.
const k_clock clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_monotonic_raw,
};

const k_clock clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_realtime_coarse,
};

const k_clock clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_get_timespec = posix_get_monotonic_coarse,
};

const k_clock clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_tai_timespec,
    .clock_get_ktime = posix_get_tai_ktime,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
    .timer_wait_running = common_timer_wait_running,
};

const k_clock clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_get_timespec = posix_get_boottime_timespec,
    .clock_get_ktime = posix_get_boottime_ktime,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
    .timer_rearm = common_hrtimer_rearm,
    .timer_forward = common_hrtimer_forward,
    .timer_remaining = common_hrtimer_remaining,
    .timer_try_to_cancel = common_hrtimer_try_to_cancel,
    .timer_arm = common_hrtimer_arm,
    .timer_wait_running = common_timer_wait_running,
};

// Indexed by clock id, so the order is fixed by the ids user space passes. The null at index 10
// makes that id invalid.
const k_clock* const posix_clocks[12] = {
    &clock_realtime,        &clock_monotonic,        &clock_process,  &clock_thread,
    &clock_monotonic_raw,   &clock_realtime_coarse,  &clock_monotonic_coarse,
    &clock_boottime,        &alarm_clock,            &alarm_clock,    nullptr,
    &clock_tai,
};

void common_hrtimer_arm(k_itimer* timr, ktime_t expires, bool absolute, bool sigev_none)
{
    hrtimer* timer = &timr->it.real.timer;
    // A relative real-time timer runs on the monotonic clock, so setting
    // the clock does not move it.
    if (timr->clock_id == CLOCK_REALTIME)
        timr->kclock = absolute ? &clock_realtime : &clock_monotonic;
    // Initialised again at every arm, since clock and mode decide the base. The callback, the
    // base's time and the expiry are dealt with after this call for that reason.
    hrtimer_init(timer, timr->clock_id, absolute ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL);
    timer->callback = posix_timer_fn;
    // From here on a relative time is an absolute one on the timer's base. The safe addition
    // saturates, so a huge delay does not wrap into the past.
    if (!absolute)
        expires = ktime_add_safe(expires, timer->base->get_time());
    hrtimer_set_expires(timer, expires);
    // A timer without a signal is never queued; reads compare its expiry.
    if (!sigev_none)
        hrtimer_start(timer, expires, HRTIMER_MODE_ABS);
}

int common_nsleep(int which_clock, int flags, const timespec64* rqtp)
{
    hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
    return int(hrtimer_nanosleep(timespec64_to_ktime(*rqtp), mode, which_clock));
}

}  // namespace

const k_clock* clockid_to_kclock(int id)
{
    // Negative ids are encoded: those with the CLOCKFD bits are dynamic clocks, the rest CPU
    // clocks. A malformed CPU clock id still gets a table here and is refused by the operations of
    // that table.
    if (id < 0)
        return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
    if (id >= int(sizeof(posix_clocks) / sizeof(posix_clocks[0])))
        return nullptr;
    return posix_clocks[id];
}

namespace {

// The process to signal for a user's event, or null when it is invalid.
pid* good_sigevent(const sigevent* event)
{
    pid* p = current->signal->pids[PIDTYPE_TGID];
    // The cases fall from strict to loose: a target thread must belong to the caller's process, a
    // signal must be numbered 1 to 64, and SIGEV_NONE needs neither. The pid is returned without a
    // reference, so the caller must hold RCU and take one.
    switch (event->sigev_notify) {
    case SIGEV_SIGNAL | SIGEV_THREAD_ID: {
        p = find_vpid(event->sigev_un.tid);
        task_struct* rtn = p ? pid_task(p, PIDTYPE_PID) : nullptr;
        if (!rtn || rtn->signal != current->signal)
            return nullptr;
        [[fallthrough]];
    }
    case SIGEV_SIGNAL:
    case SIGEV_THREAD:
        if (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX_VALUE)
            return nullptr;
        [[fallthrough]];
    case SIGEV_NONE:
        return p;
    default:
        return nullptr;
    }
}

int do_timer_create(int which_clock, const sigevent* event, int __user* created_timer_id)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->timer_create)
        return -EOPNOTSUPP;
    k_itimer* new_timer = alloc_posix_timer();
    if (!new_timer)
        return -EAGAIN;
    spin_lock_init(&new_timer->it_lock);
    // The timer is hashed before it is filled in, which reserves its id; lookups skip it while
    // owner_signal is null.
    int new_timer_id = posix_timer_add(new_timer);
    if (new_timer_id < 0) {
        // Without an id the timer was not hashed, so it is freed directly and not through
        // posix_timer_unhash_and_free, which would unlink it.
        sigqueue_free(new_timer->sigq);
        kmem_cache_free(posix_timers_cache, new_timer);
        return new_timer_id;
    }
    new_timer->timer_id = new_timer_id;
    new_timer->clock_id = which_clock;
    new_timer->kclock = kc;
    new_timer->overrun = -1;

    int error;
    if (event) {
        {
            rcu_read_guard rcu;
            // The reference must be taken inside the RCU section, as good_sigevent returns a bare
            // pid.
            new_timer->target_pid = get_pid(good_sigevent(event));
        }
        if (!new_timer->target_pid) {
            error = -EINVAL;
            goto out;
        }
        new_timer->notify = event->sigev_notify;
        new_timer->sigq->info.si_signo = event->sigev_signo;
        new_timer->sigq->info.f.timer.value = event->sigev_value;
    } else {
        // Without an event POSIX asks for SIGALRM to the process, carrying the timer's id as its
        // value.
        new_timer->notify = SIGEV_SIGNAL;
        new_timer->sigq->info.si_signo = SIGALRM;
        new_timer->sigq->info.f.timer.value = u32(new_timer_id);
        new_timer->target_pid = get_pid(current->signal->pids[PIDTYPE_TGID]);
    }
    new_timer->sigq->info.f.timer.tid = new_timer_id;
    new_timer->sigq->info.si_code = SI_TIMER;

    // Done before the clock's own creation step, so a failed copy has nothing of that step to
    // undo.
    if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
        error = -EFAULT;
        goto out;
    }
    // May change the timer: the CPU clocks replace its clock_id and kclock here, so neither may be
    // overwritten afterwards.
    error = kc->timer_create(new_timer);
    if (error)
        goto out;
    {
        // Visible to lookups from here on.
        unsigned long flags = local_irq_save();
        WRITE_ONCE(new_timer->owner_signal, current->signal);
        list_add(&new_timer->list, &current->signal->posix_timers);
        local_irq_restore(flags);
    }
    return 0;
out:
    posix_timer_unhash_and_free(new_timer);
    return error;
}

int do_timer_gettime(int timer_id, itimerspec64* setting)
{
    // timer_get leaves out the fields of a disarmed timer, so the zeros set here are its answer.
    memset(setting, 0, sizeof(*setting));
    unsigned long flags;
    k_itimer* timr = lock_timer(timer_id, &flags);
    if (!timr)
        return -EINVAL;
    int ret = 0;
    const k_clock* kc = timr->kclock;
    if (WARN_ON_ONCE(!kc || !kc->timer_get))
        ret = -EINVAL;
    else
        kc->timer_get(timr, setting);
    unlock_timer(timr, flags);
    return ret;
}

int do_timer_settime(int timer_id, int tmr_flags, itimerspec64* new_spec64, itimerspec64* old_spec64)
{
    if (!timespec64_valid(&new_spec64->it_interval) || !timespec64_valid(&new_spec64->it_value))
        return -EINVAL;
    if (old_spec64)
        memset(old_spec64, 0, sizeof(*old_spec64));
    unsigned long flags;
    k_itimer* timr = lock_timer(timer_id, &flags);
    for (;;) {
        if (!timr)
            return -EINVAL;
        // Read anew in each round: the lock was dropped meanwhile, and another set may have
        // switched the timer between the real-time and the monotonic table.
        const k_clock* kc = timr->kclock;
        int error;
        if (WARN_ON_ONCE(!kc || !kc->timer_set))
            error = -EINVAL;
        else
            error = kc->timer_set(timr, tmr_flags, new_spec64, old_spec64);
        if (error != TIMER_RETRY) {
            unlock_timer(timr, flags);
            return error;
        }
        // The old setting was read already.
        old_spec64 = nullptr;
        // Comes back with the timer locked again, or with null if it was deleted during the wait.
        timr = timer_wait_running(timr, &flags);
    }
}

// The callers repeat on TIMER_RETRY and treat other results, errors included, as leave to go on
// with the deletion.
int timer_delete_hook(k_itimer* timer)
{
    const k_clock* kc = timer->kclock;
    if (WARN_ON_ONCE(!kc || !kc->timer_del))
        return -EINVAL;
    return kc->timer_del(timer);
}

int do_timer_delete(int timer_id)
{
    unsigned long flags;
    k_itimer* timer = lock_timer(timer_id, &flags);
    for (;;) {
        if (!timer)
            return -EINVAL;
        if (timer_delete_hook(timer) != TIMER_RETRY)
            break;
        timer = timer_wait_running(timer, &flags);
    }
    list_del(&timer->list);
    // Cleared under the lock because lock_timer checks the owner after taking it: a thread that
    // was waiting for the lock then gives up. The timer is freed after the unlock.
    WRITE_ONCE(timer->owner_signal, nullptr);
    unlock_timer(timer, flags);
    posix_timer_unhash_and_free(timer);
    return 0;
}

// Deletes a timer of an exiting process, already off its list.
void itimer_delete(k_itimer* timer)
{
    // Keeps the pointer across retries, unlike do_timer_delete, which looks the timer up again by
    // id. The lock is dropped in between so that a running callback can finish.
    for (;;) {
        unsigned long flags = lock_timer_irqsave(timer);
        if (timer_delete_hook(timer) != TIMER_RETRY) {
            // Removes it from the local list of exit_itimers, whose loop ends when that list is
            // empty.
            list_del(&timer->list);
            WRITE_ONCE(timer->owner_signal, nullptr);
            unlock_timer(timer, flags);
            break;
        }
        unlock_timer(timer, flags);
        if (timer->kclock->timer_wait_running)
            timer->kclock->timer_wait_running(timer);
    }
    posix_timer_unhash_and_free(timer);
}

// ---- Clock calls -------------------------------------------------------------

int do_clock_settime(int which_clock, const timespec64* tp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    // A clock that cannot be set gives -EINVAL, the same as an unknown one, while a missing
    // clock_adj gives -EOPNOTSUPP.
    if (!kc || !kc->clock_set)
        return -EINVAL;
    return kc->clock_set(which_clock, tp);
}

int do_clock_gettime(int which_clock, timespec64* tp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    return kc->clock_get_timespec(which_clock, tp);
}

int do_clock_getres(int which_clock, timespec64* tp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    return kc->clock_getres(which_clock, tp);
}

int do_clock_adjtime(int which_clock, timex* ktx)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    return kc->clock_adj(which_clock, ktx);
}

long do_clock_nanosleep(int which_clock, int flags, const timespec64* t, timespec_type type, void __user* rmtp)
{
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    if (!timespec64_valid(t))
        return -EINVAL;
    // An absolute sleep reports no time left, since the same call can simply be repeated.
    if (flags & TIMER_ABSTIME)
        rmtp = nullptr;
    restart_block* restart = &current->restart_block;
    // Set before the sleep so that a function left by an earlier call cannot be resumed; an
    // interrupted nsleep stores its own.
    restart->fn = do_no_restart_syscall;
    // TT_NONE tells the sleep code that there is nowhere to copy the remaining time.
    restart->nanosleep.type = rmtp ? type : TT_NONE;
    restart->nanosleep.rmtp = static_cast<user_timespec64 __user*>(rmtp);
    return kc->nsleep(which_clock, flags, t);
}

}  // namespace

void exit_itimers(task_struct* tsk)
{
    signal_struct* sig = tsk->signal;
    if (list_empty(&sig->posix_timers))
        return;
    list_head timers;
    unsigned long flags = local_irq_save();
    INIT_LIST_HEAD(&timers);
    // The whole list moves to a local head in one step with interrupts off. The deletions, which
    // may have to retry, then run with interrupts restored.
    list_splice_init(&sig->posix_timers, &timers);
    local_irq_restore(flags);
    while (!list_empty(&timers))
        itimer_delete(list_first_entry(&timers, k_itimer, list));
}

long sys_timer_create(pt_regs* regs)
{
    const sigevent __user* uevent = syscall_arg_ptr<const sigevent>(regs, 1);
    if (uevent) {
        sigevent event;
        if (copy_from_user(&event, uevent, sizeof(event)))
            return -EFAULT;
        return do_timer_create(syscall_arg_int(regs, 0), &event, syscall_arg_ptr<int>(regs, 2));
    }
    // A null event selects the default of SIGALRM with the timer's id.
    return do_timer_create(syscall_arg_int(regs, 0), nullptr, syscall_arg_ptr<int>(regs, 2));
}

long sys_timer_gettime(pt_regs* regs)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(syscall_arg_int(regs, 0), &cur);
    if (!ret && put_itimerspec64(&cur, syscall_arg_ptr<user_itimerspec64>(regs, 1)))
        ret = -EFAULT;
    return ret;
}

// Shares do_timer_gettime with the native call and differs in the layout written to user space.
long sys_timer_gettime32(pt_regs* regs)
{
    itimerspec64 cur;
    int ret = do_timer_gettime(syscall_arg_int(regs, 0), &cur);
    if (!ret && put_old_itimerspec32(&cur, syscall_arg_ptr<old_itimerspec32>(regs, 1)))
        ret = -EFAULT;
    return ret;
}

long sys_timer_getoverrun(pt_regs* regs)
{
    unsigned long flags;
    k_itimer* timr = lock_timer(syscall_arg_int(regs, 0), &flags);
    if (!timr)
        return -EINVAL;
    // Reports the count saved when the last signal was taken, not the one still growing.
    int overrun = timer_overrun_to_int(timr, 0);
    unlock_timer(timr, flags);
    return overrun;
}

long sys_timer_settime(pt_regs* regs)
{
    auto* new_setting = syscall_arg_ptr<const user_itimerspec64>(regs, 2);
    auto* old_setting = syscall_arg_ptr<user_itimerspec64>(regs, 3);
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_itimerspec64(&new_spec, new_setting))
        return -EFAULT;
    int error = do_timer_settime(syscall_arg_int(regs, 0), syscall_arg_int(regs, 1), &new_spec,
                                 old_setting ? &old_spec : nullptr);
    // By now the timer is set, so -EFAULT from this copy does not undo the new setting.
    if (!error && old_setting && put_itimerspec64(&old_spec, old_setting))
        error = -EFAULT;
    return error;
}

long sys_timer_settime32(pt_regs* regs)
{
    auto* new_setting = syscall_arg_ptr<const old_itimerspec32>(regs, 2);
    auto* old_setting = syscall_arg_ptr<old_itimerspec32>(regs, 3);
    if (!new_setting)
        return -EINVAL;
    itimerspec64 new_spec, old_spec;
    if (get_old_itimerspec32(&new_spec, new_setting))
        return -EFAULT;
    int error = do_timer_settime(syscall_arg_int(regs, 0), syscall_arg_int(regs, 1), &new_spec,
                                 old_setting ? &old_spec : nullptr);
    if (!error && old_setting && put_old_itimerspec32(&old_spec, old_setting))
        error = -EFAULT;
    return error;
}

long sys_timer_delete(pt_regs* regs) { return do_timer_delete(syscall_arg_int(regs, 0)); }

long sys_clock_settime(pt_regs* regs)
{
    const k_clock* kc = clockid_to_kclock(syscall_arg_int(regs, 0));
    // Tested before the copy, so a clock that cannot be set gives -EINVAL even when the pointer is
    // bad.
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec64 new_tp;
    if (get_timespec64(&new_tp, syscall_arg_ptr<const user_timespec64>(regs, 1)))
        return -EFAULT;
    return do_clock_settime(syscall_arg_int(regs, 0), &new_tp);
}

long sys_clock_settime32(pt_regs* regs)
{
    const k_clock* kc = clockid_to_kclock(syscall_arg_int(regs, 0));
    if (!kc || !kc->clock_set)
        return -EINVAL;
    timespec64 new_tp;
    if (get_old_timespec32(&new_tp, syscall_arg_ptr<const old_timespec32>(regs, 1)))
        return -EFAULT;
    return do_clock_settime(syscall_arg_int(regs, 0), &new_tp);
}

long sys_clock_gettime(pt_regs* regs)
{
    timespec64 tp;
    int error = do_clock_gettime(syscall_arg_int(regs, 0), &tp);
    if (!error && put_timespec64(&tp, syscall_arg_ptr<user_timespec64>(regs, 1)))
        error = -EFAULT;
    return error;
}

long sys_clock_gettime32(pt_regs* regs)
{
    timespec64 tp;
    int error = do_clock_gettime(syscall_arg_int(regs, 0), &tp);
    if (!error && put_old_timespec32(&tp, syscall_arg_ptr<old_timespec32>(regs, 1)))
        error = -EFAULT;
    return error;
}

long sys_clock_getres(pt_regs* regs)
{
    timespec64 tp;
    auto* utp = syscall_arg_ptr<user_timespec64>(regs, 1);
    int error = do_clock_getres(syscall_arg_int(regs, 0), &tp);
    // A null result pointer is accepted, which lets a caller merely test whether the clock id is
    // valid.
    if (!error && utp && put_timespec64(&tp, utp))
        error = -EFAULT;
    return error;
}

long sys_clock_getres_time32(pt_regs* regs)
{
    timespec64 tp;
    auto* utp = syscall_arg_ptr<old_timespec32>(regs, 1);
    int error = do_clock_getres(syscall_arg_int(regs, 0), &tp);
    if (!error && utp && put_old_timespec32(&tp, utp))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(pt_regs* regs)
{
    auto* utx = syscall_arg_ptr<timex>(regs, 1);
    timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = do_clock_adjtime(syscall_arg_int(regs, 0), &ktx);
    // A non-negative result is the clock's state and not just success, so the structure is copied
    // back for all of these and the value is returned.
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_adjtime32(pt_regs* regs)
{
    auto* utx = syscall_arg_ptr<old_timex32>(regs, 1);
    timex ktx;
    if (get_old_timex32(&ktx, utx))
        return -EFAULT;
    int err = do_clock_adjtime(syscall_arg_int(regs, 0), &ktx);
    if (err >= 0 && put_old_timex32(utx, &ktx))
        return -EFAULT;
    return err;
}

long sys_clock_nanosleep(pt_regs* regs)
{
    int which_clock = syscall_arg_int(regs, 0);
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    // These tests come before the copy so that a bad clock is reported ahead of a bad pointer;
    // do_clock_nanosleep repeats them.
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_timespec64(&t, syscall_arg_ptr<const user_timespec64>(regs, 2)))
        return -EFAULT;
    return do_clock_nanosleep(which_clock, syscall_arg_int(regs, 1), &t, TT_NATIVE,
                              syscall_arg_ptr<user_timespec64>(regs, 3));
}

long sys_clock_nanosleep_time32(pt_regs* regs)
{
    int which_clock = syscall_arg_int(regs, 0);
    const k_clock* kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    timespec64 t;
    if (get_old_timespec32(&t, syscall_arg_ptr<const old_timespec32>(regs, 2)))
        return -EFAULT;
    // The type records the layout of the user's structure, so that the time left is written in the
    // 32-bit form if a signal ends the sleep.
    return do_clock_nanosleep(which_clock, syscall_arg_int(regs, 1), &t, TT_COMPAT,
                              syscall_arg_ptr<old_timespec32>(regs, 3));
}

int init_posix_timers()
{
    // The test makes a repeated call keep the existing cache. With SLAB_PANIC a failed creation
    // halts the system, so alloc_posix_timer need not test the cache pointer.
    if (!posix_timers_cache)
        posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(init_posix_timers);

}  // namespace orvek

ORVEK_RESTORE_SIGNAL_MACROS
