// CPU-time clocks and timers: the clocks of one thread or of all threads of
// a process, the per-thread and per-process queues of armed timers with
// their cache of the earliest expiry, the expiry run from the tick of the
// running task, CPU-clock sleeps and the RLIMIT_CPU and RLIMIT_RTTIME
// signals. CPU time only moves while a task runs, so the tick of that task
// is where its timers expire.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/pid.h>
#include <orvek/posix-timers.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/restart_block.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/time.h>
#include <orvek/wait.h>

#include "posix_timers.h"
#include "time_internal.h"

ORVEK_HIDE_SIGNAL_MACROS
#include <orvek/signum_undef.h>

namespace orvek {

namespace {

// At most this many timers of one base fire in one tick; the rest wait for
// the next.
constexpr int MAX_COLLECTED = 20;
// Pid 0 in an encoded clock id stands for the caller, as pid_for_clock resolves it, so these
// constants suit whichever task makes the call.
constexpr int PROCESS_CLOCK = make_process_cpuclock(0, CPUCLOCK_SCHED);
constexpr int THREAD_CLOCK = make_thread_cpuclock(0, CPUCLOCK_SCHED);

pid_type clock_pid_type(int clock) { return CPUCLOCK_PERTHREAD(clock) ? PIDTYPE_PID : PIDTYPE_TGID; }

pid* task_tgid_pid(task_struct* t) { return t->signal->pids[PIDTYPE_TGID]; }

// The pid whose clock `clock` names, or null. A process clock read through
// the caller's own thread id means its process.
pid* pid_for_clock(int clock, bool gettime)
{
    bool thread = CPUCLOCK_PERTHREAD(clock);
    unsigned int upid = unsigned(CPUCLOCK_PID(clock));
    // The index is refused here because later code uses it unchecked to pick from the samples and
    // bases arrays, which have CPUCLOCK_MAX entries.
    if (CPUCLOCK_WHICH(clock) >= CPUCLOCK_MAX)
        return nullptr;
    if (upid == 0)
        return thread ? task_pid(current) : task_tgid_pid(current);
    pid* p = find_vpid(int(upid));
    if (!p)
        return nullptr;
    // A thread clock may name a thread of the caller's own process; a thread of another process
    // gives null, which the callers turn into -EINVAL.
    if (thread) {
        task_struct* tsk = pid_task(p, PIDTYPE_PID);
        return (tsk && tsk->signal == current->signal) ? p : nullptr;
    }
    // This exception is for reading a clock. Creating a timer and checking permissions pass
    // gettime as false, so there the id of a thread that leads no process is refused.
    if (gettime && p == task_pid(current))
        return task_tgid_pid(current);
    return pid_task(p, PIDTYPE_TGID) ? p : nullptr;
}

// Tells whether the id resolves at this moment. The pid is dropped on return, so a caller that
// needs the task must look it up again under its own RCU section.
int validate_clock_permissions(int clock)
{
    rcu_read_guard rcu;
    int ret = pid_for_clock(clock, false) ? 0 : -EINVAL;
    return ret;
}

// The caller must hold the RCU read lock, since no reference is taken on the task. The timer's own
// reference keeps the pid alive, but the result is null once the task has gone.
task_struct* cpu_timer_task_rcu(k_itimer* timer)
{
    return pid_task(timer->it.cpu.clock_pid, clock_pid_type(timer->clock_id));
}

// The queue node stores a signed time, while the CPU samples are unsigned, hence the casts. An
// expiry of zero means the timer is not armed.
u64 cpu_timer_getexpires(const cpu_timer* ctmr) { return u64(ctmr->node.expires); }
void cpu_timer_setexpires(cpu_timer* ctmr, u64 exp) { ctmr->node.expires = s64(exp); }

// Remembering the queue in the timer lets the dequeue work without knowing the base. True means
// the timer became the earliest of its queue.
bool cpu_timer_enqueue(timerqueue_head* head, cpu_timer* ctmr)
{
    ctmr->head = head;
    return timerqueue_add(head, &ctmr->node);
}

// A null head means not queued, so a second call changes nothing and returns false.
bool cpu_timer_dequeue(cpu_timer* ctmr)
{
    if (ctmr->head) {
        timerqueue_del(ctmr->head, &ctmr->node);
        ctmr->head = nullptr;
        return true;
    }
    return false;
}

// With 3 ms of system time and 5 ms of user time, PROF reads 8 ms and VIRT 5 ms; SCHED is the run
// time as the scheduler counts it.
void store_samples(u64* samples, u64 stime, u64 utime, u64 rtime)
{
    samples[CPUCLOCK_PROF] = stime + utime;
    samples[CPUCLOCK_VIRT] = utime;
    samples[CPUCLOCK_SCHED] = rtime;
}

void task_sample_cputime(task_struct* p, u64* samples)
{
    store_samples(samples, p->stime, p->utime, p->se.sum_exec_runtime);
}

// The sums are read one after another and may be added to in between, so the samples are not a
// snapshot of one instant.
void proc_sample_cputime_atomic(thread_group_cputimer* at, u64* samples)
{
    store_samples(samples, u64(atomic64_read(&at->stime)), u64(atomic64_read(&at->utime)),
                  u64(atomic64_read(&at->sum_exec_runtime)));
}

// Raises a sum to `sum_cputime`, never lowering it.
void __update_gt_cputime(atomic64_t* cputime, u64 sum_cputime)
{
    u64 curr = u64(atomic64_read(cputime));
    while (sum_cputime > curr) {
        // If the sum changed since it was read, prev differs from curr and the loop goes on with
        // the newer value. Raising 50 to 80 while another CPU makes it 90 ends with 90 and no
        // write.
        u64 prev = u64(atomic64_cmpxchg(cputime, s64(curr), s64(sum_cputime)));
        if (prev == curr)
            break;
        curr = prev;
    }
}

// Switches a process to running sums. While timers_active is 0 the user and system accounting adds
// nothing, so the sums lag behind and are first raised to the totals gathered from the threads.
void thread_group_start_cputime(task_struct* tsk, u64* samples)
{
    thread_group_cputimer* cputimer = &tsk->signal->cputimer;
    posix_cputimers* pct = &tsk->signal->posix_cputimers;
    if (!READ_ONCE(pct->timers_active)) {
        task_cputime sum;
        thread_group_cputime(tsk, &sum);
        __update_gt_cputime(&cputimer->utime, sum.utime);
        __update_gt_cputime(&cputimer->stime, sum.stime);
        __update_gt_cputime(&cputimer->sum_exec_runtime, sum.sum_exec_runtime);
        // Set after the sums are raised, because from here on readers take the atomics as they
        // stand.
        WRITE_ONCE(pct->timers_active, 1u);
    }
    proc_sample_cputime_atomic(cputimer, samples);
}

void __thread_group_cputime(task_struct* tsk, u64* samples)
{
    task_cputime ct;
    thread_group_cputime(tsk, &ct);
    store_samples(samples, ct.stime, ct.utime, ct.sum_exec_runtime);
}

u64 cpu_clock_sample(int clkid, task_struct* p)
{
    if (clkid == CPUCLOCK_SCHED)
        return task_sched_runtime(p);
    return clkid == CPUCLOCK_PROF ? p->utime + p->stime : p->utime;
}

// A process sample; with `start` the process sums begin to run.
u64 cpu_clock_sample_group(int clkid, task_struct* p, bool start)
{
    u64 samples[CPUCLOCK_MAX];
    // Active sums spare the walk over the threads. Code about to arm a process timer must pass
    // start as true, since check_process_timers ignores a process whose timers_active is 0.
    if (!READ_ONCE(p->signal->posix_cputimers.timers_active)) {
        if (start)
            thread_group_start_cputime(p, samples);
        else
            __thread_group_cputime(p, samples);
    } else {
        proc_sample_cputime_atomic(&p->signal->cputimer, samples);
    }
    return samples[clkid];
}

// Thread clocks queue on the task, process clocks on the signal structure its threads share, so
// the tick of whichever thread is running can expire a process timer.
posix_cputimer_base* timer_base(k_itimer* timer, task_struct* tsk)
{
    int clkidx = CPUCLOCK_WHICH(timer->clock_id);
    if (CPUCLOCK_PERTHREAD(timer->clock_id))
        return tsk->posix_cputimers.bases + clkidx;
    return tsk->signal->posix_cputimers.bases + clkidx;
}

// The next tick's expiry run recomputes the base's cached expiry.
void trigger_base_recalc_expires(k_itimer* timer, task_struct* tsk) { timer_base(timer, tsk)->nextevt = 0; }

void disarm_timer(k_itimer* timer, task_struct* p)
{
    cpu_timer* ctmr = &timer->it.cpu;
    if (!cpu_timer_dequeue(ctmr))
        return;
    posix_cputimer_base* base = timer_base(timer, p);
    // The cache needs a new value just when this timer's expiry was the cached one. Zero counts as
    // reached at the next check, and the collection then stores the true earliest expiry.
    if (cpu_timer_getexpires(ctmr) == base->nextevt)
        trigger_base_recalc_expires(timer, p);
}

// Nothing fires here. The null head is what posix_cpu_timer_del later checks for when the target
// task no longer exists.
void cleanup_timerqueue(timerqueue_head* head)
{
    timerqueue_node* node;
    while ((node = timerqueue_getnext(head))) {
        timerqueue_del(head, node);
        container_of(node, cpu_timer, node)->head = nullptr;
    }
}

void cleanup_timers(posix_cputimers* pct)
{
    for (auto& base : pct->bases)
        cleanup_timerqueue(&base.tqhead);
}

void arm_timer(k_itimer* timer, task_struct* p)
{
    posix_cputimer_base* base = timer_base(timer, p);
    cpu_timer* ctmr = &timer->it.cpu;
    u64 newexp = cpu_timer_getexpires(ctmr);
    // A timer that is not first in its queue cannot lower the cache. One that is first is still
    // compared, because nextevt may already hold an earlier deadline from an interval timer or
    // RLIMIT_CPU, which have no queue entry.
    if (!cpu_timer_enqueue(&base->tqhead, ctmr))
        return;
    if (newexp < base->nextevt)
        base->nextevt = newexp;
}

// Relies on CPUTIMER_NONE having all bits set: its complement is zero, so the OR is zero just when
// all three bases are idle. One base holding 1000 is enough to make the answer false.
bool expiry_cache_is_inactive(const posix_cputimers* pct)
{
    return !(~pct->bases[CPUCLOCK_PROF].nextevt | ~pct->bases[CPUCLOCK_VIRT].nextevt |
             ~pct->bases[CPUCLOCK_SCHED].nextevt);
}

// A cached expiry of zero, left by trigger_base_recalc_expires, is reached by every sample and so
// forces an expiry run.
bool task_cputimers_expired(const u64* samples, const posix_cputimers* pct)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        if (samples[i] >= pct->bases[i].nextevt)
            return true;
    return false;
}

bool dl_task_of(const task_struct* p) { return p->prio < 0; }

void posix_cpu_timer_rearm(k_itimer* timer);

void cpu_timer_fire(k_itimer* timer)
{
    cpu_timer* ctmr = &timer->it.cpu;
    // The thread flag selects the signal's target and says nothing about whether there is a
    // signal, so it is masked off before the comparison.
    if ((timer->notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timer->sigq) {
        // The internal timer of a CPU-clock sleep wakes its sleeper.
        wake_up_process(timer->target_task);
        // The loop in do_cpu_nanosleep tests for this zero to tell an expiry from another wake-up.
        cpu_timer_setexpires(ctmr, 0);
    } else if (!timer->it_interval) {
        posix_timer_event(timer, 0);
        cpu_timer_setexpires(ctmr, 0);
    } else if (posix_timer_event(timer, int(++timer->requeue_pending))) {
        // Ignored: nobody will take the signal and re-arm.
        posix_cpu_timer_rearm(timer);
        ++timer->requeue_pending;
    }
}

// Moves an interval timer's expiry past `now` in whole periods, counting
// them as overruns: the new expiry.
u64 bump_cpu_timer(k_itimer* timer, u64 now)
{
    cpu_timer* ctmr = &timer->it.cpu;
    u64 expires = cpu_timer_getexpires(ctmr);
    if (!timer->it_interval)
        return expires;
    if (now < expires)
        return expires;
    u64 incr = u64(timer->it_interval);
    // Adding one period counts the expiry being passed as well. With expiry 100, period 10 and now
    // 135, delta is 45. The doubling stops at 40 with i at 2, then the expiry becomes 140, overrun
    // grows by 4 and the remaining 5 is below the smaller steps.
    u64 delta = now + incr - expires;
    // Find the largest power-of-two multiple of the period below delta,
    // then take it apart bit by bit.
    int i;
    // Compared by subtraction because doubling incr first could overflow; delta is at least one
    // period here, so the subtraction cannot wrap.
    for (i = 0; incr < delta - incr; i++)
        incr = incr << 1;
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        cpu_timer_setexpires(ctmr, cpu_timer_getexpires(ctmr) + incr);
        timer->overrun += s64(1) << i;
        delta -= incr;
    }
    return cpu_timer_getexpires(ctmr);
}

// ---- Clock operations --------------------------------------------------------

int posix_cpu_clock_getres(int which_clock, timespec64* tp)
{
    int error = validate_clock_permissions(which_clock);
    if (!error) {
        tp->tv_sec = 0;
        // One tick, rounded up to a whole nanosecond: with HZ at 300 this gives 3333334. The
        // scheduler clock is counted more finely and reports 1.
        tp->tv_nsec = (NSEC_PER_SEC + HZ - 1) / HZ;
        if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
            tp->tv_nsec = 1;
    }
    return error;
}

// A CPU clock cannot be set, but a bad id is still told apart: -EINVAL for it, -EPERM for a valid
// one.
int posix_cpu_clock_set(int clock, const timespec64*)
{
    int error = validate_clock_permissions(clock);
    return error ? error : -EPERM;
}

int posix_cpu_clock_get(int clock, timespec64* tp)
{
    int clkid = CPUCLOCK_WHICH(clock);
    u64 t;
    {
        rcu_read_guard rcu;
        task_struct* tsk = pid_task(pid_for_clock(clock, true), clock_pid_type(clock));
        if (!tsk)
            return -EINVAL;
        // Sampled inside the RCU section, which is all that keeps the task in place. A mere read
        // passes start as false, so it does not switch on the sums of a process without timers.
        t = CPUCLOCK_PERTHREAD(clock) ? cpu_clock_sample(clkid, tsk) : cpu_clock_sample_group(clkid, tsk, false);
    }
    *tp = ns_to_timespec64(s64(t));
    return 0;
}

int posix_cpu_timer_create(k_itimer* new_timer)
{
    rcu_read_guard rcu;
    pid* p = pid_for_clock(new_timer->clock_id, false);
    if (!p)
        return -EINVAL;
    // Replaces the table stored by do_timer_create. Timers of the fixed process and thread ids
    // come here through tables that have no timer_set, timer_get or timer_del.
    new_timer->kclock = &clock_posix_cpu;
    timerqueue_init(&new_timer->it.cpu.node);
    // This reference lasts as long as the timer and is dropped in posix_cpu_timer_del.
    new_timer->it.cpu.clock_pid = get_pid(p);
    return 0;
}

int posix_cpu_timer_del(k_itimer* timer)
{
    cpu_timer* ctmr = &timer->it.cpu;
    int ret = 0;
    {
        rcu_read_guard rcu;
        task_struct* p = cpu_timer_task_rcu(timer);
        unsigned long flags;
        if (!p || !lock_task_sighand_irqsave(p, &flags)) {
            // The target is reaped: its queues were emptied at its exit.
            WARN_ON_ONCE(ctmr->head || timerqueue_node_queued(&ctmr->node));
        } else {
            // While the expiry run has the timer on its firing list the queue must be left alone.
            // The caller gets TIMER_RETRY, lets the run finish with the timer and calls again.
            if (timer->it.cpu.firing)
                ret = TIMER_RETRY;
            else
                disarm_timer(timer, p);
            unlock_task_sighand_irqrestore(flags);
        }
    }
    // A retry keeps the pid, since the next attempt finds the task through it.
    if (!ret) {
        put_pid(ctmr->clock_pid);
        ctmr->clock_pid = nullptr;
    }
    return ret;
}

int posix_cpu_timer_set(k_itimer* timer, int timer_flags, itimerspec64* new_setting, itimerspec64* old)
{
    int clkid = CPUCLOCK_WHICH(timer->clock_id);
    cpu_timer* ctmr = &timer->it.cpu;
    int ret = 0;
    rcu_read_guard rcu;
    task_struct* p = cpu_timer_task_rcu(timer);
    if (!p)
        return -ESRCH;
    u64 new_expires = u64(timespec64_to_ktime(new_setting->it_value));
    unsigned long flags;
    if (!lock_task_sighand_irqsave(p, &flags))
        return -ESRCH;
    u64 old_incr = u64(timer->it_interval);
    u64 old_expires = cpu_timer_getexpires(ctmr);
    if (unlikely(timer->it.cpu.firing)) {
        // The expiry run holds it on its firing list: it must not fire.
        timer->it.cpu.firing = -1;
        // The old setting is still read below on this path, which is why do_timer_settime can pass
        // a null old in its next round.
        ret = TIMER_RETRY;
    } else {
        cpu_timer_dequeue(ctmr);
    }
    u64 now = CPUCLOCK_PERTHREAD(timer->clock_id) ? cpu_clock_sample(clkid, p) : cpu_clock_sample_group(clkid, p, true);
    if (old) {
        old->it_interval = ns_to_timespec64(s64(old_incr));
        if (old_expires == 0) {
            old->it_value = {0, 0};
        } else {
            // An interval timer is first moved past now, so the time left refers to its next
            // period. An expiry already reached reads as 1 ns, because zero would mean disarmed.
            u64 exp = bump_cpu_timer(timer, now);
            if (now < exp)
                old->it_value = ns_to_timespec64(s64(exp - now));
            else
                old->it_value = {0, 1};
        }
    }
    if (unlikely(ret)) {
        unlock_task_sighand_irqrestore(flags);
        return ret;
    }
    // A relative expiry becomes absolute saturating at the largest time, as
    // nanosecond times do: the queue orders its expiries as signed values.
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME))
        new_expires = new_expires > u64(KTIME_MAX) - now ? u64(KTIME_MAX) : new_expires + now;
    cpu_timer_setexpires(ctmr, new_expires);
    // An expiry that is already reached is not queued: it fires at the end, after the signal lock
    // is dropped. In that case and for a disarm the cached expiry is reset, as it may belong to
    // the setting just removed.
    if (new_expires != 0 && now < new_expires)
        arm_timer(timer, p);
    else
        trigger_base_recalc_expires(timer, p);
    unlock_task_sighand_irqrestore(flags);

    timer->it_interval = timespec64_to_ktime(new_setting->it_interval);
    // Starts a new generation, so a signal still queued for the old setting no longer matches in
    // posixtimer_rearm. With the flag in the lowest bit, a count of 5 becomes 6.
    timer->requeue_pending = (timer->requeue_pending + 2) & ~unsigned(REQUEUE_PENDING);
    timer->overrun_last = 0;
    // The count starts at -1 because bump_cpu_timer also counts the expiry itself: four periods
    // passed make three overruns.
    timer->overrun = -1;
    // Already due: it fires now, not at the next tick.
    if (new_expires != 0 && !(now < new_expires))
        cpu_timer_fire(timer);
    return 0;
}

// Fields are left untouched for a vanished target or a disarmed timer, so the caller must pass a
// cleared structure, as do_timer_gettime does.
void posix_cpu_timer_get(k_itimer* timer, itimerspec64* itp)
{
    int clkid = CPUCLOCK_WHICH(timer->clock_id);
    u64 expires = cpu_timer_getexpires(&timer->it.cpu);
    rcu_read_guard rcu;
    task_struct* p = cpu_timer_task_rcu(timer);
    if (p) {
        itp->it_interval = ktime_to_timespec64(timer->it_interval);
        if (expires) {
            u64 now = CPUCLOCK_PERTHREAD(timer->clock_id) ? cpu_clock_sample(clkid, p)
                                                          : cpu_clock_sample_group(clkid, p, false);
            if (now < expires)
                itp->it_value = ns_to_timespec64(s64(expires - now));
            else
                itp->it_value = {0, 1};
        }
    }
}

// Queues an interval timer again, after its signal was taken or when that signal is ignored.
// Periods that passed meanwhile are added to overrun. If the target has gone, the timer stays off
// the queues.
void posix_cpu_timer_rearm(k_itimer* timer)
{
    int clkid = CPUCLOCK_WHICH(timer->clock_id);
    rcu_read_guard rcu;
    task_struct* p = cpu_timer_task_rcu(timer);
    unsigned long flags;
    if (p && lock_task_sighand_irqsave(p, &flags)) {
        u64 now = CPUCLOCK_PERTHREAD(timer->clock_id) ? cpu_clock_sample(clkid, p)
                                                      : cpu_clock_sample_group(clkid, p, true);
        bump_cpu_timer(timer, now);
        arm_timer(timer, p);
        unlock_task_sighand_irqrestore(flags);
    }
}

// There is nothing to wait for, but the entry must exist: timer_wait_running warns about a table
// without it.
void posix_cpu_timer_wait_running(k_itimer*) {}

// ---- The expiry run ----------------------------------------------------------

u64 collect_timerqueue(timerqueue_head* head, list_head* firing, u64 now)
{
    timerqueue_node* next;
    int i = 0;
    while ((next = timerqueue_getnext(head))) {
        cpu_timer* ctmr = container_of(next, cpu_timer, node);
        u64 expires = cpu_timer_getexpires(ctmr);
        // The count is raised before the test, so the 20th due timer ends the loop and 19 are
        // taken. Its expiry is returned as the new cached value, already reached, so the next tick
        // continues with it.
        if (++i == MAX_COLLECTED || now < expires)
            return expires;
        // Tells a set or delete arriving after the signal lock is dropped that the timer sits on a
        // firing list.
        ctmr->firing = 1;
        ctmr->handling = current;
        cpu_timer_dequeue(ctmr);
        list_add_tail(&ctmr->elist, firing);
    }
    return CPUTIMER_NONE;
}

void collect_posix_cputimers(posix_cputimers* pct, const u64* samples, list_head* firing)
{
    for (int i = 0; i < CPUCLOCK_MAX; i++)
        pct->bases[i].nextevt = collect_timerqueue(&pct->bases[i].tqhead, firing, samples[i]);
}

// A limit reached: the signal, and the message when fatal signals are
// reported. True when `time` reached `limit`.
bool check_rlimit(u64 time, u64 limit, int signo, bool rt, bool hard)
{
    if (time < limit)
        return false;
    if (print_fatal_signals)
        pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", current->comm,
                current->pid);
    // Needs the signal lock, which run_posix_cpu_timers holds around the checks.
    send_signal_locked(signo, SIGINFO_KERNEL, current, PIDTYPE_TGID);
    return true;
}

void check_thread_timers(task_struct* tsk, list_head* firing)
{
    posix_cputimers* pct = &tsk->posix_cputimers;
    if (dl_task_of(tsk) && tsk->dl.dl_overrun) {
        tsk->dl.dl_overrun = 0;
        send_signal_locked(SIGXCPU, SIGINFO_KERNEL, tsk, PIDTYPE_TGID);
    }
    // Leaving here also skips the RLIMIT_RTTIME check, which therefore runs just while one of the
    // thread's bases has an expiry cached.
    if (expiry_cache_is_inactive(pct))
        return;
    u64 samples[CPUCLOCK_MAX];
    task_sample_cputime(tsk, samples);
    collect_posix_cputimers(pct, samples, firing);

    u32* rttime_limit = tsk->signal->rlimits[RLIMIT_RTTIME_INDEX];
    if (rttime_limit[0] != RLIM_INFINITY_VALUE) {
        // The timeout counts ticks and the limit microseconds: at HZ 1000, 250 ticks become
        // 250000.
        u64 rttime = u64(tsk->rt.timeout) * (USEC_PER_SEC / HZ);
        u32 hard = rttime_limit[1];
        if (hard != RLIM_INFINITY_VALUE && check_rlimit(rttime, hard, SIGKILL, true, true))
            return;
        // The soft limit repeats its signal every second.
        if (check_rlimit(rttime, rttime_limit[0], SIGXCPU, true, false))
            rttime_limit[0] += u32(USEC_PER_SEC);
    }
}

void check_cpu_itimer(task_struct* tsk, cpu_itimer* it, u64* expires, u64 cur_time, int signo)
{
    if (!it->expires)
        return;
    // The expiry moves on by a single period even when several have passed. With expiry 100,
    // period 10 and time 125 it becomes 110, which goes into the cache and is due again at the
    // next tick.
    if (cur_time >= it->expires) {
        if (it->incr)
            it->expires += it->incr;
        else
            it->expires = 0;
        send_signal_locked(signo, SIGINFO_KERNEL, tsk, PIDTYPE_TGID);
    }
    if (it->expires && it->expires < *expires)
        *expires = it->expires;
}

void check_process_timers(task_struct* tsk, list_head* firing)
{
    signal_struct* sig = tsk->signal;
    posix_cputimers* pct = &sig->posix_cputimers;
    // The process queues are shared by its threads, so expiry_active keeps a second thread out
    // while one is at work. Without timers_active the sums are not kept up and cannot be compared.
    if (!READ_ONCE(pct->timers_active) || pct->expiry_active)
        return;
    pct->expiry_active = 1;
    u64 samples[CPUCLOCK_MAX];
    proc_sample_cputime_atomic(&sig->cputimer, samples);
    collect_posix_cputimers(pct, samples, firing);
    // Must follow the collection, which overwrites nextevt from the queues alone; these calls can
    // then lower it for the interval timers.
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].nextevt, samples[CPUCLOCK_PROF],
                     SIGPROF);
    check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].nextevt, samples[CPUCLOCK_VIRT],
                     SIGVTALRM);

    u32* cpu_limit = sig->rlimits[RLIMIT_CPU_INDEX];
    if (cpu_limit[0] != RLIM_INFINITY_VALUE) {
        u32 soft = cpu_limit[0];
        u32 hard = cpu_limit[1];
        u64 ptime = samples[CPUCLOCK_PROF];
        // Widened before the multiplication, as 5 seconds in nanoseconds no longer fit in 32 bits.
        u64 softns = u64(soft) * NSEC_PER_SEC;
        u64 hardns = u64(hard) * NSEC_PER_SEC;
        // The process dies here; the expiry stays marked as running.
        if (hard != RLIM_INFINITY_VALUE && check_rlimit(ptime, hardns, SIGKILL, false, true))
            return;
        // The soft limit repeats its signal every second of CPU time.
        if (check_rlimit(ptime, softns, SIGXCPU, false, false)) {
            // The stored limit itself moves: a soft limit of 10 signals at 10, 11 and 12 seconds,
            // and so on up to the hard limit.
            cpu_limit[0] = soft + 1;
            softns += NSEC_PER_SEC;
        }
        if (softns < pct->bases[CPUCLOCK_PROF].nextevt)
            pct->bases[CPUCLOCK_PROF].nextevt = softns;
    }
    // With no expiry left the accounting may stop adding to the sums; thread_group_start_cputime
    // brings them up to date when a timer needs them again.
    if (expiry_cache_is_inactive(pct))
        WRITE_ONCE(pct->timers_active, 0u);
    pct->expiry_active = 0;
}

// Whether anything of the task or its process may be due, without locks.
bool fastpath_timer_check(task_struct* tsk)
{
    posix_cputimers* pct = &tsk->posix_cputimers;
    u64 samples[CPUCLOCK_MAX];
    if (!expiry_cache_is_inactive(pct)) {
        task_sample_cputime(tsk, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    signal_struct* sig = tsk->signal;
    pct = &sig->posix_cputimers;
    // When another thread is already running the process expiry, that thread deals with what is
    // due.
    if (READ_ONCE(pct->timers_active) && !READ_ONCE(pct->expiry_active)) {
        proc_sample_cputime_atomic(&sig->cputimer, samples);
        if (task_cputimers_expired(samples, pct))
            return true;
    }
    return dl_task_of(tsk) && tsk->dl.dl_overrun;
}

// ---- Sleeping on a CPU clock -------------------------------------------------

int do_cpu_nanosleep(int which_clock, int flags, const timespec64* rqtp)
{
    // The timer lives on this stack, so the function must not return while a queue or a firing
    // list still links to it.
    k_itimer timer;
    // Zeroing leaves sigq null, and that is how cpu_timer_fire recognises a sleep and wakes
    // target_task.
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.it_lock);
    timer.clock_id = which_clock;
    timer.overrun = -1;
    int error = posix_cpu_timer_create(&timer);
    timer.target_task = current;
    if (error)
        return error;

    itimerspec64 it = {};
    it.it_value = *rqtp;
    unsigned long irq = local_irq_save();
    error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
    if (error) {
        local_irq_restore(irq);
        return error;
    }
    while (!signal_pending(current)) {
        if (!cpu_timer_getexpires(&timer.it.cpu)) {
            // Fired and disarmed: the deletion cannot collide.
            posix_cpu_timer_del(&timer);
            local_irq_restore(irq);
            return 0;
        }
        // The state is set before interrupts come back on. A tick right after that makes the task
        // runnable again, so schedule returns; in the other order the wake-up could be lost.
        __set_current_state(TASK_INTERRUPTIBLE);
        local_irq_enable();
        schedule();
        local_irq_disable();
    }
    // A signal: disarm, reading what was left.
    u64 expires = cpu_timer_getexpires(&timer.it.cpu);
    itimerspec64 zero_it = {};
    error = posix_cpu_timer_set(&timer, 0, &zero_it, &it);
    // TIMER_RETRY means the expiry run still holds the timer, so the deletion is repeated until
    // the run lets go of it.
    if (!error)
        posix_cpu_timer_del(&timer);
    else
        while (error == TIMER_RETRY)
            error = posix_cpu_timer_del(&timer);
    local_irq_restore(irq);
    // Nothing left means the timer had already fired, so the sleep is complete despite the signal.
    if ((it.it_value.tv_sec | it.it_value.tv_nsec) == 0)
        return 0;
    restart_block* restart = &current->restart_block;
    // The absolute expiry is saved, not the remainder, so a restarted sleep ends at the same CPU
    // time however often it is interrupted.
    restart->nanosleep.expires = ktime_t(expires);
    if (restart->nanosleep.type != TT_NONE)
        return nanosleep_copyout(restart, &it.it_value);
    return -ERESTART_RESTARTBLOCK;
}

// Calls do_cpu_nanosleep directly, because posix_cpu_nsleep would turn a further interruption of
// this absolute sleep into -ERESTARTNOHAND.
long posix_cpu_nsleep_restart(restart_block* restart)
{
    timespec64 t = ns_to_timespec64(restart->nanosleep.expires);
    return do_cpu_nanosleep(restart->nanosleep.clockid, TIMER_ABSTIME, &t);
}

// ---- The fixed ids of the caller's process and thread ------------------------

int process_cpu_clock_getres(int, timespec64* tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(int, timespec64* tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(k_itimer* timer)
{
    // The fixed id is replaced by the encoded one, since timer_base and the sampling code decode
    // clock_id with the CPUCLOCK macros.
    timer->clock_id = PROCESS_CLOCK;
    return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(int, int flags, const timespec64* rqtp) { return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp); }
int thread_cpu_clock_getres(int, timespec64* tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(int, timespec64* tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(k_itimer* timer)
{
    timer->clock_id = THREAD_CLOCK;
    return posix_cpu_timer_create(timer);
}

}  // namespace

int posix_cpu_nsleep(int which_clock, int flags, const timespec64* rqtp)
{
    restart_block* restart = &current->restart_block;
    // A thread cannot sleep on its own clock: it would never run on.
    if (CPUCLOCK_PERTHREAD(which_clock) &&
        (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == pid_vnr(task_pid(current))))
        return -EINVAL;
    int error = do_cpu_nanosleep(which_clock, flags, rqtp);
    if (error == -ERESTART_RESTARTBLOCK) {
        // An absolute sleep needs no saved state, as repeating the call with the same arguments
        // ends at the same time. A relative one resumes through the restart block.
        if (flags & TIMER_ABSTIME)
            return -ERESTARTNOHAND;
        restart->nanosleep.clockid = which_clock;
        restart->fn = posix_cpu_nsleep_restart;
    }
    return error;
}

const k_clock clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get_timespec = posix_cpu_clock_get,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
    .timer_rearm = posix_cpu_timer_rearm,
    .timer_wait_running = posix_cpu_timer_wait_running,
};

const k_clock clock_process = {
    .clock_getres = process_cpu_clock_getres,
    .clock_get_timespec = process_cpu_clock_get,
    .timer_create = process_cpu_timer_create,
    .nsleep = process_cpu_nsleep,
};

// Without nsleep, do_clock_nanosleep answers -EOPNOTSUPP for the caller's own thread clock.
const k_clock clock_thread = {
    .clock_getres = thread_cpu_clock_getres,
    .clock_get_timespec = thread_cpu_clock_get,
    .timer_create = thread_cpu_timer_create,
};

// ---- Interfaces of the task code ---------------------------------------------

void posix_cputimers_init(posix_cputimers* pct)
{
    clear_record(pct);
    for (auto& base : pct->bases) {
        // Clearing alone would leave nextevt at zero, which reads as already due.
        base.nextevt = CPUTIMER_NONE;
        timerqueue_init_head(&base.tqhead);
    }
}

void posix_cputimers_group_init(posix_cputimers* pct, u64 cpu_limit)
{
    posix_cputimers_init(pct);
    if (cpu_limit != CPUTIMER_NONE) {
        // A finite limit is a deadline from the start: 2 seconds are cached as 2000000000, with
        // timers_active set so that the sums run.
        pct->bases[CPUCLOCK_PROF].nextevt = cpu_limit * NSEC_PER_SEC;
        pct->timers_active = 1;
    }
}

void posix_cpu_timers_exit(task_struct* tsk) { cleanup_timers(&tsk->posix_cputimers); }

void posix_cpu_timers_exit_group(task_struct* tsk) { cleanup_timers(&tsk->signal->posix_cputimers); }

// With oldval given, both values are relative and are converted in place; without it *newval is
// already absolute. The scheduler clock is refused.
void set_process_cpu_timer(task_struct* tsk, unsigned int clkid, u64* newval, u64* oldval)
{
    if (WARN_ON_ONCE(clkid >= unsigned(CPUCLOCK_SCHED)))
        return;
    u64* nextevt = &tsk->signal->posix_cputimers.bases[clkid].nextevt;
    u64 now = cpu_clock_sample_group(int(clkid), tsk, true);
    // With now at 500, an *oldval of 800 becomes the remaining 300 and a *newval of 200 the
    // absolute 700.
    if (oldval) {
        // An expiry already reached reads as one tick: about to fire.
        if (*oldval) {
            if (*oldval <= now)
                *oldval = u64(TICK_PERIOD_NS);
            else
                *oldval -= now;
        }
        if (*newval)
            *newval += now;
    }
    // The cache is lowered but not raised. A cancelled timer passes zero, which makes the next
    // tick recompute the cache.
    if (*newval < *nextevt)
        *nextevt = *newval;
}

// The limit is absolute CPU time, hence the null oldval. This moves the cached expiry alone; the
// signals are decided in check_process_timers from the stored limits.
int update_rlimit_cpu(task_struct* task, unsigned long rlim_new)
{
    u64 nsecs = u64(rlim_new) * NSEC_PER_SEC;
    unsigned long flags;
    if (!lock_task_sighand_irqsave(task, &flags))
        return -ESRCH;
    set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
    unlock_task_sighand_irqrestore(flags);
    return 0;
}

void thread_group_sample_cputime(task_struct* tsk, u64* samples)
{
    WARN_ON_ONCE(!tsk->signal->posix_cputimers.timers_active);
    proc_sample_cputime_atomic(&tsk->signal->cputimer, samples);
}

void account_group_user_time(task_struct* tsk, u64 cputime)
{
    if (READ_ONCE(tsk->signal->posix_cputimers.timers_active) && tsk->sighand)
        atomic64_add(s64(cputime), &tsk->signal->cputimer.utime);
}

void account_group_system_time(task_struct* tsk, u64 cputime)
{
    if (READ_ONCE(tsk->signal->posix_cputimers.timers_active) && tsk->sighand)
        atomic64_add(s64(cputime), &tsk->signal->cputimer.stime);
}

// Unlike the user and system variants, this adds whether or not timers_active is set.
void account_group_exec_runtime_add(task_struct* tsk, u64 ns)
{
    atomic64_add(s64(ns), &tsk->signal->cputimer.sum_exec_runtime);
}

// Takes the place of the weak empty definition in posix_cpu_interim.cpp. Due timers move to a
// local list under the signal lock, then fire one by one under their own locks.
void run_posix_cpu_timers()
{
    task_struct* tsk = current;
    if (tsk->exit_state)
        return;
    if (!fastpath_timer_check(tsk))
        return;
    unsigned long flags;
    if (!lock_task_sighand_irqsave(tsk, &flags))
        return;
    list_head firing;
    INIT_LIST_HEAD(&firing);
    check_thread_timers(tsk, &firing);
    check_process_timers(tsk, &firing);
    unlock_task_sighand_irqrestore(flags);

    // Fired with the signal lock dropped; a set or delete that collided
    // with the firing asked (firing -1) for it not to fire.
    while (!list_empty(&firing)) {
        cpu_timer* ctmr = list_first_entry(&firing, cpu_timer, elist);
        k_itimer* timer = container_of(ctmr, k_itimer, it.cpu);
        unsigned long tflags = lock_timer_irqsave(timer);
        list_del_init(&ctmr->elist);
        // A value of -1 from posix_cpu_timer_set cancels this expiry. Resetting it to 0 under the
        // timer's lock lets the call that got TIMER_RETRY succeed next time.
        int cpu_firing = ctmr->firing;
        ctmr->firing = 0;
        if (likely(cpu_firing >= 0))
            cpu_timer_fire(timer);
        ctmr->handling = nullptr;
        unlock_timer(timer, tflags);
    }
}

}  // namespace orvek

ORVEK_RESTORE_SIGNAL_MACROS
