// Reader/writer semaphores. Every change of `count` is atomic; the waiter
// list changes only with interrupts disabled (the list lock). On one CPU
// there is no spinning: every contended path queues.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Grants shared or exclusive access through one atomic count that holds the reader units from bit
// 8 up and the writer, waiters and hand-off flags below them. The blocking down calls first try an
// atomic step on that count; when it fails they queue a record from their own stack and sleep. The
// release paths change the count and, when the flags call for it, go to rwsem_mark_wake. Readers
// are granted the lock by the waker, while a woken writer must still win the count in
// rwsem_try_write_lock. Tasks are gathered under the list lock and woken after it is dropped.
enum class waiter_type { write = 0, read = 1 };

// Lives on the stack of the sleeping slow path, so it must be off the list before that function
// returns.
struct rwsem_waiter {
    list_head link;
    task_struct* task;  // a reader's is cleared by the waker once granted
    waiter_type type;
    // A task queued at tick 100 gets timeout 101, and time_after first holds at tick 102.
    unsigned long timeout;
    bool handoff_set;
};

// With readers, a writer at the front is left asleep, since it could not take the lock anyway.
// With read_owned the caller already holds the lock as a reader, so rwsem_mark_wake need not claim
// a unit first.
enum class wake_type { any = 0, readers = 1, read_owned = 2 };

// Bounds one pass made under the list lock; readers beyond it stay queued.
constexpr int MAX_READERS_WAKEUP = 0x100;
// The bits that up_read ignores when it looks for "waiters and nothing else".
constexpr int RWSEM_UNUSED_BITS = 0xF8;

bool wake_q_empty(const wake_q_head* q) { return q->first == WAKE_Q_TAIL; }

void rwsem_list_ready(rwsem* sem)
{
    // A zero-filled rwsem has a null next pointer, so both slow paths make the list usable before
    // they touch it.
    if (!sem->waiters.next)
        INIT_LIST_HEAD(&sem->waiters);
}

rwsem_waiter* rwsem_first_waiter(rwsem* sem) { return list_first_entry(&sem->waiters, rwsem_waiter, link); }

void rwsem_set_owner(rwsem* sem)
{
    WRITE_ONCE(sem->owner, reinterpret_cast<unsigned long>(static_cast<task_struct*>(current)));
}

void __rwsem_set_reader_owned(rwsem* sem, task_struct* owner)
{
    // The low bits of the task pointer carry flags. The task named is just the latest reader to be
    // recorded, and up_read leaves the field alone, so the reader bit can outlast the readers.
    unsigned long val =
        reinterpret_cast<unsigned long>(owner) | RWSEM_OWNER_READER | (READ_ONCE(sem->owner) & RWSEM_OWNER_NOSPIN);
    WRITE_ONCE(sem->owner, val);
}

void rwsem_set_reader_owned(rwsem* sem) { __rwsem_set_reader_owned(sem, current); }

bool is_rwsem_reader_owned(rwsem* sem) { return READ_ONCE(sem->owner) & RWSEM_OWNER_READER; }

int count_fetch_add(rwsem* sem, int delta) { return atomic_add_return(delta, &sem->count) - delta; }

// The unit is added before the test and stays in the count on failure. rwsem_down_read_slowpath
// must follow, and either keeps that unit as the lock or gives it back.
bool rwsem_read_trylock(rwsem* sem, int* cntp)
{
    *cntp = atomic_add_return(RWSEM_READER_UNIT, &sem->count);
    if (WARN_ONCE(*cntp < 0, "rwsem: reader count overflow\n")) {
        unsigned long owner = READ_ONCE(sem->owner);
        if ((owner & RWSEM_OWNER_READER) && !(owner & RWSEM_OWNER_NOSPIN))
            fetch_or(&sem->owner, RWSEM_OWNER_NOSPIN);
    }
    if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
        rwsem_set_reader_owned(sem);
        return true;
    }
    return false;
}

// Called with the list lock held and a non-empty list.
void rwsem_mark_wake(rwsem* sem, wake_type type, wake_q_head* wake_q)
{
    rwsem_waiter* waiter = rwsem_first_waiter(sem);
    if (waiter->type == waiter_type::write) {
        // The writer still takes the lock itself when it runs.
        if (type == wake_type::any)
            wake_q_add(wake_q, waiter->task);
        return;
    }
    // A negative count means the reader units have reached the sign bit, so no more readers are
    // let in.
    if (atomic_read(&sem->count) < 0)
        return;

    int adjustment = 0;
    if (type != wake_type::read_owned) {
        // One unit claimed ahead keeps writers out while the readers are collected. For read_owned
        // the caller's own unit already does that.
        adjustment = RWSEM_READER_UNIT;
        int oldcount = count_fetch_add(sem, adjustment);
        if (oldcount & RWSEM_WRITER) {
            // A writer took the lock meanwhile: give the unit back, and ask
            // for a hand-off if the first waiter has waited long enough.
            if (time_after(jiffies, waiter->timeout)) {
                // With adjustment at one unit less RWSEM_HANDOFF, the negated add below takes the
                // unit back and sets the hand-off bit in one step.
                waiter->handoff_set = true;
                if (!(oldcount & RWSEM_HANDOFF))
                    adjustment -= RWSEM_HANDOFF;
            }
            atomic_add(-adjustment, &sem->count);
            return;
        }
        __rwsem_set_reader_owned(sem, waiter->task);
    }

    LIST_HEAD(wlist);
    int woken = 0;
    // Readers are picked from the whole list, past writers standing between them, and the writers
    // keep their places. The next link is read first because the move relinks the entry.
    for (list_head* l = sem->waiters.next; l != &sem->waiters;) {
        list_head* next = l->next;
        rwsem_waiter* w = container_of(l, rwsem_waiter, link);
        if (w->type == waiter_type::read) {
            list_move_tail(&w->link, &wlist);
            if (++woken >= MAX_READERS_WAKEUP)
                break;
        }
        l = next;
    }

    // Three readers picked after the early claim need 3 - 1 = 2 more units; under read_owned they
    // need all 3. The units are added before any reader is released below, so a reader that goes
    // straight to up_read finds its unit counted.
    adjustment = woken * RWSEM_READER_UNIT - adjustment;
    int count = atomic_read(&sem->count);
    if (list_empty(&sem->waiters)) {
        // Flags left behind by an empty list would keep rwsem_write_trylock failing, as it needs a
        // count of exactly zero.
        adjustment -= RWSEM_WAITERS;
        if (count & RWSEM_HANDOFF)
            adjustment -= RWSEM_HANDOFF;
    } else if (woken && (count & RWSEM_HANDOFF)) {
        // The first waiter was a reader and has been served, so the hand-off ends with it.
        adjustment -= RWSEM_HANDOFF;
    }
    if (adjustment)
        atomic_add(adjustment, &sem->count);

    while (!list_empty(&wlist)) {
        rwsem_waiter* w = list_first_entry(&wlist, rwsem_waiter, link);
        // Read before the release store, since the record may not be touched after it.
        task_struct* tsk = w->task;
        list_del(&w->link);
        // The grant: once task is clear the reader may return and its
        // waiter record goes away.
        smp_store_release(&w->task, nullptr);
        wake_q_add(wake_q, tsk);
    }
}

void rwsem_wake(rwsem* sem)
{
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    {
        spin_irqsave_guard guard(&sem->lock);
        // The last waiter may have given up between the caller's look at the count and this lock.
        if (!list_empty(&sem->waiters))
            rwsem_mark_wake(sem, wake_type::any, &wake_q);
    }
    wake_up_q(&wake_q);
}

// Removes a waiter that gives up (list lock held).
void rwsem_del_waiter(rwsem* sem, rwsem_waiter* waiter, wake_q_head* wake_q)
{
    // Noted before the unlink. A waiter leaving the front may have used up a wake-up, so the one
    // behind it is given its chance.
    bool first = rwsem_first_waiter(sem) == waiter;
    list_del(&waiter->link);
    if (list_empty(&sem->waiters))
        fetch_andnot(&sem->count.counter, RWSEM_WAITERS | RWSEM_HANDOFF);
    else if (first)
        rwsem_mark_wake(sem, wake_type::any, wake_q);
}

// Waiters stand readers-first when the count shows readers, else any.
wake_type wake_type_for(int count) { return (count & RWSEM_READER_MASK) ? wake_type::readers : wake_type::any; }

__sched int rwsem_down_read_slowpath(rwsem* sem, int count, long state)
{
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    rwsem_list_ready(sem);
    // The count already includes this reader's unit. On a reader-owned lock, 2 units mean another
    // reader is in, and the newcomer queues; 1 unit lets it steal. Otherwise a stream of readers
    // could keep a queued writer out.
    bool steal = !(is_rwsem_reader_owned(sem) && (count >> 8) > 1 && !(count & RWSEM_WRITER));
    if (steal && !(count & (RWSEM_WRITER | RWSEM_HANDOFF))) {
        rwsem_set_reader_owned(sem);
        // The only reader in also brings the queued readers along, if one stands at the front.
        if ((count >> 8) == 1 && (count & RWSEM_WAITERS)) {
            {
                spin_irq_guard guard(&sem->lock);
                if (!list_empty(&sem->waiters))
                    rwsem_mark_wake(sem, wake_type::read_owned, &wake_q);
            }
            wake_up_q(&wake_q);
        }
        return 0;
    }

    rwsem_waiter waiter = {
        .link = {}, .task = current, .type = waiter_type::read, .timeout = jiffies + 1, .handoff_set = false};
    // Gives back the unit from rwsem_read_trylock; the first to queue raises RWSEM_WAITERS in the
    // same add.
    int adjustment = -RWSEM_READER_UNIT;
    spin_lock_irq(&sem->lock);
    if (list_empty(&sem->waiters)) {
        if (!(atomic_read(&sem->count) & RWSEM_WRITER)) {
            // The writer left meanwhile: the unit already counted is ours.
            spin_unlock_irq(&sem->lock);
            rwsem_set_reader_owned(sem);
            return 0;
        }
        adjustment += RWSEM_WAITERS;
    }
    list_add_tail(&waiter.link, &sem->waiters);
    // The holder may have left before this record was queued, and then no release would come to
    // wake it, so the new count is checked here.
    count = atomic_add_return(adjustment, &sem->count);
    if (!(count & RWSEM_WRITER))
        rwsem_mark_wake(sem, count >= RWSEM_READER_UNIT ? wake_type::readers : wake_type::any, &wake_q);
    spin_unlock_irq(&sem->lock);
    wake_up_q(&wake_q);

    for (;;) {
        // The state is set before task is tested, so a wake-up arriving in between makes the task
        // runnable again and is not slept through.
        set_current_state(state);
        if (!smp_load_acquire(&waiter.task))
            break;
        if (signal_pending_state(state, current)) {
            spin_lock_irq(&sem->lock);
            // The waker clears task under this lock. If it is still set, the record is queued and
            // must be removed; if clear, it is already unlinked and the lock is held.
            if (waiter.task) {
                wake_q_init(&wake_q);
                rwsem_del_waiter(sem, &waiter, &wake_q);
                spin_unlock_irq(&sem->lock);
                wake_up_q(&wake_q);
                __set_current_state(TASK_RUNNING);
                return -EINTR;
            }
            spin_unlock_irq(&sem->lock);
            break;  // granted meanwhile: keep it
        }
        schedule_preempt_disabled();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

bool rt_task(const task_struct* p) { return p->prio < 100; }

// The write-lock attempt of a queued writer (list lock held).
bool rwsem_try_write_lock(rwsem* sem, rwsem_waiter* waiter)
{
    rwsem_waiter* first = rwsem_first_waiter(sem);
    int count = atomic_read(&sem->count);
    int newv;
    do {
        bool has_handoff = count & RWSEM_HANDOFF;
        // While the marked waiter stands at the front, other writers back off.
        if (has_handoff && first->handoff_set && first != waiter)
            return false;
        if (count & (RWSEM_WRITER | RWSEM_READER_MASK)) {
            // A held lock can only be asked for. An rt_task asks at once, others after their
            // timeout, and a flag already set needs no second request.
            if (has_handoff || (!rt_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
                return false;
            newv = count | RWSEM_HANDOFF;
        } else {
            newv = (count | RWSEM_WRITER) & ~RWSEM_HANDOFF;
            // The only queued waiter is about to leave the list, so the waiters flag goes in the
            // same exchange that takes the lock.
            if (list_is_singular(&sem->waiters))
                newv &= ~RWSEM_WAITERS;
        }
    } while (!try_cmpxchg(&sem->count.counter, &count, newv));
    // The mark goes to the front of the list, which need not be the caller.
    if (newv & RWSEM_HANDOFF) {
        // From now on the lock is not stolen: it waits for this writer.
        first->handoff_set = true;
        return false;
    }
    list_del(&waiter->link);
    rwsem_set_owner(sem);
    return true;
}

__sched int rwsem_down_write_slowpath(rwsem* sem, long state)
{
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    rwsem_list_ready(sem);
    rwsem_waiter waiter = {
        .link = {}, .task = current, .type = waiter_type::write, .timeout = jiffies + 1, .handoff_set = false};
    spin_lock_irq(&sem->lock);
    list_add_tail(&waiter.link, &sem->waiters);
    if (rwsem_first_waiter(sem) != &waiter) {
        int count = atomic_read(&sem->count);
        // Without a writer inside, readers at the front may be able to enter now, so they are not
        // left waiting for the next release.
        if (!(count & RWSEM_WRITER)) {
            rwsem_mark_wake(sem, wake_type_for(count), &wake_q);
            if (!wake_q_empty(&wake_q)) {
                spin_unlock_irq(&sem->lock);
                wake_up_q(&wake_q);
                wake_q_init(&wake_q);
                spin_lock_irq(&sem->lock);
            }
        }
    } else {
        fetch_or(&sem->count.counter, RWSEM_WAITERS);
    }
    set_current_state(state);
    for (;;) {
        // Tried with the sleeping state already set, so a wake-up that follows a failed try still
        // cancels the sleep.
        if (rwsem_try_write_lock(sem, &waiter))
            break;
        spin_unlock_irq(&sem->lock);
        if (signal_pending_state(state, current)) {
            __set_current_state(TASK_RUNNING);
            {
                spin_irq_guard guard(&sem->lock);
                rwsem_del_waiter(sem, &waiter, &wake_q);
            }
            wake_up_q(&wake_q);
            return -EINTR;
        }
        schedule_preempt_disabled();
        set_current_state(state);
        spin_lock_irq(&sem->lock);
    }
    __set_current_state(TASK_RUNNING);
    spin_unlock_irq(&sem->lock);
    return 0;
}

__sched int __down_read_common(rwsem* sem, long state)
{
    int count;
    if (rwsem_read_trylock(sem, &count))
        return 0;
    return rwsem_down_read_slowpath(sem, count, state);
}

bool rwsem_write_trylock(rwsem* sem)
{
    // Any bit in the count, even the waiters flag alone, makes this fail, so a new writer does not
    // pass the queue here.
    int zero = 0;
    if (try_cmpxchg(&sem->count.counter, &zero, RWSEM_WRITER)) {
        rwsem_set_owner(sem);
        return true;
    }
    return false;
}

__sched int __down_write_common(rwsem* sem, long state)
{
    if (rwsem_write_trylock(sem))
        return 0;
    return rwsem_down_write_slowpath(sem, state);
}

}  // namespace

void __init_rwsem(rwsem* sem, const char*, void*)
{
    atomic_set(&sem->count, 0);
    sem->owner = 0;
    spin_lock_init(&sem->lock);
    INIT_LIST_HEAD(&sem->waiters);
}

// The result is dropped because signals do not end an uninterruptible sleep, which leaves 0 as the
// one outcome.
__sched void down_read(rwsem* sem) { __down_read_common(sem, TASK_UNINTERRUPTIBLE); }
__sched int down_read_interruptible(rwsem* sem) { return __down_read_common(sem, TASK_INTERRUPTIBLE); }
__sched int down_read_killable(rwsem* sem) { return __down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rwsem* sem)
{
    int count = atomic_read(&sem->count);
    if (count & RWSEM_READ_FAILED_MASK)
        return 0;
    // The old value compared with the expected one: the exchange's success
    // is the loop's own compare, no flag is made of it.
    for (;;) {
        int seen = cmpxchg(&sem->count.counter, count, count + RWSEM_READER_UNIT);
        if (likely(seen == count)) {
            rwsem_set_reader_owned(sem);
            return 1;
        }
        // The value found becomes the next expected one, and its flags are tested again before
        // another try.
        count = seen;
        if (count & RWSEM_READ_FAILED_MASK)
            return 0;
    }
}

__sched void down_write(rwsem* sem) { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }
__sched int down_write_killable(rwsem* sem) { return __down_write_common(sem, TASK_KILLABLE); }
int down_write_trylock(rwsem* sem) { return rwsem_write_trylock(sem); }

void up_read(rwsem* sem)
{
    int count = atomic_sub_return(RWSEM_READER_UNIT, &sem->count);
    // True when waiters remain and no holder does. With two readers and a waiter, the first
    // up_read leaves one unit and wakes nobody; the second leaves just the flags and wakes.
    if ((count & ~(RWSEM_HANDOFF | RWSEM_UNUSED_BITS)) == RWSEM_WAITERS)
        rwsem_wake(sem);
}

void up_write(rwsem* sem)
{
    // Cleared while the lock is still held; after the add below, this store could wipe out the
    // next holder's mark.
    WRITE_ONCE(sem->owner, 0ul);
    int old = count_fetch_add(sem, -RWSEM_WRITER);
    if (old & RWSEM_WAITERS)
        rwsem_wake(sem);
}

void downgrade_write(rwsem* sem)
{
    // One add swaps the writer bit for a reader unit, so the lock is at no moment free for another
    // writer.
    int old = count_fetch_add(sem, RWSEM_READER_UNIT - RWSEM_WRITER);
    rwsem_set_reader_owned(sem);
    if (!(old & RWSEM_WAITERS))
        return;
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    {
        spin_irqsave_guard guard(&sem->lock);
        if (!list_empty(&sem->waiters))
            rwsem_mark_wake(sem, wake_type::read_owned, &wake_q);
    }
    wake_up_q(&wake_q);
}

EXPORT_SYMBOL(down_write);
EXPORT_SYMBOL(up_write);
EXPORT_SYMBOL(down_read);
EXPORT_SYMBOL(down_read_interruptible);
EXPORT_SYMBOL(down_read_killable);
EXPORT_SYMBOL(down_read_trylock);
EXPORT_SYMBOL(down_write_killable);
EXPORT_SYMBOL(down_write_trylock);
EXPORT_SYMBOL(downgrade_write);
EXPORT_SYMBOL(__init_rwsem);
EXPORT_SYMBOL(up_read);

}  // namespace orvek
