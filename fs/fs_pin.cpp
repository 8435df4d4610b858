// Killing the pins of a mount or a superblock. The pin's done field is
// guarded by its wait queue's lock, which on this single processor means
// interrupts off.
#include <orvek/fs_pin.h>
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>

#include "mount.h"

namespace orvek {

void pin_kill(fs_pin* p)
{
    if (!p) {
        rcu_read_unlock();
        return;
    }
    wait_entry wait;
    init_wait_entry(&wait, 0);
    unsigned long flags = local_irq_save();
    if (likely(!p->done)) {
        p->done = -1;
        local_irq_restore(flags);
        rcu_read_unlock();
        p->kill(p);
        return;
    }
    if (p->done > 0) {
        local_irq_restore(flags);
        rcu_read_unlock();
        return;
    }
    // Another task is killing it: wait for the owner's wake-up, which takes
    // the entry off the queue, or for done to turn positive.
    add_wait_queue(&p->wait, &wait);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        local_irq_restore(flags);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        if (likely(list_empty(&wait.link)))
            break;
        // The pin cannot have been freed while the entry is queued on it.
        flags = local_irq_save();
        if (p->done > 0) {
            // Woken otherwise: the entry lives on this stack and must not
            // stay on the queue.
            remove_wait_queue(&p->wait, &wait);
            local_irq_restore(flags);
            break;
        }
    }
    rcu_read_unlock();
}

void mnt_pin_kill(mount* m)
{
    for (;;) {
        rcu_read_lock();
        hlist_node* p = READ_ONCE(m->mnt_pins.first);
        if (!p) {
            rcu_read_unlock();
            break;
        }
        pin_kill(hlist_entry(p, fs_pin, m_list));
    }
}

void group_pin_kill(hlist_head* head)
{
    for (;;) {
        rcu_read_lock();
        hlist_node* q = READ_ONCE(head->first);
        if (!q) {
            rcu_read_unlock();
            break;
        }
        pin_kill(hlist_entry(q, fs_pin, s_list));
    }
}

}  // namespace orvek
