// The futex clean-up of a task at exit and exec: its robust list, walked in
// user memory, marks each lock the task still holds with the owner-died bit
// and wakes a waiter; the PI futexes it owns are released to their waiters.
//
// The task's futex exit state keeps PI lockers from attaching to an owner
// that is being cleaned up: they see "exiting" and wait on the task's
// futex_exit_mutex, held for the whole clean-up.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/mutex.h>
#include <orvek/pid.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "futex.h"

namespace orvek {

namespace {

// Reads an entry pointer: the address with bit 0 cleared, and bit 0 (a PI
// futex) apart.
int fetch_robust_entry(unsigned long* entry, const u32 __user* head, bool* pi)
{
    u32 uentry;
    if (get_user(uentry, head))
        return -EFAULT;
    *entry = uentry & ~1u;
    *pi = uentry & 1;
    return 0;
}

u32 __user* word_at(unsigned long addr) { return reinterpret_cast<u32 __user*>(addr); }

// Marks one futex of the dying task curr: 0, or -1 to end the walk.
int handle_futex_death(u32 __user* uaddr, task_struct* curr, bool pi, bool pending_op)
{
    unsigned long addr = reinterpret_cast<unsigned long>(uaddr);
    if ((addr & 3) || addr > LAST_USER_WORD)
        return -1;
    u32 tid = u32(__task_pid_nr_ns(curr, PIDTYPE_PID, nullptr));
    for (;;) {
        u32 uval;
        if (get_user(uval, uaddr))
            return -1;
        u32 owner = uval & FUTEX_TID_MASK;
        if (owner != tid) {
            // A lock or unlock was in progress on a word the task does not
            // own: a waiter may have been woken for it and not taken it.
            if (pending_op && !pi && (!owner || !(uval & FUTEX_WAITERS)))
                futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
            return 0;
        }
        // The TID goes, the waiters bit stays, the owner-died bit comes.
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        u32 nval;
        int err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
        if (err) {
            if (err == -EFAULT && fault_in_user_writeable(uaddr))
                return -1;
            continue;
        }
        if (nval != uval)
            continue;
        // PI futexes are woken when their states are released.
        if (!pi && (uval & FUTEX_WAITERS))
            futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
        return 0;
    }
}

void exit_robust_list(task_struct* curr)
{
    auto* head = curr->robust_list;
    unsigned long head_addr = reinterpret_cast<unsigned long>(head);
    unsigned long entry, pending, next_entry = 0;
    bool pi, pip, next_pi = false;
    s32 futex_offset;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;
    unsigned limit = ROBUST_LIST_LIMIT;
    while (entry != head_addr) {
        int rc = fetch_robust_entry(&next_entry, reinterpret_cast<const u32 __user*>(entry), &next_pi);
        // The pending entry is handled once, below.
        if (entry != pending &&
            handle_futex_death(word_at(entry + static_cast<unsigned long>(futex_offset)), curr, pi, false))
            return;
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        // Also ends a circular list that never comes back to the head.
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        handle_futex_death(word_at(pending + static_cast<unsigned long>(futex_offset)), curr, pip, true);
}

// Releases every PI state the task owns to its top waiter, which installs
// itself as owner through the owner fix-up.
void exit_pi_state_list(task_struct* curr)
{
    list_head* head = &curr->pi_state_list;
    local_irq_disable();
    while (!list_empty(head)) {
        futex_pi_state* pi_state = list_entry(head->next, futex_pi_state, list);
        if (!refcount_inc_not_zero(&pi_state->refcount)) {
            // Its last reference is being dropped: let that finish.
            local_irq_enable();
            cond_resched();
            local_irq_disable();
            continue;
        }
        if (head->next != &pi_state->list) {
            local_irq_enable();
            put_pi_state(pi_state);
            local_irq_disable();
            continue;
        }
        WARN_ON(pi_state->owner != curr);
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
        pi_state->owner = nullptr;
        local_irq_enable();
        rt_mutex_futex_unlock(&pi_state->pi_mutex);
        put_pi_state(pi_state);
        local_irq_disable();
    }
    local_irq_enable();
}

void futex_cleanup_begin(task_struct* tsk)
{
    mutex_lock(&tsk->futex_exit_mutex);
    irq_save_guard guard;
    tsk->futex_state = FUTEX_STATE_EXITING;
}

void futex_cleanup(task_struct* tsk)
{
    if (tsk->robust_list) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    if (!list_empty(&tsk->pi_state_list))
        exit_pi_state_list(tsk);
}

void futex_cleanup_end(task_struct* tsk, unsigned int state)
{
    tsk->futex_state = state;
    mutex_unlock(&tsk->futex_exit_mutex);
}

}  // namespace

void futex_exit_release(task_struct* tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

void futex_exec_release(task_struct* tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_recursive(task_struct* tsk)
{
    // The dead attempt holds the mutex.
    if (tsk->futex_state == FUTEX_STATE_EXITING)
        mutex_unlock(&tsk->futex_exit_mutex);
    tsk->futex_state = FUTEX_STATE_DEAD;
}

}  // namespace orvek
