// Wait queues: queueing, the sleeping steps and the wake-up walk. The queue
// lock is the interrupt mask of the one CPU.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/kthread.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/wait.h>

#include "sched.h"

namespace orvek {

namespace {

// SIGKILL in the task's own pending set.
bool sigkill_pending(task_struct* p) { return __fatal_signal_pending(p); }

// After the last priority entry, or at the front when there is none.
void insert_after_priority(waitqueue_head* head, wait_entry* entry)
{
    list_head* pos = &head->entries;
    for (list_head* l = head->entries.next; l != &head->entries; l = l->next) {
        if (!(container_of(l, wait_entry, link)->flags & WAIT_PRIORITY))
            break;
        pos = l;
    }
    list_add(&entry->link, pos);
}

bool entry_queued(const wait_entry* entry) { return !list_empty(&entry->link); }

// Unlinks a woken entry and leaves its link empty, writing prev before next:
// finish_wait reads them in the other order without the lock. A link the
// list check refused to unlink is emptied all the same, so the fault is
// reported once and the entry can be queued again.
void unlink_woken(wait_entry* entry)
{
    (void)__list_del_entry(&entry->link);
    WRITE_ONCE(entry->link.prev, &entry->link);
    smp_store_release(&entry->link.next, &entry->link);
}

}  // namespace

bool signal_pending_state(long state, task_struct* p)
{
    if (!state_is_interruptible(state))
        return false;
    if (!(READ_ONCE(p->ti.flags) & (TIF_NOTIFY_SIGNAL | TIF_SIGPENDING)))
        return false;
    return (state & TASK_INTERRUPTIBLE) || sigkill_pending(p);
}

void __init_waitqueue_head(waitqueue_head* head, const char*, void*)
{
    spin_lock_init(&head->lock);
    INIT_LIST_HEAD(&head->entries);
}

void init_wait_entry(wait_entry* entry, int flags)
{
    entry->flags = unsigned(flags);
    entry->task = current;
    entry->wake_fn = autoremove_wake_function;
    INIT_LIST_HEAD(&entry->link);
}

void add_wait_queue(waitqueue_head* head, wait_entry* entry)
{
    entry->flags &= ~WAIT_EXCLUSIVE;
    spin_irqsave_guard guard(&head->lock);
    insert_after_priority(head, entry);
}

void add_wait_queue_exclusive(waitqueue_head* head, wait_entry* entry)
{
    entry->flags |= WAIT_EXCLUSIVE;
    spin_irqsave_guard guard(&head->lock);
    list_add_tail(&entry->link, &head->entries);
}

void add_wait_queue_priority(waitqueue_head* head, wait_entry* entry)
{
    entry->flags |= WAIT_EXCLUSIVE | WAIT_PRIORITY;
    spin_irqsave_guard guard(&head->lock);
    insert_after_priority(head, entry);
}

void remove_wait_queue(waitqueue_head* head, wait_entry* entry)
{
    spin_irqsave_guard guard(&head->lock);
    list_del(&entry->link);
}

void prepare_to_wait(waitqueue_head* head, wait_entry* entry, int state)
{
    entry->flags &= ~WAIT_EXCLUSIVE;
    spin_irqsave_guard guard(&head->lock);
    if (!entry_queued(entry))
        insert_after_priority(head, entry);
    set_current_state(state);
}

bool prepare_to_wait_exclusive(waitqueue_head* head, wait_entry* entry, int state)
{
    bool was_empty = false;
    entry->flags |= WAIT_EXCLUSIVE;
    spin_irqsave_guard guard(&head->lock);
    if (!entry_queued(entry)) {
        was_empty = list_empty(&head->entries);
        list_add_tail(&entry->link, &head->entries);
    }
    set_current_state(state);
    return was_empty;
}

long prepare_to_wait_event(waitqueue_head* head, wait_entry* entry, int state)
{
    long ret = 0;
    unsigned long flags = spin_lock_irqsave(&head->lock);
    if (signal_pending_state(state, current)) {
        list_del_init(&entry->link);
        ret = -ERESTARTSYS;
    } else {
        if (!entry_queued(entry)) {
            if (entry->flags & WAIT_EXCLUSIVE)
                list_add_tail(&entry->link, &head->entries);
            else
                insert_after_priority(head, entry);
        }
        set_current_state(state);
    }
    spin_unlock_irqrestore(&head->lock, flags);
    return ret;
}

void finish_wait(waitqueue_head* head, wait_entry* entry)
{
    __set_current_state(TASK_RUNNING);
    // A waker that removed the entry wrote prev before next; reading next
    // first sees an empty link only when both are done.
    list_head* next = smp_load_acquire(&entry->link.next);
    list_head* prev = READ_ONCE(entry->link.prev);
    if (next == &entry->link && prev == &entry->link)
        return;
    spin_irqsave_guard guard(&head->lock);
    list_del_init(&entry->link);
}

namespace {

// One pass of an interruptible wait under the caller's queue lock; the _irq
// form enables interrupts around the sleep. The lock holds no state, but it
// is released around the sleep all the same so that the preemption count it
// raised does not make the sleep look atomic.
__sched int do_wait_intr_common(waitqueue_head* head, wait_entry* entry, bool irq)
{
    if (!entry_queued(entry))
        list_add_tail(&entry->link, &head->entries);
    set_current_state(TASK_INTERRUPTIBLE);
    if (READ_ONCE(current->ti.flags) & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL))
        return -ERESTARTSYS;
    if (irq)
        spin_unlock_irq(&head->lock);
    else
        spin_unlock(&head->lock);
    schedule();
    if (irq)
        spin_lock_irq(&head->lock);
    else
        spin_lock(&head->lock);
    return 0;
}

}  // namespace

__sched int do_wait_intr(waitqueue_head* head, wait_entry* entry) { return do_wait_intr_common(head, entry, false); }
__sched int do_wait_intr_irq(waitqueue_head* head, wait_entry* entry) { return do_wait_intr_common(head, entry, true); }

__sched long wait_woken(wait_entry* entry, unsigned mode, long timeout)
{
    set_current_state(long(mode));
    if (!(READ_ONCE(entry->flags) & WAIT_WOKEN) && !kthread_should_stop_or_park())
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    fetch_andnot(&entry->flags, WAIT_WOKEN);
    return timeout;
}

// ---- Wake functions -------------------------------------------------------------

int autoremove_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key)
{
    int ret = default_wake_function(entry, mode, wake_flags, key);
    if (ret)
        unlink_woken(entry);
    return ret;
}

int synchronous_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key)
{
    // The waker owns the queue only until the entry is off it: a waiter
    // whose queue lives on the waker's stack must find itself removed.
    int ret = default_wake_function(entry, mode, wake_flags, key);
    list_del_init(&entry->link);
    return ret;
}

int woken_wake_function(wait_entry* entry, unsigned mode, int wake_flags, void* key)
{
    fetch_or(&entry->flags, WAIT_WOKEN);
    return default_wake_function(entry, mode, wake_flags, key);
}

// ---- Wake-ups ---------------------------------------------------------------------

namespace {

// A paused walk's place taken off the queue: the entry after the bookmark,
// where the walk goes on. Out of line, with the pause below, as only a walk
// past WAKE_WALK_BREAK waiters comes here, and the list stores they make
// would otherwise keep registers busy in every wake-up.
[[gnu::noinline, gnu::cold]] list_head* wake_walk_resume(wait_entry* bookmark)
{
    list_head* pos = bookmark->link.next;
    list_del(&bookmark->link);
    bookmark->flags = 0;
    return pos;
}

// The walk paused before next: the bookmark goes in its place.
[[gnu::noinline, gnu::cold]] void wake_walk_pause(wait_entry* bookmark, list_head* next)
{
    bookmark->flags = WAIT_BOOKMARK;
    list_add_tail(&bookmark->link, next);
}

// The walk of __wake_up_common, inlined into the forms that take the queue
// lock themselves so that a wake-up is one frame, not two.
[[gnu::always_inline]] inline int wake_walk(waitqueue_head* head, unsigned mode, int nr_exclusive, int wake_flags,
                                            void* key, wait_entry* bookmark)
{
    list_head* pos;
    if (bookmark && (bookmark->flags & WAIT_BOOKMARK))
        pos = wake_walk_resume(bookmark);
    else
        pos = head->entries.next;
    if (pos == &head->entries)
        return nr_exclusive;

    int cnt = 0;
    while (pos != &head->entries) {
        list_head* next = pos->next;
        wait_entry* curr = container_of(pos, wait_entry, link);
        unsigned flags = curr->flags;
        if (flags & WAIT_BOOKMARK) {
            pos = next;
            continue;
        }
        int ret = curr->wake_fn(curr, mode, wake_flags, key);
        if (ret < 0)
            break;
        if (ret && (flags & WAIT_EXCLUSIVE) && !--nr_exclusive)
            break;
        if (bookmark && ++cnt > WAKE_WALK_BREAK && next != &head->entries) {
            wake_walk_pause(bookmark, next);
            break;
        }
        pos = next;
    }
    return nr_exclusive;
}

int __wake_up_common_lock(waitqueue_head* head, unsigned mode, int nr_exclusive, int wake_flags, void* key)
{
    wait_entry bookmark = {.flags = 0, .task = nullptr, .wake_fn = nullptr, .link = {}};
    INIT_LIST_HEAD(&bookmark.link);
    int remaining = nr_exclusive;
    do {
        unsigned long flags = spin_lock_irqsave(&head->lock);
        remaining = wake_walk(head, mode, remaining, wake_flags, key, &bookmark);
        spin_unlock_irqrestore(&head->lock, flags);
    } while (bookmark.flags & WAIT_BOOKMARK);
    return nr_exclusive - remaining;
}

}  // namespace

int __wake_up_common(waitqueue_head* head, unsigned mode, int nr_exclusive, int wake_flags, void* key,
                     wait_entry* bookmark)
{
    return wake_walk(head, mode, nr_exclusive, wake_flags, key, bookmark);
}

int __wake_up(waitqueue_head* head, unsigned mode, int nr_exclusive, void* key)
{
    return __wake_up_common_lock(head, mode, nr_exclusive, 0, key);
}

void __wake_up_sync_key(waitqueue_head* head, unsigned mode, void* key)
{
    if (!head)
        return;
    __wake_up_common_lock(head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(waitqueue_head* head, unsigned mode) { __wake_up_sync_key(head, mode, nullptr); }

void __wake_up_locked(waitqueue_head* head, unsigned mode, int nr)
{
    __wake_up_common(head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(waitqueue_head* head, unsigned mode, void* key)
{
    __wake_up_common(head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_sync_key(waitqueue_head* head, unsigned mode, void* key)
{
    __wake_up_common(head, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_locked_key_bookmark(waitqueue_head* head, unsigned mode, void* key, wait_entry* bookmark)
{
    __wake_up_common(head, mode, 1, 0, key, bookmark);
}

void __wake_up_pollfree(waitqueue_head* head)
{
    __wake_up(head, TASK_NORMAL, 0, reinterpret_cast<void*>(POLLFREE_KEY));
    WARN_ON_ONCE(waitqueue_active(head));
}

}  // namespace orvek
