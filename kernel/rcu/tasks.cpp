// RCU Tasks Trace: the grace-period kthread, callback queueing with lazy
// wake-ups, the holdout scans that wait for sleeping readers, the stall
// messages, the barrier, and the reader slow paths.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irq_work.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/list.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/rcuwait.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "rcu_segcblist.h"
#include "tasks.h"

namespace orvek {

// Settings ("rcupdate." parameters).
constinit int rcu_tasks_trace_lazy_ms = -1;
// Compared with the queue length before the new callback is added: with 32, the callback that
// finds 32 others queued, the 33rd, wakes the kthread without waiting for the lazy timer.
constinit int rcu_task_lazy_lim = 32;
constinit int rcu_task_collapse_lim = 10;
constinit int rcu_task_contend_lim = 100;
// A negative value means one queue with automatic adjustment; 0 is raised to 1, and larger values
// are capped at the number of CPUs, which is 1 here.
constinit int rcu_task_enqueue_lim = -1;
constinit int rcu_task_stall_timeout = 60000;  // jiffies: 10 minutes
constinit int rcu_task_stall_info = 1000;      // jiffies: 10 seconds
// Factor by which the gap between progress messages grows: with the defaults they come after 1000
// jiffies, then 3000 later, then 9000 later.
constinit int rcu_task_stall_info_mult = 3;
// Jiffies from the start of a grace period before a running task may be inspected: 0 allows it at
// once, 5 from the fifth jiffy on.
constinit int rcu_task_ipi_delay = 0;
constinit int rcu_cpu_stall_suppress_at_boot = 0;

module_param_prefixed("rcupdate.", rcu_tasks_trace_lazy_ms, rcu_tasks_trace_lazy_ms, int, 0444);
module_param_prefixed("rcupdate.", rcu_task_lazy_lim, rcu_task_lazy_lim, int, 0444);
module_param_prefixed("rcupdate.", rcu_task_collapse_lim, rcu_task_collapse_lim, int, 0444);
module_param_prefixed("rcupdate.", rcu_task_contend_lim, rcu_task_contend_lim, int, 0444);
module_param_prefixed("rcupdate.", rcu_task_enqueue_lim, rcu_task_enqueue_lim, int, 0444);
module_param_prefixed("rcupdate.", rcu_task_stall_timeout, rcu_task_stall_timeout, int, 0644);
module_param_prefixed("rcupdate.", rcu_task_stall_info, rcu_task_stall_info, int, 0644);
module_param_prefixed("rcupdate.", rcu_task_stall_info_mult, rcu_task_stall_info_mult, int, 0444);
module_param_prefixed("rcupdate.", rcu_task_ipi_delay, rcu_task_ipi_delay, int, 0644);
module_param_prefixed("rcupdate.", rcu_cpu_stall_suppress_at_boot, rcu_cpu_stall_suppress_at_boot, int, 0444);

constinit tasks_rcu_queue rcu_tasks_trace__percpu = {};
constinit tasks_rcu_flavour rcu_tasks_trace = {};

namespace {

// Set at start-up when rcu_task_enqueue_lim was negative; it lets rcu_tasks_need_gpcb narrow the
// queue limits.
constinit int rcu_task_cb_adjust = 0;
// Tasks linked on a holdout list; it changes only together with the link and the task reference.
constinit int trc_n_holdouts = 0;
// Whether an inspection call is outstanding on the (only) CPU.
constinit bool trc_ipi_to_cpu = false;

// ---- Grace-period sequence numbers (phase in the two low bits) ----------------

constexpr unsigned long RCU_SEQ_STATE_MASK = 3;

// Must start from phase 0: 4 becomes 5. Any other phase after the step means two starts without an
// end, and warns.
void rcu_seq_start(unsigned long* sp)
{
    WRITE_ONCE(*sp, *sp + 1);
    WARN_ON_ONCE((*sp & RCU_SEQ_STATE_MASK) != 1);
}

// Filling the phase bits and adding 1 carries into the next multiple of 4, whatever the phase was:
// 5 becomes 7, then 8.
void rcu_seq_end(unsigned long* sp)
{
    WARN_ON_ONCE(!(*sp & RCU_SEQ_STATE_MASK));
    WRITE_ONCE(*sp, (*sp | RCU_SEQ_STATE_MASK) + 1);
}

// The value the sequence reaches once a full grace period that starts after this call has ended.
// Idle at 4 gives 11 & ~3 = 8. At 5 one is already running and may have missed the caller's
// update, so the result is 12, the end of the one after it.
unsigned long rcu_seq_snap(const unsigned long* sp)
{
    return (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}
unsigned long rcu_seq_current(const unsigned long* sp) { return READ_ONCE(*sp); }
// The signed difference keeps the test valid when the counter wraps.
bool rcu_seq_done(const unsigned long* sp, unsigned long s) { return long(READ_ONCE(*sp) - s) >= 0; }

void set_tasks_gp_state(tasks_rcu_flavour* rtp, int newstate)
{
    rtp->gp_state = newstate;
    rtp->gp_jiffies = jiffies;
}

// ---- Queueing ------------------------------------------------------------------

void call_rcu_tasks_iw_wakeup(irq_work* iwp)
{
    // Runs from irq_work, so that call_rcu_tasks_generic need not do the wake-up in its caller's
    // own context.
    tasks_rcu_queue* rtpcp = container_of(iwp, tasks_rcu_queue, wake_work);
    rcuwait_wake_up(&rtpcp->rtpp->cbs_wait);
}

// Ends the lazy wait. While callbacks remain the timer arms itself again, so a batch that misses
// this grace period is not left without a later wake-up.
void call_rcu_tasks_generic_timer(timer* tlp)
{
    tasks_rcu_queue* rtpcp = container_of(tlp, tasks_rcu_queue, lazy_timer);
    tasks_rcu_flavour* rtp = rtpcp->rtpp;
    bool needwake = false;
    unsigned long flags = local_irq_save();
    if (!rcu_segcblist_empty(&rtpcp->cblist) && rtp->lazy_jiffies) {
        // Raises the budget only from 0, so a larger one set by an urgent callback is kept.
        if (!rtpcp->urgent_gp)
            rtpcp->urgent_gp = 1;
        needwake = true;
        mod_timer(&rtpcp->lazy_timer, jiffies + rtp->lazy_jiffies);
    }
    local_irq_restore(flags);
    if (needwake)
        rcuwait_wake_up(&rtp->cbs_wait);
}

void call_rcu_tasks_generic(rcu_callback* rhp, rcu_callback_t func, tasks_rcu_flavour* rtp)
{
    // Pairs with the release store in rcu_tasks_kthread: whoever sees the kthread also sees
    // lazy_timer set up, and may arm it.
    bool havekthread = smp_load_acquire(&rtp->gp_kthread) != nullptr;
    rhp->next = nullptr;
    rhp->func = func;
    unsigned long flags = local_irq_save();
    tasks_rcu_queue* rtpcp = rtp->rtpcpu;
    if (!rcu_segcblist_is_enabled(&rtpcp->cblist)) {
        WARN_ON_ONCE(1);
        rcu_segcblist_init(&rtpcp->cblist);
    }
    // Length before this callback is added, so 0 means it is the first one.
    long n = rcu_segcblist_n_cbs(&rtpcp->cblist);
    // Someone waits for this one, or enough are queued to be worth a grace
    // period now; otherwise the lazy timer collects a batch.
    bool needwake = func == wakeme_after_rcu || n == rcu_task_lazy_lim;
    // Without a kthread nobody is woken; this only leaves urgent_gp raised.
    if (!havekthread && !n)
        needwake = true;
    if (havekthread && !needwake && !timer_pending(&rtpcp->lazy_timer)) {
        // With laziness switched off, only the callback that finds the queue empty wakes the
        // kthread; the ones behind it rely on that wake-up.
        if (rtp->lazy_jiffies)
            mod_timer(&rtpcp->lazy_timer, jiffies + rtp->lazy_jiffies);
        else
            needwake = !n;
    }
    // urgent_gp is a budget: each check in rcu_tasks_need_gpcb that finds waiting callbacks uses
    // one up and asks for a grace period without waiting for the timer.
    if (needwake)
        rtpcp->urgent_gp = 3;
    rcu_segcblist_enqueue(&rtpcp->cblist, rhp);
    local_irq_restore(flags);
    if (needwake && havekthread)
        irq_work_queue(&rtpcp->wake_work);
}

void rcu_barrier_tasks_generic_cb(rcu_callback* rhp)
{
    tasks_rcu_queue* rtpcp = container_of(rhp, tasks_rcu_queue, barrier_cb);
    tasks_rcu_flavour* rtp = rtpcp->rtpp;
    if (atomic_dec_and_test(&rtp->barrier_count))
        complete(&rtp->barrier_done);
}

void rcu_barrier_tasks_generic(tasks_rcu_flavour* rtp)
{
    // Taken before the mutex. If other callers ran a whole barrier while this one waited for the
    // lock, the sequence has passed s and that barrier covers this caller too.
    unsigned long s = rcu_seq_snap(&rtp->barrier_seq);
    mutex_guard guard(&rtp->barrier_mutex);
    if (rcu_seq_done(&rtp->barrier_seq, s))
        return;
    rcu_seq_start(&rtp->barrier_seq);
    init_completion(&rtp->barrier_done);
    // The extra 2 keep the count above zero while callbacks are being added, so an early one
    // cannot complete the barrier. With one busy queue it goes 2, 3, then 1 after the subtraction,
    // and the callback brings it to 0. With an empty queue the subtraction itself reaches 0 and
    // completes it.
    atomic_set(&rtp->barrier_count, 2);
    for (int cpu = 0; cpu < rtp->dequeue_lim; ++cpu) {
        tasks_rcu_queue* rtpcp = rtp->rtpcp_array[cpu];
        rtpcp->barrier_cb.func = rcu_barrier_tasks_generic_cb;
        unsigned long flags = local_irq_save();
        // The barrier callback goes behind everything queued and so runs last. An empty queue has
        // nothing to wait for and is not counted.
        if (rcu_segcblist_entrain(&rtpcp->cblist, &rtpcp->barrier_cb))
            atomic_inc(&rtp->barrier_count);
        local_irq_restore(flags);
    }
    if (atomic_sub_return(2, &rtp->barrier_count) == 0)
        complete(&rtp->barrier_done);
    wait_for_completion(&rtp->barrier_done);
    rcu_seq_end(&rtp->barrier_seq);
}

// What the kthread must do: bit 0 invoke callbacks, bit 1 run a grace period.
int rcu_tasks_need_gpcb(tasks_rcu_flavour* rtp)
{
    bool gpdone = poll_state_synchronize_rcu(rtp->percpu_dequeue_gpseq);
    long ncbs = 0;
    int needgpcb = 0;
    for (int cpu = 0; cpu < rtp->dequeue_lim; ++cpu) {
        tasks_rcu_queue* rtpcp = rtp->rtpcp_array[cpu];
        if (!rcu_segcblist_n_cbs(&rtpcp->cblist))
            continue;
        unsigned long flags = local_irq_save();
        // Read again with interrupts off, since the first look was only a cheap filter.
        long n = rcu_segcblist_n_cbs(&rtpcp->cblist);
        if (n) {
            ncbs += n;
            // Advance comes first, so finished callbacks move to done before the newly queued ones
            // are given their grace period.
            rcu_segcblist_advance(&rtpcp->cblist, u32(rcu_seq_current(&rtp->gp_seq)));
            rcu_segcblist_accelerate(&rtpcp->cblist, u32(rcu_seq_snap(&rtp->gp_seq)));
            if (rtpcp->urgent_gp > 0 && rcu_segcblist_pend_cbs(&rtpcp->cblist)) {
                // With laziness off the budget is never used up, so pending callbacks lead to a
                // grace period each time.
                if (rtp->lazy_jiffies)
                    rtpcp->urgent_gp--;
                needgpcb |= 0x3;
            } else if (rcu_segcblist_empty(&rtpcp->cblist)) {
                rtpcp->urgent_gp = 0;
            }
            // Finished callbacks alone set only bit 0, which skips the grace period and goes
            // straight to invoking.
            if (rcu_segcblist_ready_cbs(&rtpcp->cblist))
                needgpcb |= 0x1;
        }
        local_irq_restore(flags);
    }
    // Narrowing queueing back to one queue: with one CPU both limits stay 1
    // and neither step has anything to do.
    if (rcu_task_cb_adjust && ncbs <= rcu_task_collapse_lim && rtp->enqueue_lim > 1) {
        rtp->enqueue_lim = 1;
        rtp->percpu_dequeue_gpseq = get_state_synchronize_rcu();
        pr_info("Starting switch %s to CPU-0 callback queuing.\n", rtp->name);
    }
    if (rcu_task_cb_adjust && gpdone && rtp->enqueue_lim < rtp->dequeue_lim) {
        rtp->dequeue_lim = 1;
        pr_info("Completing switch %s to CPU-0 callback queuing.\n", rtp->name);
    }
    return needgpcb;
}

// Takes the finished callbacks out with interrupts off, then calls them with interrupts as the
// caller had them, so that new ones can be queued meanwhile, even by the callbacks themselves.
void rcu_tasks_invoke_cbs(tasks_rcu_flavour* rtp, tasks_rcu_queue* rtpcp)
{
    if (rcu_segcblist_empty(&rtpcp->cblist))
        return;
    rcu_cblist rcl;
    rcu_cblist_init(&rcl);
    unsigned long flags = local_irq_save();
    rcu_segcblist_advance(&rtpcp->cblist, u32(rcu_seq_current(&rtp->gp_seq)));
    rcu_segcblist_extract_done_cbs(&rtpcp->cblist, &rcl);
    local_irq_restore(flags);
    // Kept aside for the final subtraction, because the loop takes rcl apart.
    long len = rcl.len;
    // Each callback is off the list before it is called, so it may free its own record.
    for (rcu_callback* rhp = rcu_cblist_dequeue(&rcl); rhp; rhp = rcu_cblist_dequeue(&rcl)) {
        // A callback without a function is reported and skipped: there is
        // nothing to call.
        if (!rhp->func) {
            kmem_dump_obj(rhp);
            continue;
        }
        local_bh_disable();
        rhp->func(rhp);
        local_bh_enable();
        // Bottom halves are enabled again here, so a long batch can give way between callbacks.
        __cond_resched();
    }
    flags = local_irq_save();
    // Subtracted only now: until the batch has run, the queue length still includes it.
    rcu_segcblist_add_len(&rtpcp->cblist, -len);
    rcu_segcblist_accelerate(&rtpcp->cblist, u32(rcu_seq_snap(&rtp->gp_seq)));
    local_irq_restore(flags);
}

void rcu_tasks_invoke_cbs_wq(work_struct* wp)
{
    tasks_rcu_queue* rtpcp = container_of(wp, tasks_rcu_queue, work);
    rcu_tasks_invoke_cbs(rtpcp->rtpp, rtpcp);
}

// One cycle: wait for work, run a grace period if one is needed, invoke callbacks. With midboot
// the caller is not the kthread, so there is no wait and the grace period always runs.
void rcu_tasks_one_gp(tasks_rcu_flavour* rtp, bool midboot)
{
    int needgpcb = 0;
    mutex_lock(&rtp->gp_mutex);
    if (!midboot) {
        // The wait for callbacks can last indefinitely and must not hold gp_mutex, which a midboot
        // caller needs.
        mutex_unlock(&rtp->gp_mutex);
        set_tasks_gp_state(rtp, RTGS_WAIT_CBS);
        // The condition does real work: each evaluation advances and accelerates the queue and may
        // use up some of urgent_gp.
        rcuwait_wait_event(
            &rtp->cbs_wait, [&] { return (needgpcb = rcu_tasks_need_gpcb(rtp)) != 0; }, TASK_IDLE);
        mutex_lock(&rtp->gp_mutex);
    }
    if (midboot) {
        // No kthread has assigned the queued callbacks a grace period: this
        // one covers them, so that the cycle invokes them.
        unsigned long flags = local_irq_save();
        rcu_segcblist_accelerate(&rtp->rtpcp_array[0]->cblist, u32(rcu_seq_snap(&rtp->gp_seq)));
        local_irq_restore(flags);
    }
    if ((needgpcb & 0x2) || midboot) {
        set_tasks_gp_state(rtp, RTGS_WAIT_GP);
        // Stall messages and the inspection delay both count from here, so it is set before
        // gp_func runs.
        rtp->gp_start = jiffies;
        rcu_seq_start(&rtp->gp_seq);
        rtp->gp_func(rtp);
        rcu_seq_end(&rtp->gp_seq);
    }
    set_tasks_gp_state(rtp, RTGS_INVOKE_CBS);
    rcu_tasks_invoke_cbs(rtp, rtp->rtpcp_array[0]);
    mutex_unlock(&rtp->gp_mutex);
}

int rcu_tasks_kthread(void* arg)
{
    auto* rtp = static_cast<tasks_rcu_flavour*>(arg);
    tasks_rcu_queue* rtpcp = rtp->rtpcpu;
    // The timer must be ready before gp_kthread is published, as queueing arms it as soon as it
    // sees the kthread.
    timer_setup(&rtpcp->lazy_timer, call_rcu_tasks_generic_timer, 0);
    // Lets callbacks queued before the kthread existed get a grace period without a timer or a
    // wake-up.
    rtpcp->urgent_gp = 1;
    smp_store_release(&rtp->gp_kthread, current);
    for (;;) {
        rcu_tasks_one_gp(rtp, false);
        // A pause between cycles, so that callbacks arriving in a stream are gathered instead of
        // each starting a cycle.
        schedule_timeout_idle(rtp->gp_sleep);
    }
    return 0;
}

// ---- The grace period ---------------------------------------------------------------

void rcu_tasks_wait_gp(tasks_rcu_flavour* rtp)
{
    list_head holdouts;
    INIT_LIST_HEAD(&holdouts);
    set_tasks_gp_state(rtp, RTGS_PRE_WAIT_GP);
    rtp->pregp_func(&holdouts);
    set_tasks_gp_state(rtp, RTGS_SCAN_TASKLIST);
    set_tasks_gp_state(rtp, RTGS_POST_SCAN_TASKLIST);
    rtp->postscan_func(&holdouts);

    unsigned long lastreport = jiffies;
    unsigned long lastinfo = lastreport;
    bool reported = false;
    int rtsi = READ_ONCE(rcu_task_stall_info);
    // Sleep between scans in jiffies: it starts at init_fract and grows by 1 per scan up to HZ, so
    // short grace periods end quickly and long ones cost about one scan a second.
    unsigned long fract = rtp->init_fract;
    while (!list_empty(&holdouts)) {
        set_tasks_gp_state(rtp, RTGS_WAIT_SCAN_HOLDOUTS);
        schedule_timeout_idle(long(fract));
        if (fract < HZ)
            fract++;
        int rtst = READ_ONCE(rcu_task_stall_timeout);
        // Time is counted from the last report, so a lasting stall is reported again after each
        // timeout; a setting of 0 or less turns reports off.
        bool needreport = rtst > 0 && time_after(jiffies, lastreport + unsigned(rtst));
        if (needreport) {
            lastreport = jiffies;
            reported = true;
        }
        WARN_ON(signal_pending(current));
        set_tasks_gp_state(rtp, RTGS_SCAN_HOLDOUTS);
        bool firstreport = true;
        rtp->holdouts_func(&holdouts, needreport, &firstreport);
        // Progress messages stop once a stall has been reported in this grace period.
        if (rtsi > 0 && !reported && time_after(jiffies, lastinfo + unsigned(rtsi))) {
            lastinfo = jiffies;
            rtsi = rtsi * rcu_task_stall_info_mult;
            pr_info("%s: %s grace period number %lu (since boot) is %lu jiffies old.\n", "rcu_tasks_wait_gp",
                    rtp->kname, rtp->gp_seq, jiffies - rtp->gp_start);
        }
    }
    set_tasks_gp_state(rtp, RTGS_POST_GP);
    rtp->postgp_func(rtp);
}

// ---- Readers and holdouts -----------------------------------------------------------

union trace_word {
    // The same 32 bits as separate fields and as one word, so that need_qs can be changed by a
    // compare-and-exchange of the whole word without overwriting the other fields.
    decltype(task_struct::trace_special) v;
    u32 s;
};

}  // namespace

// Changes need_qs from old to new_ and returns the value found. A result other than old means that
// nothing was written, and callers use it to tell whether someone else got there first.
u8 rcu_trc_cmpxchg_need_qs(task_struct* t, u8 old, u8 new_)
{
    trace_word trs_old, trs_new;
    trs_old.s = READ_ONCE(t->trace_special.s);
    if (trs_old.v.b.need_qs != old)
        return trs_old.v.b.need_qs;
    trs_new = trs_old;
    trs_new.v.b.need_qs = new_;
    u32 expected = trs_old.s;
    // On failure expected receives the current word, on success it keeps the old one, so it holds
    // what was found either way.
    try_cmpxchg(&t->trace_special.s, &expected, trs_new.s);
    trace_word found;
    found.s = expected;
    return found.v.b.need_qs;
}

// End of an outermost read section that needs extra work. Clearing TRACE_NEED_QS lets the holdout
// scan drop the task, and a task that blocked takes itself off the blocked list.
void rcu_read_unlock_trace_special(task_struct* t)
{
    trace_word trs;
    trs.s = READ_ONCE(t->trace_special.s);
    if (trs.v.b.need_qs == (TRACE_NEED_QS | TRACE_QS_CHECKED)) {
        u8 result = rcu_trc_cmpxchg_need_qs(t, TRACE_NEED_QS | TRACE_QS_CHECKED, TRACE_QS_CHECKED);
        WARN_ONCE(result != (TRACE_NEED_QS | TRACE_QS_CHECKED), "%s: result = %d", __func__, result);
    }
    if (trs.v.b.blocked) {
        unsigned long flags = local_irq_save();
        list_del_init(&t->trace_blocked_link);
        WRITE_ONCE(t->trace_special.b.blocked, 0);
        local_irq_restore(flags);
    }
    // Last, so that the task counts as outside the section only after the bookkeeping above is
    // finished.
    WRITE_ONCE(t->trace_nesting, 0);
}

// Records that t has blocked inside a read section, which is how the next grace period finds
// readers that are not running.
void rcu_tasks_trace_qs_blkd(task_struct* t)
{
    unsigned long flags = local_irq_save();
    tasks_rcu_queue* rtpcp = &rcu_tasks_trace__percpu;
    t->trace_blocked_cpu = 0;
    // A reader can block before rcu_init_tasks_generic has run, so the zeroed list head is set up
    // on first use.
    if (!rtpcp->blocked_tasks.next)
        INIT_LIST_HEAD(&rtpcp->blocked_tasks);
    list_add(&t->trace_blocked_link, &rtpcp->blocked_tasks);
    WRITE_ONCE(t->trace_special.b.blocked, 1);
    local_irq_restore(flags);
}

namespace {

void trc_add_holdout(task_struct* t, list_head* bhp)
{
    // An empty link means the task is not on a list. The check makes repeated calls harmless and
    // keeps it to one reference per task.
    if (list_empty(&t->trace_holdout_link)) {
        get_task_struct(t);
        list_add(&t->trace_holdout_link, bhp);
        trc_n_holdouts++;
    }
}

void trc_del_holdout(task_struct* t)
{
    if (!list_empty(&t->trace_holdout_link)) {
        list_del_init(&t->trace_holdout_link);
        // Dropped after unlinking, as this may be the last reference and t must not be used
        // afterwards.
        put_task_struct(t);
        trc_n_holdouts--;
    }
}

// The inspection of a task that runs on a CPU, made on that CPU.
void trc_read_check_handler(void* t_in)
{
    auto* t = static_cast<task_struct*>(t_in);
    if (unlikely(!task_curr(t))) {
        // Nothing to check: the task is off the CPU and will be looked at
        // again.
    } else {
        // Outside a section the task is done with. Inside one, TRACE_NEED_QS makes its unlock
        // report. A negative count settles nothing, so need_qs is left alone and a later scan
        // looks again.
        int nesting = READ_ONCE(t->trace_nesting);
        if (!nesting)
            rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
        else if (nesting > 0)
            rcu_trc_cmpxchg_need_qs(t, 0, TRACE_NEED_QS | TRACE_QS_CHECKED);
    }
    // Both marks are cleared even when the task was not running; otherwise no further inspection
    // of it could start.
    WRITE_ONCE(trc_ipi_to_cpu, false);
    WRITE_ONCE(t->trace_ipi_cpu, -1);
}

// 0 when the task was seen, -EINVAL to look again later.
int trc_inspect_reader(task_struct* t, void* bhp_in)
{
    auto* bhp = static_cast<list_head*>(bhp_in);
    // A running task can change its nesting at any moment, so it is left to the handler that runs
    // on its CPU.
    if (task_curr(t))
        return -EINVAL;
    int nesting = READ_ONCE(t->trace_nesting);
    if (!nesting) {
        rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
        return 0;
    }
    if (nesting < 0)
        return -EINVAL;
    // A result of 0 means the mark was set here, so the task has to be waited for. Any other value
    // shows that its state was already recorded.
    if (!rcu_trc_cmpxchg_need_qs(t, 0, TRACE_NEED_QS | TRACE_QS_CHECKED))
        trc_add_holdout(t, bhp);
    return 0;
}

void trc_wait_for_one_reader(task_struct* t, list_head* bhp)
{
    // An inspection of this task is still outstanding, and its result will be seen by a later
    // scan.
    if (READ_ONCE(t->trace_ipi_cpu) != -1)
        return;
    if (t == current) {
        // The task running this code is the one driving the grace period and is expected to be
        // outside any read section, so it is marked as checked at once.
        rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
        WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
        return;
    }
    // Keeps the task alive across the inspection, when it may not be on a holdout list yet.
    get_task_struct(t);
    int ret = task_call_func(t, trc_inspect_reader, bhp);
    put_task_struct(t);
    if (!ret)
        return;
    // The inspection settled nothing, so the task stays a holdout until a later scan can decide.
    trc_add_holdout(t, bhp);
    // On one CPU the inspector itself is the running task, so a running
    // reader is only ever the kthread; the call then runs locally.
    if (task_curr(t) && time_after(jiffies + 1, rcu_tasks_trace.gp_start + unsigned(rcu_task_ipi_delay)) &&
        !READ_ONCE(trc_ipi_to_cpu) && READ_ONCE(t->trace_ipi_cpu) == -1) {
        // Set before the handler runs, because the handler clears both marks when it finishes.
        WRITE_ONCE(trc_ipi_to_cpu, true);
        WRITE_ONCE(t->trace_ipi_cpu, 0);
        rcu_tasks_trace.n_ipis++;
        unsigned long flags = local_irq_save();
        trc_read_check_handler(t);
        local_irq_restore(flags);
    }
}

void rcu_tasks_trace_pregp_step(list_head* hop)
{
    WARN_ON_ONCE(READ_ONCE(trc_ipi_to_cpu));
    task_struct* t = cpu_curr_snapshot(0);
    if (t && t != current && list_empty(&t->trace_holdout_link)) {
        // Wipes what the previous grace period left; an old TRACE_QS_CHECKED would make the scan
        // drop the task without looking at it.
        WRITE_ONCE(t->trace_special.b.need_qs, 0);
        WRITE_ONCE(t->trace_ipi_cpu, -1);
        trc_add_holdout(t, hop);
    }
    rcu_tasks_trace_qs(current);
    __cond_resched();

    // The readers that blocked in their sections: each is inspected with
    // interrupts on, its link kept on the blocked list meanwhile.
    list_head blkd_tasks;
    INIT_LIST_HEAD(&blkd_tasks);
    tasks_rcu_queue* rtpcp = &rcu_tasks_trace__percpu;
    unsigned long flags = local_irq_save();
    // Moved to a private list so that the loop ends: tasks go back to blocked_tasks one by one,
    // and readers that block meanwhile are not visited.
    list_splice_init(&rtpcp->blocked_tasks, &blkd_tasks);
    while (!list_empty(&blkd_tasks)) {
        task_struct* bt = list_first_entry(&blkd_tasks, task_struct, trace_blocked_link);
        list_del_init(&bt->trace_blocked_link);
        // Linked back before interrupts are enabled, so that a reader leaving its section
        // meanwhile can unlink itself as usual.
        list_add(&bt->trace_blocked_link, &rtpcp->blocked_tasks);
        local_irq_restore(flags);
        // A task that is already a holdout keeps its marks; resetting them would lose what was
        // learned about it.
        if (bt != current && list_empty(&bt->trace_holdout_link)) {
            WRITE_ONCE(bt->trace_special.b.need_qs, 0);
            WRITE_ONCE(bt->trace_ipi_cpu, -1);
            trc_wait_for_one_reader(bt, hop);
        }
        flags = local_irq_save();
    }
    local_irq_restore(flags);
    rcu_tasks_trace_qs(current);
    __cond_resched();
}

// Makes each Tasks Trace grace period include an ordinary RCU grace period as well.
void rcu_tasks_trace_postscan(list_head*) { synchronize_rcu(); }

struct trc_stall_chk_rdr {
    int nesting;
    int ipi_to_cpu;
    u8 needqs;
};

int trc_check_slow_task(task_struct* t, void* arg)
{
    auto* trc_rdrp = static_cast<trc_stall_chk_rdr*>(arg);
    // The snapshot would not be steady for another task that is running, so the caller prints a
    // shorter line instead.
    if (task_curr(t) && t != current)
        return -EINVAL;
    trc_rdrp->nesting = READ_ONCE(t->trace_nesting);
    trc_rdrp->ipi_to_cpu = READ_ONCE(t->trace_ipi_cpu);
    trc_rdrp->needqs = READ_ONCE(t->trace_special.b.need_qs);
    return 0;
}

bool is_idle_task(const task_struct* t) { return t->flags & PF_IDLE; }

void show_stalled_task_trace(task_struct* t, bool* firstreport)
{
    if (*firstreport) {
        pr_err("INFO: rcu_tasks_trace detected stalls on tasks:\n");
        *firstreport = false;
    }
    trc_stall_chk_rdr trc_rdr = {};
    if (task_call_func(t, trc_check_slow_task, &trc_rdr)) {
        pr_alert("P%d: %c%c\n", t->pid, READ_ONCE(t->trace_ipi_cpu) >= 0 ? 'I' : '.',
                 is_idle_task(t) ? 'i' : '.');
    } else {
        pr_alert("P%d: %c%c%c%c nesting: %d%c%c cpu: %d%s\n", t->pid, trc_rdr.ipi_to_cpu >= 0 ? 'I' : '.',
                 is_idle_task(t) ? 'i' : '.', '.', READ_ONCE(t->trace_special.b.blocked) ? 'B' : '.',
                 trc_rdr.nesting, " !CN"[trc_rdr.needqs & 0x3], " ?"[trc_rdr.needqs > 0x3], 0, "");
    }
    sched_show_task(t);
}

void check_all_holdout_tasks_trace(list_head* hop, bool needreport, bool* firstreport)
{
    list_head* pos = hop->next;
    while (pos != hop) {
        task_struct* t = container_of(pos, task_struct, trace_holdout_link);
        // Advanced first, since the task may be unlinked and released below.
        pos = pos->next;
        if (READ_ONCE(t->trace_ipi_cpu) == -1 && !(READ_ONCE(t->trace_special.b.need_qs) & TRACE_QS_CHECKED))
            trc_wait_for_one_reader(t, hop);
        // The equality demands that TRACE_NEED_QS is gone: a reader still in its section has both
        // bits set and stays. A task settled by the inspection just above leaves in this same
        // pass.
        if (READ_ONCE(t->trace_ipi_cpu) == -1 && READ_ONCE(t->trace_special.b.need_qs) == TRACE_QS_CHECKED)
            trc_del_holdout(t);
        else if (needreport)
            show_stalled_task_trace(t, firstreport);
        rcu_tasks_trace_qs(current);
        __cond_resched();
    }
    if (needreport) {
        // Still true when each task left went away during this very scan, so the delay has no task
        // to name.
        if (*firstreport)
            pr_err("INFO: rcu_tasks_trace detected stalls? (Late IPI?)\n");
        if (READ_ONCE(trc_ipi_to_cpu))
            pr_alert("\tIPI outstanding to CPU %d\n", 0);
    }
}

void rcu_tasks_trace_empty_fn(void*) {}

void rcu_tasks_trace_postgp(tasks_rcu_flavour*)
{
    if (WARN_ON_ONCE(READ_ONCE(trc_ipi_to_cpu)))
        rcu_tasks_trace_empty_fn(nullptr);
}

void synchronize_rcu_tasks_generic(tasks_rcu_flavour* rtp)
{
    if (WARN_ONCE(READ_ONCE(rcu_scheduler_state) == RCU_SCHEDULER_INACTIVE, "synchronize_%s() called too soon",
                  rtp->name))
        return;
    // With the kthread running, a callback is queued and waited for. Before that, the caller
    // drives a whole cycle itself, under gp_mutex.
    if (READ_ONCE(rtp->gp_kthread)) {
        call_rcu_func_t crcu[] = {rtp->call_func};
        rcu_synchronize rs[1];
        __wait_rcu_gp(false, 1, crcu, rs);
    } else {
        rcu_tasks_one_gp(rtp, true);
    }
}

void rcu_tasks_trace_gp_func(tasks_rcu_flavour* rtp) { rcu_tasks_wait_gp(rtp); }

}  // namespace

void call_rcu_tasks_trace(rcu_callback* rhp, rcu_callback_t func) { call_rcu_tasks_generic(rhp, func, &rcu_tasks_trace); }
void synchronize_rcu_tasks_trace() { synchronize_rcu_tasks_generic(&rcu_tasks_trace); }
void rcu_barrier_tasks_trace() { rcu_barrier_tasks_generic(&rcu_tasks_trace); }
task_struct* get_rcu_tasks_trace_gp_kthread() { return READ_ONCE(rcu_tasks_trace.gp_kthread); }

void rcu_copy_process(task_struct* p)
{
    // A new task starts outside any read section, even when its parent forks inside one.
    p->trace_nesting = 0;
    p->trace_ipi_cpu = -1;
    p->trace_special.s = 0;
    // Both links must point to themselves, because list_empty on them is the test for being on a
    // list.
    INIT_LIST_HEAD(&p->trace_holdout_link);
    INIT_LIST_HEAD(&p->trace_blocked_link);
    p->trace_blocked_cpu = 0;
}

void exit_tasks_rcu_start() {}
void exit_tasks_rcu_stop() {}

void exit_tasks_rcu_finish()
{
    task_struct* t = current;
    // Lets the holdout scan drop an exiting task that has not been checked yet.
    rcu_trc_cmpxchg_need_qs(t, 0, TRACE_QS_CHECKED);
    WARN_ON_ONCE(READ_ONCE(t->trace_nesting));
    // A task that exits inside a section is warned about and cleaned up, or its link would stay on
    // the blocked list after the task is gone.
    if (WARN_ON_ONCE(READ_ONCE(t->trace_special.b.blocked) ||
                     (READ_ONCE(t->trace_special.b.need_qs) & TRACE_NEED_QS)))
        rcu_read_unlock_trace_special(t);
    else
        WRITE_ONCE(t->trace_nesting, 0);
}

void rcu_init_tasks_generic()
{
    tasks_rcu_flavour* rtp = &rcu_tasks_trace;
    *rtp = {};
    __mutex_init(&rtp->gp_mutex, "&rtp->gp_mutex", nullptr);
    __mutex_init(&rtp->barrier_mutex, "&rtp->barrier_mutex", nullptr);
    rtp->gp_seq = 0;
    // Wraps to 4294967096, a multiple of 4, so the phase bits start at 0 as rcu_seq_start
    // requires.
    rtp->barrier_seq = 0u - 200u;
    rtp->lazy_jiffies = HZ / 4;
    rtp->name = "RCU Tasks Trace";
    rtp->kname = "rcu_tasks_trace";
    rtp->call_func = call_rcu_tasks_trace;
    rtp->rtpcpu = &rcu_tasks_trace__percpu;

    if (rcu_task_enqueue_lim < 0) {
        rcu_task_enqueue_lim = 1;
        rcu_task_cb_adjust = 1;
    } else if (rcu_task_enqueue_lim == 0) {
        rcu_task_enqueue_lim = 1;
    }
    rtp->rtpcp_array = static_cast<tasks_rcu_queue**>(kcalloc(1, sizeof(tasks_rcu_queue*), GFP_KERNEL));
    BUG_ON(!rtp->rtpcp_array);
    tasks_rcu_queue* rtpcp = rtp->rtpcpu;
    {
        unsigned long flags = local_irq_save();
        // A queue that already holds callbacks or is enabled is left alone, as initialising it
        // again would lose them.
        if (!rtpcp->cblist.head && !rcu_segcblist_is_enabled(&rtpcp->cblist))
            rcu_segcblist_init(&rtpcp->cblist);
        local_irq_restore(flags);
    }
    INIT_WORK(&rtpcp->work, rcu_tasks_invoke_cbs_wq);
    init_irq_work(&rtpcp->wake_work, call_rcu_tasks_iw_wakeup);
    rtpcp->cpu = 0;
    // The timer, the irq_work and the barrier callback find the flavour through this pointer, so
    // it is set before the kthread can start.
    rtpcp->rtpp = rtp;
    rtp->rtpcp_array[0] = rtpcp;
    if (!rtpcp->blocked_tasks.next)
        INIT_LIST_HEAD(&rtpcp->blocked_tasks);

    int cpu_ids = 1;
    int lim = rcu_task_enqueue_lim < cpu_ids ? rcu_task_enqueue_lim : cpu_ids;
    // Finds the shift that brings each CPU number below lim. One CPU and one queue give 1 >> 1 =
    // 0, so it stays 0. The limit is at least 1 by now, so the division is defined.
    int shift = 0;
    while ((cpu_ids / lim) >> (shift + 1))
        shift++;
    if (((cpu_ids - 1) >> shift) >= lim)
        shift++;
    rtp->enqueue_shift = shift;
    rtp->dequeue_lim = lim;
    rtp->enqueue_lim = lim;
    pr_info("%s: Setting shift to %d and lim to %d rcu_task_cb_adjust=%d rcu_task_cpu_ids=%d.\n", rtp->name,
            shift, lim, rcu_task_cb_adjust, cpu_ids);

    rtp->gp_sleep = 1;
    rtp->init_fract = 1;
    // Replaces the default of a quarter second; 0 turns lazy batching off.
    if (rcu_tasks_trace_lazy_ms >= 0)
        rtp->lazy_jiffies = msecs_to_jiffies(unsigned(rcu_tasks_trace_lazy_ms));
    rtp->gp_func = rcu_tasks_trace_gp_func;
    rtp->pregp_func = rcu_tasks_trace_pregp_step;
    rtp->pertask_func = nullptr;
    rtp->postscan_func = rcu_tasks_trace_postscan;
    rtp->holdouts_func = check_all_holdout_tasks_trace;
    rtp->postgp_func = rcu_tasks_trace_postgp;

    // Comes after all hooks and limits are set, because the kthread uses them as soon as it runs.
    task_struct* t = kthread_create_on_node(rcu_tasks_kthread, rtp, 0, "%s_kthread", rtp->kname);
    if (IS_ERR(t)) {
        WARN_ONCE(1, "%s: Could not start %s grace-period kthread, OOM is now expected behavior\n",
                  "rcu_spawn_tasks_kthread_generic", rtp->name);
        // gp_kthread stays null, so synchronous callers go on running the grace periods
        // themselves.
        return;
    }
    wake_up_process(t);
}

EXPORT_SYMBOL(call_rcu_tasks_trace);
EXPORT_SYMBOL(get_rcu_tasks_trace_gp_kthread);
EXPORT_SYMBOL(rcu_barrier_tasks_trace);
EXPORT_SYMBOL(rcu_tasks_trace_qs_blkd);
EXPORT_SYMBOL(synchronize_rcu_tasks_trace);

}  // namespace orvek
