// Sleepable RCU for one CPU: two reader counters per domain, and grace
// periods driven by the domain's work item on the system per-CPU workqueue.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/preempt.h>
#include <orvek/slab.h>
#include <orvek/srcu.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Callers queue callbacks or ask for a cookie, which raises idx_max to the grace period wanted;
// the work function srcu_drive_gp then moves idx towards it, two steps per grace period, odd while
// one waits for readers. Each run takes the queued callbacks, sends new readers to the other
// counter, sleeps until the old counter drains and only then calls them. The unlock that empties a
// counter wakes that sleep. Until srcu_init sets srcu_ready, work items are parked on
// srcu_boot_list.
constinit bool srcu_ready = false;
constinit list_head srcu_boot_list = LIST_HEAD_INIT(srcu_boot_list);

// The even idx at which a full grace period starting from now has ended. With idx 2 (idle) that is
// 4; with idx 3 one is already under way and may have begun too early, so the answer is 6.
u32 srcu_cookie(const srcu_struct* ssp) { return (READ_ONCE(ssp->idx) + 3) & ~1u; }

// A domain left zeroed by its static definition gets its lists and work
// item on first use.
void srcu_ready_domain(srcu_struct* ssp)
{
    if (!ssp->cb_tail)
        ssp->cb_tail = &ssp->cb_head;
    if (!ssp->srcu_wq.entries.next)
        init_swait_queue_head(&ssp->srcu_wq);
    if (!ssp->work.func)
        INIT_WORK(&ssp->work, srcu_drive_gp);
}

void srcu_gp_start_if_needed(srcu_struct* ssp)
{
    u32 cookie = srcu_cookie(ssp);
    // The signed difference keeps the comparison right when idx wraps.
    if (s32(READ_ONCE(ssp->idx_max) - cookie) >= 0)
        return;
    WRITE_ONCE(ssp->idx_max, cookie);
    // The running grace period compares idx with idx_max at its end and queues the work again
    // itself.
    if (READ_ONCE(ssp->gp_running))
        return;
    if (srcu_ready)
        queue_work(system_percpu_wq, &ssp->work);
    else if (list_empty(&ssp->work.entry))
        list_add_tail(&ssp->work.entry, &srcu_boot_list);
}

// The domain is quiet: no readers, no grace period, no callbacks.
void srcu_check_quiet(srcu_struct* ssp)
{
    WARN_ON(ssp->nesting[0] || ssp->nesting[1]);
    WARN_ON(ssp->gp_running);
    WARN_ON(ssp->gp_waiting);
    WARN_ON(ssp->cb_head);
    WARN_ON(ssp->cb_tail && ssp->cb_tail != &ssp->cb_head);
    WARN_ON(ssp->idx != ssp->idx_max);
    WARN_ON(ssp->idx & 1);
}

}  // namespace

int init_srcu_struct(srcu_struct* ssp)
{
    ssp->nesting[0] = ssp->nesting[1] = 0;
    init_swait_queue_head(&ssp->srcu_wq);
    ssp->cb_head = nullptr;
    ssp->cb_tail = &ssp->cb_head;
    ssp->gp_running = 0;
    ssp->gp_waiting = 0;
    ssp->idx = 0;
    ssp->idx_max = 0;
    INIT_WORK(&ssp->work, srcu_drive_gp);
    return 0;
}

void __srcu_read_unlock(srcu_struct* ssp, int idx)
{
    // Keeps the compiler from moving accesses of the read section past the decrement.
    barrier();
    s16 newval = s16(READ_ONCE(ssp->nesting[idx]) - 1);
    WRITE_ONCE(ssp->nesting[idx], newval);
    if (!newval && READ_ONCE(ssp->gp_waiting) && in_task())
        swake_up_one(&ssp->srcu_wq);
}

void srcu_drive_gp(work_struct* wp)
{
    srcu_struct* ssp = container_of(wp, srcu_struct, work);
    if (ssp->gp_running || s32(READ_ONCE(ssp->idx) - READ_ONCE(ssp->idx_max)) >= 0)
        return;
    WRITE_ONCE(ssp->gp_running, 1);
    unsigned long flags = local_irq_save();
    // Taken before idx moves: callbacks queued later wait for the next grace period.
    rcu_callback* list = ssp->cb_head;
    ssp->cb_head = nullptr;
    ssp->cb_tail = &ssp->cb_head;
    local_irq_restore(flags);

    // Bit 1 picks the counter to drain: idx 0 gives 0, idx 2 gives 1, idx 4 gives 0 again.
    int phase = int((ssp->idx & 0x2) / 2);
    WRITE_ONCE(ssp->idx, ssp->idx + 1);  // odd: new readers use the other counter
    WRITE_ONCE(ssp->gp_waiting, 1);
    swait_event_exclusive(ssp->srcu_wq, !READ_ONCE(ssp->nesting[phase]), TASK_UNINTERRUPTIBLE);
    WRITE_ONCE(ssp->gp_waiting, 0);
    WRITE_ONCE(ssp->idx, ssp->idx + 1);

    while (list) {
        // Read before the call, since a callback may free its own record.
        rcu_callback* next = list->next;
        // A callback without a function is reported with what the slab
        // layer knows of it, and skipped rather than called at address 0.
        if (!list->func) {
            WARN_ONCE(1, "srcu: callback %p without a function\n", static_cast<void*>(list));
            kmem_dump_obj(list);
        } else {
            local_bh_disable();
            list->func(list);
            local_bh_enable();
        }
        list = next;
    }
    // Cleared before idx_max is read: a request that found it set has only raised idx_max, and the
    // check below picks that up.
    WRITE_ONCE(ssp->gp_running, 0);
    if (s32(READ_ONCE(ssp->idx) - READ_ONCE(ssp->idx_max)) < 0)
        queue_work(system_percpu_wq, &ssp->work);
}

void call_srcu(srcu_struct* ssp, rcu_callback* rhp, rcu_callback_t func)
{
    srcu_ready_domain(ssp);
    rhp->func = func;
    rhp->next = nullptr;
    unsigned long flags = local_irq_save();
    *ssp->cb_tail = rhp;
    ssp->cb_tail = &rhp->next;
    local_irq_restore(flags);
    srcu_gp_start_if_needed(ssp);
}

void synchronize_srcu(srcu_struct* ssp)
{
    if (READ_ONCE(rcu_scheduler_state) == RCU_SCHEDULER_INACTIVE)
        return;
    rcu_synchronize rs;
    init_completion(&rs.completion);
    call_srcu(ssp, &rs.head, wakeme_after_rcu);
    // rs lives on this stack, so it must not go away before the callback has run.
    wait_for_completion(&rs.completion);
}

unsigned long get_state_synchronize_srcu(srcu_struct* ssp) { return srcu_cookie(ssp); }

unsigned long start_poll_synchronize_srcu(srcu_struct* ssp)
{
    srcu_ready_domain(ssp);
    unsigned long cookie = get_state_synchronize_srcu(ssp);
    srcu_gp_start_if_needed(ssp);
    return cookie;
}

bool poll_state_synchronize_srcu(srcu_struct* ssp, unsigned long cookie)
{
    // A cookie is at most 3 ahead of idx, so only differences of -3 to -1 mean "not yet". For
    // cookie 4, idx 1 gives 0xFFFFFFFD and false; idx 4 gives 0 and true.
    u32 diff = READ_ONCE(ssp->idx) - u32(cookie);
    return diff < 0xFFFFFFFDu;
}

void cleanup_srcu_struct(srcu_struct* ssp)
{
    srcu_check_quiet(ssp);
    // A static domain that was never used has no work function, hence nothing to flush.
    if (ssp->work.func)
        flush_work(&ssp->work);
    srcu_check_quiet(ssp);
}

void srcu_init()
{
    srcu_ready = true;
    while (!list_empty(&srcu_boot_list)) {
        srcu_struct* ssp = list_first_entry(&srcu_boot_list, srcu_struct, work.entry);
        list_del_init(&ssp->work.entry);
        queue_work(system_percpu_wq, &ssp->work);
    }
}

EXPORT_SYMBOL(call_srcu);
EXPORT_SYMBOL(cleanup_srcu_struct);
EXPORT_SYMBOL(get_state_synchronize_srcu);
EXPORT_SYMBOL(init_srcu_struct);
EXPORT_SYMBOL(poll_state_synchronize_srcu);
EXPORT_SYMBOL(__srcu_read_unlock);
EXPORT_SYMBOL(start_poll_synchronize_srcu);
EXPORT_SYMBOL(synchronize_srcu);

}  // namespace orvek
