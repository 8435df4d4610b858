// NAPI: the polling contexts drivers register per ring, their state word,
// scheduling and completion (with the missed bit, deferred interrupts and
// the watchdog timer), the receive softirq with its packet and time
// budgets, threaded polling, busy polling by socket readers and the id
// registry that socket readers look contexts up in.
#include <orvek/bottom_half.h>
#include <orvek/busy_poll.h>
#include <orvek/delay.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/kthread.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>

#include "dev_internal.h"

namespace orvek {

namespace {

// Runs receive polling for driver contexts, with one state word per context deciding who may poll.
// Whoever sets the SCHED bit owns the context until completion clears it. The owner may be the
// softirq working through this CPU's poll list, the context's own thread, or a socket reader that
// found it by id. A request that comes in meanwhile sets MISSED, which makes completion schedule
// one more poll. Disabling takes the same bit and keeps it until napi_enable, so a new context,
// which starts out with it set, must be enabled before it can be scheduled.
constexpr unsigned NAPI_HASH_SIZE = 256;
// A tenth of a second between a poll thread's quiescent-state reports.
constexpr unsigned long NAPI_THREAD_QS_TICKS = 10;

// The id registry: chains by id modulo 256, changed under napi_hash_lock,
// read under RCU.
constinit hlist_head napi_hash[NAPI_HASH_SIZE] = {};
constinit spinlock_t napi_hash_lock = {};
// The last id handed out, changed only under napi_hash_lock.
constinit unsigned int napi_gen_id = 0;

// Uses plain pointer reads, so the caller must hold napi_hash_lock; napi_by_id is the version for
// RCU readers.
napi_struct* napi_by_id_locked(unsigned int napi_id)
{
    for (hlist_node* n = napi_hash[napi_id % NAPI_HASH_SIZE].first; n; n = n->next) {
        napi_struct* napi = owner_of<&napi_struct::napi_hash_node>(n);
        if (napi->napi_id == napi_id)
            return napi;
    }
    return nullptr;
}

void napi_hash_add(napi_struct* napi)
{
    // Such a context gets no id and is never hashed, so the bit must be set before
    // netif_napi_add_weight runs.
    if (test_bit(NAPI_STATE_NO_BUSY_POLL, &napi->state))
        return;
    spin_guard g(&napi_hash_lock);
    // When the counter wraps to 0 it is lifted to MIN_NAPI_ID, and ids still in use by long-lived
    // contexts are passed over.
    do {
        if (unlikely(++napi_gen_id < MIN_NAPI_ID))
            napi_gen_id = MIN_NAPI_ID;
    } while (napi_by_id_locked(napi_gen_id));
    // The id is set before the node is published, so a reader that finds the node sees its id.
    napi->napi_id = napi_gen_id;
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % NAPI_HASH_SIZE]);
}

void napi_hash_del(napi_struct* napi)
{
    spin_guard g(&napi_hash_lock);
    // Contexts that were never hashed are skipped. The init form of the delete marks the node
    // unhashed, so a second call does nothing.
    if (napi->napi_id >= MIN_NAPI_ID && !hlist_unhashed(&napi->napi_hash_node))
        hlist_del_init_rcu(&napi->napi_hash_node);
}

hrtimer_restart napi_watchdog(hrtimer* timer)
{
    napi_struct* napi = owner_of<&napi_struct::timer>(timer);
    // If someone already owns the context, that owner's poll will do the work and the timer has
    // nothing to add.
    if (!test_bit(NAPI_STATE_DISABLE, &napi->state) && !test_and_set_bit(NAPI_STATE_SCHED, &napi->state)) {
        // The timer got here before a busy poller came back, so the context returns to normal
        // softirq polling.
        clear_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
        unsigned long flags = local_irq_save();
        ____napi_schedule(this_softnet(), napi);
        local_irq_restore(flags);
    }
    return HRTIMER_NORESTART;
}

// With flush_old set, only flows held for some time are flushed; otherwise all are. The batched
// packets then go up the stack in either case.
void gro_flush_and_deliver(napi_struct* n, bool flush_old)
{
    if (n->gro_bitmask)
        napi_gro_flush(n, flush_old);
    gro_normal_list(n);
}

// The poll owner against netpoll: around each poll of a context whose
// device has a netpoll record, the context's poll owner goes from -1 to
// this CPU's number, so that netpoll neither polls the context itself nor,
// sending from inside this poll (a console message, say), calls into the
// driver again: it defers the frame (netpoll_owner_active). The context
// whose owner was taken, for netpoll_poll_unlock; null when none was.
napi_struct* netpoll_poll_lock(napi_struct* napi)
{
    net_device* dev = napi->dev;
    if (!dev || !READ_ONCE(dev->npinfo))
        return nullptr;
    int owner = netdev_this_cpu();
    // Spins until the present owner lets go. The callers here run with softirqs off, so the wait
    // must stay short.
    while (cmpxchg(&napi->poll_owner, -1, owner) != -1) {
    }
    return napi;
}

// Takes what netpoll_poll_lock returned rather than the context, because a netpoll record may
// appear or go during the poll and the release must match what was really taken.
void netpoll_poll_unlock(napi_struct* have)
{
    if (have)
        smp_store_release(&have->poll_owner, -1);
}

int __napi_poll(napi_struct* n, bool* repoll)
{
    int work = 0;
    int weight = n->weight;
    // SCHED may have been cleared since the context was queued. Then nothing is polled, and the
    // zero work count ends the turn below.
    if (test_bit(NAPI_STATE_SCHED, &n->state))
        work = n->poll(n, weight);
    if (unlikely(work > weight)) {
        static bool warned;
        if (!warned) {
            warned = true;
            netdev_err(n->dev, "NAPI poll function %pS returned %d, exceeding its budget of %d.\n",
                       reinterpret_cast<void*>(n->poll), work, weight);
        }
    }
    // Less than a full weight means the driver has completed the context itself. Someone else may
    // own it by now, so it must not be touched again.
    if (likely(work < weight))
        return work;
    // napi_disable is waiting for SCHED to clear, so the context is completed even though packets
    // may be left.
    if (unlikely(test_bit(NAPI_STATE_DISABLE, &n->state))) {
        napi_complete(n);
        return work;
    }
    if (test_bit(NAPI_STATE_PREFER_BUSY_POLL, &n->state)) {
        // Letting go gives the busy poller a chance to take over. A false result means that a
        // timer or a new schedule will bring the context back; on true nothing would, so it is
        // scheduled here.
        if (napi_complete_done(n, work))
            napi_schedule(n);
        return work;
    }
    // The tick is slower than 1000 Hz: flush every held flow, not only the
    // aged ones.
    gro_flush_and_deliver(n, false);
    // The poll used its full budget but the context has been queued again already. Asking for a
    // repoll would add the same node to a second list and corrupt both.
    if (unlikely(!list_empty(&n->poll_list))) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        }
        return work;
    }
    *repoll = true;
    return work;
}

int napi_poll(napi_struct* n, list_head* repoll)
{
    bool do_repoll = false;
    // Taken off the list first, so that a completion inside the poll can queue the context again.
    list_del_init(&n->poll_list);
    napi_struct* have = netpoll_poll_lock(n);
    int work = __napi_poll(n, &do_repoll);
    if (do_repoll)
        list_add_tail(&n->poll_list, repoll);
    netpoll_poll_unlock(have);
    return work;
}

void net_rx_action(softirq*)
{
    softnet_data* sd = this_softnet();
    // Both limits are read once, so a change to the settings applies from the next run.
    unsigned long time_limit = jiffies + usecs_to_jiffies(READ_ONCE(netdev_core.netdev_budget_usecs));
    int budget = READ_ONCE(netdev_core.netdev_budget);
    LIST_HEAD(list);
    LIST_HEAD(repoll);

start:
    sd->in_net_rx_action = true;
    // Interrupt handlers add to this CPU's poll list, so it may only be moved with interrupts off.
    local_irq_disable();
    list_splice_init(&sd->poll_list, &list);
    local_irq_enable();
    for (;;) {
        if (READ_ONCE(sd->defer_list))
            skb_defer_free_flush(sd);
        if (list_empty(&list)) {
            if (list_empty(&repoll)) {
                sd->in_net_rx_action = false;
                // An interrupt that queued a context while the flag was set did not raise the
                // softirq. The flag must be cleared before the list is checked again, or that
                // context would sit there with nobody to run it.
                barrier();
                if (!list_empty(&sd->poll_list))
                    goto start;
                return;
            }
            break;
        }
        napi_struct* n = owner_of<&napi_struct::poll_list>(list.next);
        // The budget may go below zero, since a poll is never cut short: with a budget of 300 and
        // full polls of 64, the fifth leaves -20. The test comes after the poll, so each run makes
        // some progress.
        budget -= napi_poll(n, &repoll);
        if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
            sd->time_squeeze++;
            break;
        }
    }
    local_irq_disable();
    // Puts the contexts not yet reached first, then new arrivals, then those that want another
    // turn. With C left over, D new and A to repoll, the next run sees C, D, A, so a busy ring
    // cannot starve the others.
    list_splice_tail_init(&sd->poll_list, &list);
    list_splice_tail(&repoll, &list);
    list_splice(&list, &sd->poll_list);
    // If work is left, the flag stays set: the softirq is already raised here, and
    // ____napi_schedule need not raise it again.
    if (!list_empty(&sd->poll_list))
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    else
        sd->in_net_rx_action = false;
    local_irq_enable();
}

void napi_threaded_poll_loop(napi_struct* napi)
{
    softnet_data* sd = this_softnet();
    unsigned long last_qs = jiffies;
    for (;;) {
        bool repoll = false;
        // Softirqs are off for one poll only and come back on between rounds, so a busy thread
        // does not hold them up for long.
        local_bh_disable();
        sd->in_napi_threaded_poll = true;
        napi_struct* have = netpoll_poll_lock(napi);
        __napi_poll(napi, &repoll);
        netpoll_poll_unlock(have);
        sd->in_napi_threaded_poll = false;
        skb_defer_free_flush(sd);
        local_bh_enable();
        if (!repoll)
            break;
        // A thread that keeps polling tells RCU now and then that it holds
        // no read-side section, so that grace periods do not wait for it.
        if (time_after(jiffies, last_qs + NAPI_THREAD_QS_TICKS)) {
            rcu_qs();
            last_qs = jiffies;
        }
        cond_resched();
    }
}

// Returns 0 when there is a poll to do and -1 when the thread should stop.
int napi_thread_wait(napi_struct* napi)
{
    // The state is set before the bit is tested. A wake-up that arrives in between sets the thread
    // running again, so schedule() does not sleep through it.
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_bit(NAPI_STATE_SCHED_THREADED, &napi->state)) {
            // A context handed to its thread must not also be on a softirq poll list, or both
            // could poll it.
            WARN_ON(!list_empty(&napi->poll_list));
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return -1;
}

int napi_threaded_poll(void* data)
{
    napi_struct* napi = static_cast<napi_struct*>(data);
    while (!napi_thread_wait(napi))
        napi_threaded_poll_loop(napi);
    return 0;
}

}  // namespace

// ---- Scheduling ----------------------------------------------------------------------------------

void ____napi_schedule(softnet_data* sd, napi_struct* napi)
{
    // Must be called with interrupts off, by whoever set SCHED.
    if (test_bit(NAPI_STATE_THREADED, &napi->state)) {
        task_struct* thread = READ_ONCE(napi->thread);
        if (thread) {
            // The thread waits for this bit and not for SCHED, so it has to be set before the
            // wake-up. Without a thread the context falls through to the softirq.
            set_bit(NAPI_STATE_SCHED_THREADED, &napi->state);
            wake_up_process(thread);
            return;
        }
    }
    list_add_tail(&napi->poll_list, &sd->poll_list);
    WRITE_ONCE(napi->list_owner, 0);
    // While net_rx_action runs it checks the list again before it ends, so no new softirq is
    // needed.
    if (!sd->in_net_rx_action)
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

// Only the caller that turns SCHED from clear to set gets true, and it must then call
// __napi_schedule. For a context already scheduled this sets MISSED and returns false;
// napi_complete_done sees the bit and arranges another poll.
bool napi_schedule_prep(napi_struct* n)
{
    unsigned long val = READ_ONCE(n->state);
    unsigned long newv;
    do {
        if (unlikely(val & NAPIF_STATE_DISABLE))
            return false;
        newv = val | NAPIF_STATE_SCHED;
        // Already scheduled: the poller must run once more.
        if (val & NAPIF_STATE_SCHED)
            newv |= NAPIF_STATE_MISSED;
    } while (!try_cmpxchg(&n->state, &val, newv));
    return !(val & NAPIF_STATE_SCHED);
}

// To be called only after napi_schedule_prep returned true, as it queues the context without
// looking at its state.
void __napi_schedule(napi_struct* n)
{
    unsigned long flags = local_irq_save();
    ____napi_schedule(this_softnet(), n);
    local_irq_restore(flags);
}

// The caller must already have interrupts off, as a hard interrupt handler does.
void __napi_schedule_irqoff(napi_struct* n) { ____napi_schedule(this_softnet(), n); }

// Returns true when the driver may turn its interrupt back on. On false the context is still
// owned, already rescheduled, or left to the timer.
bool napi_complete_done(napi_struct* n, int work_done)
{
    // A netpoll or busy-poll owner keeps SCHED across many polls, so the driver's completion must
    // not release it.
    if (unlikely(n->state & (NAPIF_STATE_NPSVC | NAPIF_STATE_IN_BUSY_POLL)))
        return false;
    unsigned long timeout = 0;
    bool ret = true;
    // Only a poll that found work reloads the count; empty ones use it up. With
    // napi_defer_hard_irqs at 2 and a flush timeout set, a busy poll leaves 1, the next empty one
    // leaves 0, both arming the timer, and the third returns true.
    if (work_done) {
        if (n->gro_bitmask)
            timeout = READ_ONCE(n->dev->gro_flush_timeout);
        n->defer_hard_irqs_count = int(READ_ONCE(n->dev->napi_defer_hard_irqs));
    }
    if (n->defer_hard_irqs_count > 0) {
        n->defer_hard_irqs_count--;
        timeout = READ_ONCE(n->dev->gro_flush_timeout);
        if (timeout)
            ret = false;
    }
    // With a timer coming, only aged flows are flushed and the younger ones may gather more
    // packets until it fires.
    if (n->gro_bitmask)
        napi_gro_flush(n, timeout != 0);
    gro_normal_list(n);
    if (unlikely(!list_empty(&n->poll_list))) {
        unsigned long flags = local_irq_save();
        list_del_init(&n->poll_list);
        local_irq_restore(flags);
    }
    WRITE_ONCE(n->list_owner, -1);
    unsigned long val = READ_ONCE(n->state);
    unsigned long newv;
    // SCHED and MISSED must change in one atomic step. With separate steps, a request arriving
    // between them could be lost.
    do {
        WARN_ON_ONCE(!(val & NAPIF_STATE_SCHED));
        newv = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED |
                       NAPIF_STATE_PREFER_BUSY_POLL);
        // A request arrived while polling: stay scheduled for one more poll.
        if (val & NAPIF_STATE_MISSED)
            newv |= NAPIF_STATE_SCHED;
    } while (!try_cmpxchg(&n->state, &val, newv));
    if (unlikely(val & NAPIF_STATE_MISSED)) {
        __napi_schedule(n);
        return false;
    }
    // Started after SCHED is released, because the watchdog does nothing while the bit is set.
    if (timeout)
        hrtimer_start(&n->timer, ktime_t(s64(timeout)), HRTIMER_MODE_REL_PINNED);
    return ret;
}

// ---- Registration --------------------------------------------------------------------------------

void netif_napi_add_weight(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight)
{
    // Adding a context that is already listed is refused with a warning and changes nothing.
    if (WARN_ON(test_and_set_bit(NAPI_STATE_LISTED, &napi->state)))
        return;
    INIT_LIST_HEAD(&napi->poll_list);
    INIT_HLIST_NODE(&napi->napi_hash_node);
    hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    napi->timer.callback = napi_watchdog;
    for (gro_list& b : napi->gro_hash) {
        INIT_LIST_HEAD(&b.list);
        b.count = 0;
    }
    napi->gro_bitmask = 0;
    napi->skb = nullptr;
    INIT_LIST_HEAD(&napi->rx_list);
    napi->rx_count = 0;
    napi->poll = poll;
    // This only complains; the larger weight is still used.
    if (weight > NAPI_POLL_WEIGHT) {
        static bool warned;
        if (!warned) {
            warned = true;
            netdev_err(dev, "%s() called with weight %d\n", "netif_napi_add_weight", weight);
        }
    }
    napi->weight = weight;
    napi->dev = dev;
    napi->poll_owner = -1;
    napi->list_owner = -1;
    // With both bits set nothing can schedule the context until napi_enable clears them.
    set_bit(NAPI_STATE_SCHED, &napi->state);
    set_bit(NAPI_STATE_NPSVC, &napi->state);
    list_add_rcu(&napi->dev_list, &dev->napi_list);
    // Comes after the fields are filled in, since id lookups can find the context from here on,
    // and before the thread is made, since the thread's name contains the id.
    napi_hash_add(napi);
    napi_get_frags_check(napi);
    // If the thread cannot be created, the device goes back to softirq polling.
    if (dev->threaded && napi_kthread_create(napi))
        dev->threaded = false;
}

// Meant for a context already disabled. It does not wait for RCU readers, so the caller must let a
// grace period pass before freeing the context. A second call finds LISTED clear and returns.
void __netif_napi_del(napi_struct* napi)
{
    if (!test_and_clear_bit(NAPI_STATE_LISTED, &napi->state))
        return;
    napi_hash_del(napi);
    list_del_rcu(&napi->dev_list);
    if (napi->skb) {
        kfree_skb(napi->skb);
        napi->skb = nullptr;
    }
    for (gro_list& b : napi->gro_hash) {
        while (!list_empty(&b.list)) {
            // Packets still held for merging are dropped here, not delivered.
            sk_buff* skb = owner_of<&sk_buff::list>(b.list.next);
            list_del(&skb->list);
            skb->next = nullptr;
            kfree_skb(skb);
        }
        b.count = 0;
    }
    napi->gro_bitmask = 0;
    if (napi->thread) {
        // Waits until the thread has left its loop, so the context is no longer used by it.
        kthread_stop(napi->thread);
        napi->thread = nullptr;
    }
}

void napi_enable(napi_struct* n)
{
    unsigned long val = READ_ONCE(n->state);
    unsigned long newv;
    do {
        // The context must come from netif_napi_add_weight or napi_disable, which both leave SCHED
        // set. A second enable in a row stops the kernel here.
        BUG_ON(!(val & NAPIF_STATE_SCHED));
        newv = val & ~(NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC);
        // The thread must exist as well, so that a THREADED context always has something to wake.
        if (n->dev->threaded && n->thread)
            newv |= NAPIF_STATE_THREADED;
    } while (!try_cmpxchg(&n->state, &val, newv));
}

void napi_disable(napi_struct* n)
{
    // From here napi_schedule_prep and the watchdog turn requests away, so the present owner is
    // the last one.
    set_bit(NAPI_STATE_DISABLE, &n->state);
    unsigned long val = READ_ONCE(n->state);
    for (;;) {
        // Sleeps until the owner has let go, so it must be called where sleeping is allowed. As
        // both bits stay set afterwards, a second disable without an enable between them would
        // wait forever.
        if (val & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)) {
            usleep_range(20, 200);
            val = READ_ONCE(n->state);
            continue;
        }
        unsigned long newv = val | NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC;
        newv &= ~(NAPIF_STATE_THREADED | NAPIF_STATE_PREFER_BUSY_POLL);
        // On failure val holds the fresh state, and the loop checks again whether someone took the
        // context.
        if (try_cmpxchg(&n->state, &val, newv))
            break;
    }
    // Cancelled only once the context is owned, because a poll that was still running could have
    // armed the timer again.
    hrtimer_cancel(&n->timer);
    // SCHED alone now keeps others away, so the disable request can go.
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}

// ---- Threads -------------------------------------------------------------------------------------

int napi_kthread_create(napi_struct* n)
{
    task_struct* t = kthread_create(napi_threaded_poll, n, "napi/%s-%d", n->dev->name, n->napi_id);
    if (IS_ERR(t)) {
        int err = int(PTR_ERR(t));
        pr_err("kthread_run failed with err %d\n", err);
        return err;
    }
    // The thread just goes to sleep in napi_thread_wait until ____napi_schedule sets
    // SCHED_THREADED for it.
    wake_up_process(t);
    n->thread = t;
    return 0;
}

int dev_set_threaded(net_device* dev, bool threaded)
{
    int err = 0;
    if (dev->threaded == threaded)
        return 0;
    if (threaded) {
        for (napi_struct& napi : list_entries<&napi_struct::dev_list>(&dev->napi_list)) {
            // Turning threading off leaves the threads parked, so a later switch back finds and
            // reuses them.
            if (!napi.thread) {
                err = napi_kthread_create(&napi);
                if (err) {
                    // One failure turns the request into "off" for the whole device; the error is
                    // still returned, and threads already made stay parked.
                    threaded = false;
                    break;
                }
            }
        }
    }
    WRITE_ONCE(dev->threaded, threaded);
    // Runs after all threads exist, so no context is marked THREADED before it has one.
    for (napi_struct& napi : list_entries<&napi_struct::dev_list>(&dev->napi_list)) {
        if (threaded)
            set_bit(NAPI_STATE_THREADED, &napi.state);
        else
            clear_bit(NAPI_STATE_THREADED, &napi.state);
    }
    return err;
}

// The backlog thread is never handed this CPU's own backlog, and there is
// only this CPU, so its body finds nothing to run.
void backlog_napi_setup(unsigned int) {}
int backlog_napi_should_run(unsigned int) { return test_bit(NAPI_STATE_SCHED_THREADED, &this_softnet()->backlog.state); }
void run_backlog_napi(unsigned int) { napi_threaded_poll_loop(&this_softnet()->backlog); }

// ---- Busy polling --------------------------------------------------------------------------------

namespace {

// Ends a reader's ownership with one last poll. Afterwards the context is complete, scheduled for
// the softirq, or left to the timer.
void busy_poll_stop(napi_struct* napi, napi_struct* have_poll_lock, bool prefer_busy_poll, u16 budget)
{
    bool skip_schedule = false;
    clear_bit(NAPI_STATE_MISSED, &napi->state);
    // Must be cleared before the last poll: while it is set, napi_complete_done refuses to release
    // the context.
    clear_bit(NAPI_STATE_IN_BUSY_POLL, &napi->state);
    local_bh_disable();
    if (prefer_busy_poll) {
        napi->defer_hard_irqs_count = int(READ_ONCE(napi->dev->napi_defer_hard_irqs));
        unsigned long timeout = READ_ONCE(napi->dev->gro_flush_timeout);
        // When both settings are on, the timer takes the place of an immediate softirq, which
        // gives the reader time to return and poll again.
        if (napi->defer_hard_irqs_count && timeout) {
            hrtimer_start(&napi->timer, ktime_t(s64(timeout)), HRTIMER_MODE_REL_PINNED);
            skip_schedule = true;
        }
    }
    int rc = napi->poll(napi, budget);
    netpoll_poll_unlock(have_poll_lock);
    // A full budget means the driver did not complete, so SCHED is still held and must be passed
    // on here. With less work the driver has already let go.
    if (rc == budget) {
        if (unlikely(skip_schedule)) {
            gro_flush_and_deliver(napi, false);
            // The watchdog can take the context only if SCHED is clear.
            clear_bit(NAPI_STATE_SCHED, &napi->state);
        } else {
            gro_normal_list(napi);
            __napi_schedule(napi);
        }
    }
    local_bh_enable();
}

}  // namespace

// Polls from a reader's own context until loop_end says stop. A null loop_end means a single pass,
// and an unknown id returns at once.
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void*, unsigned long), void* loop_end_arg,
                    bool prefer_busy_poll, u16 budget)
{
    unsigned long start_time = loop_end ? busy_loop_current_time() : 0;
restart:
    rcu_read_lock();
    napi_struct* napi = napi_by_id(napi_id);
    if (!napi) {
        rcu_read_unlock();
        return;
    }
    bool owned = false;
    napi_struct* have_poll_lock = nullptr;
    for (;;) {
        local_bh_disable();
        if (!owned) {
            unsigned long val = READ_ONCE(napi->state);
            if (val & (NAPIF_STATE_DISABLE | NAPIF_STATE_SCHED | NAPIF_STATE_IN_BUSY_POLL)) {
                // Someone else is polling. The flag asks that owner to let go early, and the loop
                // tries again on its next round.
                if (prefer_busy_poll)
                    set_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
                goto count;
            }
            // Both bits are taken together: SCHED for ownership, and IN_BUSY_POLL to keep the
            // driver's completion from giving it away between rounds.
            if (!try_cmpxchg(&napi->state, &val, val | NAPIF_STATE_IN_BUSY_POLL | NAPIF_STATE_SCHED)) {
                if (prefer_busy_poll)
                    set_bit(NAPI_STATE_PREFER_BUSY_POLL, &napi->state);
                goto count;
            }
            have_poll_lock = netpoll_poll_lock(napi);
            owned = true;
        }
        napi->poll(napi, budget);
        gro_normal_list(napi);
    count:
        local_bh_enable();
        if (!loop_end || loop_end(loop_end_arg, start_time))
            break;
        // Sleeping is not allowed inside the RCU section, so the context is given up first. It may
        // be gone afterwards, which is why the restart looks the id up again.
        if (unlikely(test_tsk_need_resched(current))) {
            if (owned)
                busy_poll_stop(napi, have_poll_lock, prefer_busy_poll, budget);
            rcu_read_unlock();
            cond_resched();
            // loop_end cannot be null here, since a null one left the loop above.
            if (loop_end(loop_end_arg, start_time))
                return;
            goto restart;
        }
    }
    if (owned)
        busy_poll_stop(napi, have_poll_lock, prefer_busy_poll, budget);
    rcu_read_unlock();
}

// ---- Lookups -------------------------------------------------------------------------------------

napi_struct* napi_by_id(unsigned int napi_id)
{
    for (hlist_node* n = rcu_dereference(napi_hash[napi_id % NAPI_HASH_SIZE].first); n; n = rcu_dereference(n->next)) {
        napi_struct* napi = owner_of<&napi_struct::napi_hash_node>(n);
        if (napi->napi_id == napi_id)
            return napi;
    }
    return nullptr;
}

// Smaller ids are never handed out, so they are turned away without a search. No reference is
// taken; the caller must be in an RCU read section and use the device only there.
net_device* dev_get_by_napi_id(unsigned int napi_id)
{
    if (napi_id < MIN_NAPI_ID)
        return nullptr;
    napi_struct* napi = napi_by_id(napi_id);
    return napi ? napi->dev : nullptr;
}

void netdev_sw_irq_coalesce_default_on(net_device* dev)
{
    // These defaults are meant to be set before the device is registered.
    WARN_ON(dev->reg_state == NETREG_REGISTERED);
    // In nanoseconds, so 20 microseconds. With a defer count of 1, a poll that found work arms the
    // timer and keeps the interrupt off, and the next empty poll turns it back on.
    dev->gro_flush_timeout = 20000;
    dev->napi_defer_hard_irqs = 1;
}

void trigger_rx_softirq(void* data)
{
    softnet_data* sd = static_cast<softnet_data*>(data);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    // Cleared only after the softirq is raised, so whoever sees 0 and asks again does so after
    // this request was passed on.
    smp_store_release(&sd->defer_ipi_scheduled, 0);
}

// ---- The deferred-free list and start-up ----------------------------------------------------------

void skb_defer_free_flush(softnet_data* sd)
{
    // A cheap look without the lock. An skb added just after it is picked up by a later call.
    if (!READ_ONCE(sd->defer_list))
        return;
    sk_buff* skb;
    {
        // The whole chain is detached under the lock and freed outside it, so interrupts stay off
        // only briefly.
        spin_irq_guard g(&sd->defer_lock);
        skb = sd->defer_list;
        sd->defer_list = nullptr;
        sd->defer_count = 0;
    }
    while (skb) {
        // Read before the skb is consumed, as its memory may be gone afterwards.
        sk_buff* next = skb->next;
        // A nonzero budget tells napi_consume_skb that it runs in polling context, so callers must
        // have softirqs off.
        napi_consume_skb(skb, 1);
        skb = next;
    }
}

void netdev_backlog_init()
{
    softnet_data* sd = this_softnet();
    INIT_LIST_HEAD(&sd->poll_list);
    skb_queue_head_init(&sd->input_pkt_queue);
    skb_queue_head_init(&sd->process_queue);
    sd->output_queue = nullptr;
    // An empty queue's tail points at its own head, so the first append needs no special case.
    sd->output_queue_tailp = &sd->output_queue;
    spin_lock_init(&sd->defer_lock);
    // The backlog does not go through netif_napi_add_weight: it gets no id and no device here, and
    // SCHED is not set, so it can be scheduled without napi_enable.
    napi_struct* n = &sd->backlog;
    INIT_LIST_HEAD(&n->poll_list);
    INIT_LIST_HEAD(&n->rx_list);
    for (gro_list& b : n->gro_hash) {
        INIT_LIST_HEAD(&b.list);
        b.count = 0;
    }
    n->gro_bitmask = 0;
    n->poll = process_backlog;
    n->weight = dev_rx_weight();
    n->poll_owner = -1;
    n->list_owner = -1;
}

// From here on a raised NET_RX softirq ends up in net_rx_action, so the poll list must have been
// set up before the first one is raised.
void netdev_softirqs_init()
{
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
}

}  // namespace orvek
