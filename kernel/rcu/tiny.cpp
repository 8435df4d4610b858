// RCU for one CPU without kernel preemption. Each quiescent state makes
// every waiting callback done; the RCU soft interrupt runs the done ones.
#include <orvek/bottom_half.h>
#include <orvek/export.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/vmalloc.h>

#include "tiny.h"

namespace orvek {

namespace {

constexpr unsigned long RCU_GP_SEQ_START = 0xFFFFFED4;  // -300

}  // namespace

constinit rcu_control rcu_ctrlblk = {
    .done_tail = &rcu_ctrlblk.callbacks,
    .tail = &rcu_ctrlblk.callbacks,
    .gp_seq = RCU_GP_SEQ_START,
};

namespace {

void rcu_early_boot_tests() {}

// The idle task asks for a switch, which is the quiescent state it needs.
void resched_if_idle()
{
    if (current->flags & PF_IDLE)
        resched_cpu(0);
}

}  // namespace

constinit int rcu_scheduler_state = RCU_SCHEDULER_INACTIVE;

void call_rcu(rcu_callback* head, rcu_callback_t func)
{
    head->func = func;
    head->next = nullptr;
    unsigned long flags = local_irq_save();
    *rcu_ctrlblk.tail = head;
    rcu_ctrlblk.tail = &head->next;
    local_irq_restore(flags);
    resched_if_idle();
}

void call_rcu_hurry(rcu_callback* head, rcu_callback_t func) { call_rcu(head, func); }

void synchronize_rcu() { WRITE_ONCE(rcu_ctrlblk.gp_seq, rcu_ctrlblk.gp_seq + 2); }

void wakeme_after_rcu(rcu_callback* head) { complete(&container_of(head, rcu_synchronize, head)->completion); }

void __wait_rcu_gp(bool skip_rcu, int n, call_rcu_func_t* crcu_array, rcu_synchronize* rs_array)
{
    // Whether the i-th function is skipped: plain RCU when asked, or one that
    // appeared earlier in the array.
    auto skipped = [&](int i) {
        if (skip_rcu && crcu_array[i] == call_rcu)
            return true;
        for (int j = 0; j < i; ++j) {
            if (crcu_array[j] == crcu_array[i])
                return true;
        }
        return false;
    };
    for (int i = 0; i < n; ++i) {
        if (skipped(i))
            continue;
        init_completion(&rs_array[i].completion);
        crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
    }
    for (int i = 0; i < n; ++i) {
        if (!skipped(i))
            wait_for_completion(&rs_array[i].completion);
    }
}

void rcu_barrier()
{
    call_rcu_func_t crcu[] = {call_rcu_hurry};
    rcu_synchronize rs[1];
    __wait_rcu_gp(false, 1, crcu, rs);
}

unsigned long get_state_synchronize_rcu() { return READ_ONCE(rcu_ctrlblk.gp_seq); }

unsigned long start_poll_synchronize_rcu()
{
    unsigned long cookie = get_state_synchronize_rcu();
    resched_if_idle();
    return cookie;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
    return oldstate == RCU_GET_STATE_COMPLETED || READ_ONCE(rcu_ctrlblk.gp_seq) != oldstate;
}

unsigned long get_completed_synchronize_rcu() { return RCU_GET_STATE_COMPLETED; }

void get_completed_synchronize_rcu_full(rcu_gp_oldstate* rgosp) { rgosp->rgos_norm = RCU_GET_STATE_COMPLETED; }

// Out of line, so that the usual quiescent state, one per task switch,
// needs no stack frame.
[[gnu::noinline]] void rcu_qs_callbacks_done()
{
    rcu_ctrlblk.done_tail = rcu_ctrlblk.tail;
    raise_softirq_irqoff(RCU_SOFTIRQ);
    WRITE_ONCE(rcu_ctrlblk.gp_seq, rcu_ctrlblk.gp_seq + 2);
}

void rcu_qs_irqs_off() { rcu_qs_irqs_off_inline(); }

void rcu_qs()
{
    unsigned long flags = local_irq_save();
    rcu_qs_irqs_off();
    local_irq_restore(flags);
}

void rcu_sched_clock_irq(int user)
{
    if (user) {
        rcu_qs();
    } else if (rcu_ctrlblk.done_tail != rcu_ctrlblk.tail) {
        set_ti_flag_bits(current, TIF_NEED_RESCHED);
    }
}

void rcu_process_callbacks(softirq*)
{
    rcu_callback* list;
    {
        irq_save_guard irq;
        if (rcu_ctrlblk.done_tail == &rcu_ctrlblk.callbacks)
            return;
        list = rcu_ctrlblk.callbacks;
        rcu_ctrlblk.callbacks = *rcu_ctrlblk.done_tail;
        *rcu_ctrlblk.done_tail = nullptr;
        if (rcu_ctrlblk.tail == rcu_ctrlblk.done_tail)
            rcu_ctrlblk.tail = &rcu_ctrlblk.callbacks;
        rcu_ctrlblk.done_tail = &rcu_ctrlblk.callbacks;
    }

    while (list) {
        rcu_callback* next = list->next;
        local_bh_disable();
        unsigned long offset = reinterpret_cast<unsigned long>(list->func);
        if (offset < RCU_KVFREE_OFFSET_LIMIT) {
            kvfree(reinterpret_cast<char*>(list) - offset);
        } else {
            rcu_callback_t func = list->func;
            list->func = nullptr;
            func(list);
        }
        local_bh_enable();
        list = next;
    }
}

bool rcu_qs_run_callbacks()
{
    // Every read-side section holds the preemption count; a task with none
    // and interrupts on is outside all of them, as the only CPU is.
    if (preempt_count() || irqs_disabled())
        return false;
    rcu_qs();
    rcu_process_callbacks(nullptr);
    return true;
}

void rcu_init()
{
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
    rcu_early_boot_tests();
}

void rcu_scheduler_starting() { WRITE_ONCE(rcu_scheduler_state, RCU_SCHEDULER_RUNNING); }

EXPORT_SYMBOL(call_rcu);
EXPORT_SYMBOL(call_rcu_hurry);
EXPORT_SYMBOL(get_completed_synchronize_rcu);
EXPORT_SYMBOL(get_completed_synchronize_rcu_full);
EXPORT_SYMBOL(get_state_synchronize_rcu);
EXPORT_SYMBOL(poll_state_synchronize_rcu);
EXPORT_SYMBOL(rcu_barrier);
EXPORT_SYMBOL(start_poll_synchronize_rcu);
EXPORT_SYMBOL(synchronize_rcu);
EXPORT_SYMBOL(__wait_rcu_gp);
EXPORT_SYMBOL(wakeme_after_rcu);

}  // namespace orvek
