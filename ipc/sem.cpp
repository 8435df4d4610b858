// System V semaphores: sets of counters changed atomically by arrays of
// operations, sleepers woken when their whole array can apply, and undo
// records applied when a process exits.
//
// Locking: a set changes only in code that does not sleep between the test
// and the change of an operation (one CPU, no kernel preemption). The
// lock-mode counter decides, as a whole-set lock would, when the array-wide
// alter list is dissolved back into the per-semaphore lists. Wake-ups are
// collected in a wake queue and done after the set is released; a sleeper
// reads its status without a lock, and again before it unlinks itself.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/ipc.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "sem.h"

namespace orvek {

namespace {

// Runs the semget, semctl and timed semop calls. An operation array is copied in by
// __do_semtimedop, checked by do_semtimedop and tried by perform_atomic_semop; if it must wait,
// semop_sleep queues a record from the caller's stack. Each later change of a value goes through
// do_smart_update, which retries queued arrays on the sleepers' behalf, so a woken task finds its
// operations already applied or refused. complex_count must match the number of multi-operation
// records queued, since it decides which lists hold the sleepers. Undo entries sit both on their
// set's list and on a process-side list, which exit_sem applies.
constexpr int GETPID = 11;
constexpr int GETVAL = 12;
constexpr int GETALL = 13;
constexpr int GETNCNT = 14;
constexpr int GETZCNT = 15;
constexpr int SETVAL = 16;
constexpr int SETALL = 17;
constexpr int SEM_STAT = 18;
constexpr int SEM_INFO = 19;
constexpr int SEM_STAT_ANY = 20;

// Up to 64 operations or 256 values fit a buffer on the kernel stack; larger requests allocate
// one.
constexpr int SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;
// A multi-operation array sets the counter to 10 and its own release takes it to 9. With no such
// array asleep, the next nine single operations still use whole-set mode and the tenth works on
// its one semaphore again.
constexpr unsigned USE_GLOBAL_LOCK_HYSTERESIS = 10;

// These four return references, so sem_init_ns can assign through them as well as read the limits.
int& sc_semmsl(ipc_namespace* ns) { return ns->sem_ctls[0]; }
int& sc_semmns(ipc_namespace* ns) { return ns->sem_ctls[1]; }
int& sc_semopm(ipc_namespace* ns) { return ns->sem_ctls[2]; }
int& sc_semmni(ipc_namespace* ns) { return ns->sem_ctls[3]; }

ipc_registry* sem_ids(ipc_namespace* ns) { return &ns->ids[IPC_SEM_IDS]; }
sem_set* to_sma(ipc_object* p) { return container_of(p, sem_set, sem_perm); }

// Callers hold the RCU read lock, which keeps the set's memory valid. They still test deleted
// themselves before they use the set, as a removed set stays in memory until its readers are done.
sem_set* sem_obtain_object_check(ipc_namespace* ns, int id)
{
    ipc_object* p = ipc_obtain_object_check(sem_ids(ns), id);
    return IS_ERR(p) ? ERR_CAST<sem_set>(p) : to_sma(p);
}

// Runs after a grace period once the last reference is dropped. The slots share the set's
// allocation, so one kvfree releases both.
void sem_rcu_free(rcu_callback* head) { kvfree(to_sma(container_of(head, ipc_object, rcu))); }

void undo_rcu_free(rcu_callback* head) { kvfree(container_of(head, sem_undo_entry, rcu)); }

// ---- lock mode -------------------------------------------------------------

// Moves every per-semaphore altering sleeper to the array-wide list, the
// highest-numbered semaphore's first, before a multi-operation array
// sleeps.
void merge_queues(sem_set* sma)
{
    // Each splice goes to the front of the array-wide list, which is why the last semaphore's
    // sleepers end up first. Sleepers of the same semaphore keep their order.
    for (int i = 0; i < sma->sem_nsems; i++)
        list_splice_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

// Once no multi-operation array sleeps, each array-wide altering sleeper
// returns to the list of the semaphore of its first operation.
void unmerge_queues(sem_set* sma)
{
    if (sma->complex_count)
        return;
    list_head* h = &sma->pending_alter;
    // The records are not deleted from the old list one by one: list_add_tail overwrites their
    // links, so the next one is saved first and the old head is reset after the loop. Without that
    // reset the head would still point at records now on other lists.
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        sem_pending_op* q = container_of(pos, sem_pending_op, list);
        list_add_tail(&q->list, &sma->sems[q->sops[0].sem_num].pending_alter);
    }
    INIT_LIST_HEAD(&sma->pending_alter);
}

// A single operation works on its semaphore alone unless the set is in
// whole-set mode; the result is the semaphore's number, or -1 for the
// whole set.
int sem_lock(sem_set* sma, const sembuf* sops, int nsops)
{
    // Callers that change values outside semop pass a null sops with nsops -1. They return here,
    // before sops is read, and take the whole set.
    if (nsops != 1) {
        sma->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
        return -1;
    }
    if (!sma->use_global_lock)
        return sops->sem_num;
    return -1;
}

void sem_unlock(sem_set* sma, int locknum)
{
    if (locknum != -1)
        return;
    // This comes before the counter drops, so the alter list is back in per-semaphore form by the
    // time a single operation can work on its semaphore alone. With a multi-operation array still
    // asleep, neither the lists nor the counter change.
    unmerge_queues(sma);
    if (sma->complex_count)
        return;
    if (sma->use_global_lock)
        sma->use_global_lock--;
}

// ---- trying operations -----------------------------------------------------

int perform_atomic_semop_slow(sem_set* sma, sem_pending_op* q)
{
    // Applies the operations one after another, so that a later one sees the effect of an earlier
    // one on the same semaphore. With semaphore 0 at 0, the array +1, -1 passes here: the second
    // operation finds 1. The two-pass version would test it against the old 0 and put the caller
    // to sleep.
    sembuf* sops = q->sops;
    int nsops = q->nsops;
    sem_undo_entry* un = q->undo;
    sembuf* sop;
    int result;
    for (sop = sops; sop < sops + nsops; sop++) {
        sem_slot* curr = &sma->sems[sop->sem_num];
        int sem_op = sop->sem_op;
        result = curr->semval;
        if (!sem_op && result)
            goto would_block;
        result += sem_op;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            // The adjustment is the opposite of the operation: taking 3 leaves +3 to be given back
            // at exit. The range is tested before the cast to short, and before anything of this
            // operation is stored, so the rollback need not treat it specially.
            int undo = un->semadj[sop->sem_num] - sem_op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM)
                goto out_of_range;
            un->semadj[sop->sem_num] = short(undo);
        }
        curr->semval = result;
    }
    // sop stands one past the last operation here. The pids are set in a separate pass, once
    // nothing can fail, because the rollback below restores values and adjustments but no pids.
    for (sop--; sop >= sops; sop--)
        ipc_update_pid(&sma->sems[sop->sem_num].sempid, q->pid);
    return 0;

out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    // Records the operation that stopped the array; check_qop reads it to decide which semaphore
    // this sleeper counts for.
    q->blocking = sop;
    result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    // sop is the operation that failed and was never stored, so the rollback starts with the one
    // before it and goes backwards to the first.
    for (sop--; sop >= sops; sop--) {
        int sem_op = sop->sem_op;
        sma->sems[sop->sem_num].semval -= sem_op;
        if (sop->sem_flg & SEM_UNDO)
            un->semadj[sop->sem_num] = short(un->semadj[sop->sem_num] + sem_op);
    }
    return result;
}

// 0 when the whole array applied, 1 when it must sleep, or -EAGAIN /
// -ERANGE; nothing changes unless it applied.
int perform_atomic_semop(sem_set* sma, sem_pending_op* q)
{
    // The test pass below compares each operation with the value from before the array, which is
    // right only if no operation depends on an earlier change to the same semaphore.
    if (q->dupsop)
        return perform_atomic_semop_slow(sma, q);
    sembuf* sops = q->sops;
    int nsops = q->nsops;
    sem_undo_entry* un = q->undo;
    // The first pass only tests. Since it stores nothing but q->blocking, it can return at any
    // operation without a rollback.
    for (sembuf* sop = sops; sop < sops + nsops; sop++) {
        int sem_op = sop->sem_op;
        int result = sma->sems[sop->sem_num].semval;
        if (!sem_op && result) {
            q->blocking = sop;
            return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
        }
        result += sem_op;
        if (result < 0) {
            q->blocking = sop;
            return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
        }
        if (result > SEMVMX)
            return -ERANGE;
        if (sop->sem_flg & SEM_UNDO) {
            int undo = un->semadj[sop->sem_num] - sem_op;
            if (undo < -SEMAEM - 1 || undo > SEMAEM)
                return -ERANGE;
        }
    }
    // Everything was tested above and nothing sleeps in between, so this pass cannot fail.
    for (sembuf* sop = sops; sop < sops + nsops; sop++) {
        sem_slot* curr = &sma->sems[sop->sem_num];
        if (sop->sem_flg & SEM_UNDO)
            un->semadj[sop->sem_num] = short(un->semadj[sop->sem_num] - sop->sem_op);
        curr->semval += sop->sem_op;
        ipc_update_pid(&curr->sempid, q->pid);
    }
    return 0;
}

// ---- waking ----------------------------------------------------------------

void wake_up_sem_queue_prepare(sem_pending_op* q, int error, wake_q_head* wake_q)
{
    // The record lies on the sleeper's stack, and semop_sleep returns as soon as it reads a status
    // other than -EINTR. So the status is written last, and the caller must have unlinked the
    // record and finished reading it before this call.
    wake_q_add(wake_q, q->sleeper);
    WRITE_ONCE(q->status, error);
}

void unlink_queue(sem_set* sma, sem_pending_op* q)
{
    // Every removal from a sleeper list goes through here to keep complex_count right. If it
    // stayed too high, the set would never leave whole-set mode.
    list_del(&q->list);
    if (q->nsops > 1)
        sma->complex_count--;
}

// Tells whether an applied array can have made an earlier sleeper in the list runnable. A lone
// altering sleeper is a decrement, since increments never wait, and lowering the value cannot help
// the decrements before it. Arrays can also wait for zero or raise other semaphores, so with them
// the scan starts over.
bool check_restart(sem_set* sma, sem_pending_op* q) { return !list_empty(&sma->pending_alter) || q->nsops > 1; }

// Runs a list of waits for zero: semnum -1 is the array-wide list.
bool wake_const_ops(sem_set* sma, int semnum, wake_q_head* wake_q)
{
    list_head* h = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
    bool completed = false;
    // One pass is enough: these arrays change no value, so completing one cannot unblock another.
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        sem_pending_op* q = container_of(pos, sem_pending_op, list);
        int error = perform_atomic_semop(sma, q);
        // A retry can also fail. An array that slept on an operation without IPC_NOWAIT may now
        // get past it and stop at a later one with the flag, which gives -EAGAIN. That sleeper is
        // unlinked and woken with the error, but does not count as completed.
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(q, error, wake_q);
        if (error == 0)
            completed = true;
    }
    return completed;
}

// Wakes those who wait for zero. With sops only the semaphores named there are looked at, without
// it all of them; the result tells whether any array completed.
bool do_smart_wakeup_zero(sem_set* sma, const sembuf* sops, int nsops, wake_q_head* wake_q)
{
    bool got_zero = false;
    bool completed = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            int num = sops[i].sem_num;
            if (sma->sems[num].semval == 0) {
                got_zero = true;
                completed |= wake_const_ops(sma, num, wake_q);
            }
        }
    } else {
        for (int i = 0; i < sma->sem_nsems; i++) {
            if (sma->sems[i].semval == 0) {
                got_zero = true;
                completed |= wake_const_ops(sma, i, wake_q);
            }
        }
    }
    // Array-wide waits need each of their semaphores at zero, so they are tried only when one of
    // those looked at is zero, and once at the end rather than per semaphore.
    if (got_zero)
        completed |= wake_const_ops(sma, -1, wake_q);
    return completed;
}

// Scans an alter list (semnum -1: the array-wide one), completing every
// sleeper whose array now applies.
bool update_queue(sem_set* sma, int semnum, wake_q_head* wake_q)
{
    list_head* h = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
    bool completed = false;
again:
    // The next record is saved because the current one may be unlinked. The nested zero wake-up
    // touches only the pending_const lists, so the saved one stays valid.
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        // A decrement cannot succeed on a semaphore at 0.
        if (semnum != -1 && sma->sems[semnum].semval == 0)
            break;
        sem_pending_op* q = container_of(pos, sem_pending_op, list);
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        // The record leaves the list before check_restart looks at it, so a non-empty
        // pending_alter there means that others are still waiting.
        unlink_queue(sma, q);
        bool restart = false;
        if (error == 0) {
            completed = true;
            do_smart_wakeup_zero(sma, q->sops, q->nsops, wake_q);
            // An example for the restart: semaphore 0 is at 1, A waits for it to be 0 and then
            // adds 1 to semaphore 1, and B behind it wants -2. After +1 the value is 2, so A stays
            // blocked and B applies, leaving 0. Now A can run, but the scan has already passed it.
            restart = check_restart(sma, q);
        }
        wake_up_sem_queue_prepare(q, error, wake_q);
        if (restart)
            goto again;
    }
    return completed;
}

void set_semotime(sem_set* sma, const sembuf* sops)
{
    // Stored in the first changed semaphore's slot, or in slot 0 if sops is null. get_semotime
    // takes the latest of all slots, so the choice of slot does not affect what is reported.
    sma->sems[sops ? sops[0].sem_num : 0].sem_otime = ktime_get_real_seconds();
}

// The wake-up after a change: sops are the changed operations, or null
// when any semaphore may have changed.
void do_smart_update(sem_set* sma, const sembuf* sops, int nsops, bool otime, wake_q_head* wake_q)
{
    // The operator |= does not short-circuit, so each scan below runs even when otime is already
    // true.
    otime |= do_smart_wakeup_zero(sma, sops, nsops, wake_q);
    // While multi-operation arrays sleep, single altering sleepers are queued on the array-wide
    // list too, so scanning that one list covers them and keeps their order.
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1, wake_q);
    } else if (!sops) {
        for (int i = 0; i < sma->sem_nsems; i++)
            otime |= update_queue(sma, i, wake_q);
    } else {
        // The per-semaphore alter lists hold decrements, so only an operation that raised its
        // semaphore can have helped them.
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0)
                otime |= update_queue(sma, sops[i].sem_num, wake_q);
    }
    if (otime)
        set_semotime(sma, sops);
}

// ---- creation and removal --------------------------------------------------

int newary(ipc_namespace* ns, ipc_get_params* params)
{
    int nsems = params->u.nsems;
    // ksys_semget lets 0 through so that a caller can look up an existing set without giving its
    // size; creating a set needs at least one semaphore.
    if (!nsems)
        return -EINVAL;
    if (ns->used_sems + nsems > sc_semmns(ns))
        return -ENOSPC;
    // Bounds the count before the multiplication below. The slots follow the header in one
    // allocation, whose size therefore stays within INT_MAX.
    if (size_t(nsems) > (INT_MAX - sizeof(sem_set)) / sizeof(sem_slot))
        return -ENOMEM;
    size_t size = sizeof(sem_set) + sizeof(sem_slot) * size_t(nsems);
    auto* sma = static_cast<sem_set*>(kvmalloc_node(size, GFP_KERNEL_ACCOUNT | __GFP_ZERO, NUMA_NO_NODE));
    if (!sma)
        return -ENOMEM;
    sma->sem_perm.mode = u16(params->flg & 0777);
    sma->sem_perm.key = params->key;
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->sems[i].pending_alter);
        INIT_LIST_HEAD(&sma->sems[i].pending_const);
    }
    sma->complex_count = 0;
    sma->use_global_lock = USE_GLOBAL_LOCK_HYSTERESIS;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->sem_nsems = nsems;
    sma->sem_ctime = ktime_get_real_seconds();
    // After this call the set can be found by its id, so lists, counters and slots have to be
    // ready before it.
    int err = ipc_addid(sem_ids(ns), &sma->sem_perm, sc_semmni(ns));
    if (err < 0) {
        // Dropping the reference, rather than freeing directly, leaves the release of the memory
        // to sem_rcu_free.
        ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
        return err;
    }
    // Charged only once the set is registered; freeary gives back the same number.
    ns->used_sems += nsems;
    return sma->sem_perm.id;
}

void wake_list_eidrm(sem_set* sma, list_head* h, wake_q_head* wake_q)
{
    // The -EIDRM status makes each sleeper return from semop_sleep without touching the set again,
    // so the records must be off its lists here.
    for (list_head *pos = h->next, *n = pos->next; pos != h; pos = n, n = pos->next) {
        sem_pending_op* q = container_of(pos, sem_pending_op, list);
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(q, -EIDRM, wake_q);
    }
}

// Removes a set with the registry held for writing: its undo entries are
// cut off (semid -1) and every sleeper wakes with EIDRM.
void freeary(ipc_namespace* ns, ipc_object* ipcp)
{
    sem_set* sma = to_sma(ipcp);
    list_head* h = &sma->list_id;
    while (!list_empty(h)) {
        sem_undo_entry* un = container_of(h->next, sem_undo_entry, list_id);
        // An entry is linked from the set and from the process side. Both links go before the
        // memory does, or one of the lists would lead to a freed entry.
        list_del(&un->list_id);
        un->semid = -1;
        list_del(&un->list_proc);
        call_rcu(&un->rcu, undo_rcu_free);
    }
    wake_q_head wake_q;
    wake_q_init(&wake_q);
    wake_list_eidrm(sma, &sma->pending_const, &wake_q);
    wake_list_eidrm(sma, &sma->pending_alter, &wake_q);
    for (int i = 0; i < sma->sem_nsems; i++) {
        wake_list_eidrm(sma, &sma->sems[i].pending_const, &wake_q);
        wake_list_eidrm(sma, &sma->sems[i].pending_alter, &wake_q);
        ipc_update_pid(&sma->sems[i].sempid, nullptr);
    }
    ipc_rmid(sem_ids(ns), &sma->sem_perm);
    // The sleepers are woken only when the set is unregistered and all their records are unlinked.
    wake_up_q(&wake_q);
    ns->used_sems -= sma->sem_nsems;
    // Gives up the set's own reference. A GETALL or SETALL that holds another keeps the memory
    // alive and notices the removal by the deleted flag.
    ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

// ---- undo entries ----------------------------------------------------------

sem_undo_list* get_undo_list(int* err)
{
    // The list is created on first use and stays with the task. The count starts at 1 for this
    // task, and copy_semundo adds one for each task that shares the list.
    sem_undo_list* ulp = current->sysvsem_undo_list;
    if (ulp)
        return ulp;
    ulp = static_cast<sem_undo_list*>(kzalloc(sizeof(*ulp), GFP_KERNEL_ACCOUNT));
    if (!ulp) {
        *err = -ENOMEM;
        return nullptr;
    }
    refcount_set(&ulp->refcnt, 1);
    INIT_LIST_HEAD(&ulp->list_proc);
    current->sysvsem_undo_list = ulp;
    return ulp;
}

sem_undo_entry* lookup_undo(sem_undo_list* ulp, int semid)
{
    for (list_head* pos = ulp->list_proc.next; pos != &ulp->list_proc; pos = pos->next) {
        sem_undo_entry* un = container_of(pos, sem_undo_entry, list_proc);
        if (un->semid == semid) {
            // Most recently used first.
            list_move(&un->list_proc, &ulp->list_proc);
            return un;
        }
    }
    return nullptr;
}

// Returns the caller's undo entry for the set, creating a zeroed one if needed. The allocation may
// sleep, and meanwhile the set can be removed or a task sharing the undo list can add the same
// entry, so both are checked again afterwards.
sem_undo_entry* find_alloc_undo(ipc_namespace* ns, int semid)
{
    int err = 0;
    sem_undo_list* ulp = get_undo_list(&err);
    if (!ulp)
        return ERR_PTR<sem_undo_entry>(err);
    if (sem_undo_entry* un = lookup_undo(ulp, semid))
        return un;
    rcu_read_lock();
    sem_set* sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return ERR_CAST<sem_undo_entry>(sma);
    }
    int nsems = sma->sem_nsems;
    // The RCU read lock cannot be held across the allocation, so a reference keeps the set's
    // memory valid instead.
    if (!ipc_rcu_getref(&sma->sem_perm)) {
        rcu_read_unlock();
        return ERR_PTR<sem_undo_entry>(-EIDRM);
    }
    rcu_read_unlock();
    auto* nw = static_cast<sem_undo_entry*>(kvmalloc_node(sizeof(sem_undo_entry) + sizeof(short) * size_t(nsems),
                                                           GFP_KERNEL_ACCOUNT | __GFP_ZERO, NUMA_NO_NODE));
    if (!nw) {
        ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
        return ERR_PTR<sem_undo_entry>(-ENOMEM);
    }
    rcu_read_lock();
    bool gone = sma->sem_perm.deleted;
    // The reference can go before the set is last used: if the set is not deleted its own
    // reference still stands, and the read lock taken again above covers the rest.
    ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
    sem_undo_entry* un = gone ? nullptr : lookup_undo(ulp, semid);
    if (gone || un) {
        rcu_read_unlock();
        // The new entry was never linked, so nobody else can have seen it and it is freed without
        // a grace period.
        kvfree(nw);
        return gone ? ERR_PTR<sem_undo_entry>(-EIDRM) : un;
    }
    nw->ulp = ulp;
    nw->semid = semid;
    list_add(&nw->list_proc, &ulp->list_proc);
    list_add(&nw->list_id, &sma->list_id);
    rcu_read_unlock();
    return nw;
}

// ---- semop -----------------------------------------------------------------

long semop_sleep(ipc_namespace* ns, sem_set* sma, sem_pending_op* queue, int locknum, const ktime_t* deadline)
{
    // Entered with the RCU read lock and the set held, and returns with both released on every
    // path. The record belongs to the caller's stack frame, so it must be off all lists by then.
    sembuf* sops = queue->sops;
    int nsops = queue->nsops;
    if (nsops == 1) {
        sem_slot* curr = &sma->sems[sops->sem_num];
        // With a multi-operation array asleep, single alterers join the array-wide list so that
        // all of them are tried in order of arrival. Waits for zero stay with their semaphore in
        // either mode.
        if (queue->alter)
            list_add_tail(&queue->list, sma->complex_count ? &sma->pending_alter : &curr->pending_alter);
        else
            list_add_tail(&queue->list, &curr->pending_const);
    } else {
        // Only the first multi-operation sleeper has to merge: while complex_count is above 0, new
        // alterers already go to the array-wide list.
        if (!sma->complex_count)
            merge_queues(sma);
        list_add_tail(&queue->list, queue->alter ? &sma->pending_alter : &sma->pending_const);
        sma->complex_count++;
    }
    long error;
    bool timed_out = false;
    do {
        // -EINTR also means "still queued, no result yet". It and the task state are set before
        // the set is released, so a wake-up that arrives before the task gets to sleep is not
        // lost.
        WRITE_ONCE(queue->status, -EINTR);
        queue->sleeper = current;
        __set_current_state(TASK_INTERRUPTIBLE);
        sem_unlock(sma, locknum);
        rcu_read_unlock();
        if (deadline) {
            // Works on a copy, so each round sleeps until the same absolute time and an early
            // wake-up does not lengthen the total wait.
            ktime_t exp = *deadline;
            timed_out = !schedule_hrtimeout_range(&exp, current->timer_slack_ns, HRTIMER_MODE_ABS);
        } else {
            schedule();
        }
        error = READ_ONCE(queue->status);
        if (error != -EINTR)
            return error;  // the waker applied the array, or failed it, and unlinked it
        rcu_read_lock();
        locknum = sem_lock(sma, sops, nsops);
        // freeary has already unlinked the record of a removed set, so this path must not unlink
        // it a second time.
        if (sma->sem_perm.deleted) {
            error = -EIDRM;
            goto out_unlock;
        }
        // A waker may have finished the array between the first look and taking the set again. Its
        // result wins over a timeout or a signal, because the operations are already applied.
        error = READ_ONCE(queue->status);
        if (error != -EINTR)
            goto out_unlock;
        if (timed_out)
            error = -EAGAIN;
    } while (error == -EINTR && !signal_pending(current));
    // Reached on a timeout (-EAGAIN) or a signal (-EINTR) with the record still queued. It is
    // unlinked before its stack frame goes away.
    unlink_queue(sma, queue);
out_unlock:
    sem_unlock(sma, locknum);
    rcu_read_unlock();
    return error;
}

long do_semtimedop(int semid, sembuf* sops, unsigned nsops, const timespec64* timeout, ipc_namespace* ns)
{
    if (semid < 0)
        return -EINVAL;
    ktime_t deadline = 0;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC)
            return -EINVAL;
        // The relative timeout becomes an absolute deadline once, before anything can sleep.
        // ktime_add_safe caps a sum that would overflow instead of letting it wrap into the past.
        deadline = ktime_add_safe(ktime_get(), timespec64_to_ktime(*timeout));
    }
    unsigned max = 0;
    bool undos = false, alter = false, dupsop = false;
    unsigned long dup = 0;
    for (unsigned i = 0; i < nsops; i++) {
        const sembuf* sop = &sops[i];
        // One bit per semaphore number, modulo the width of a long. With 64 bits, semaphores 1 and
        // 65 share a bit, which at worst chooses the slower one-by-one path without need.
        unsigned long mask = 1UL << (sop->sem_num % (sizeof(unsigned long) * 8));
        if (sop->sem_num >= max)
            max = sop->sem_num;
        if (sop->sem_flg & SEM_UNDO)
            undos = true;
        // The bit is tested before this operation sets its own, and only changing operations set
        // it. So 0 then +1 on one semaphore is no duplicate, while +1 then 0 is, because the
        // second depends on the first.
        if (dup & mask)
            dupsop = true;
        if (sop->sem_op != 0) {
            alter = true;
            dup |= mask;
        }
    }
    sem_undo_entry* un = nullptr;
    if (undos) {
        // Done before the read lock is taken, since it may allocate and sleep.
        un = find_alloc_undo(ns, semid);
        if (IS_ERR(un))
            return PTR_ERR(un);
    }
    rcu_read_lock();
    sem_set* sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    // The highest number used must be below the size: a set of 3 takes semaphores 0 to 2. The
    // operations index the slots without a further check.
    if (max >= unsigned(sma->sem_nsems)) {
        rcu_read_unlock();
        return -EFBIG;
    }
    // An array of nothing but waits for zero needs read permission; a single changing operation
    // makes it need write permission.
    if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444)) {
        rcu_read_unlock();
        return -EACCES;
    }
    int locknum = sem_lock(sma, sops, int(nsops));
    long error;
    // The undo entry was looked up earlier, so it is checked along with the set: freeary marks an
    // entry it cuts off with semid -1.
    if (sma->sem_perm.deleted || (un && un->semid == -1)) {
        error = -EIDRM;
        goto out_unlock;
    }
    {
        sem_pending_op queue;
        queue.sops = sops;
        queue.nsops = int(nsops);
        queue.undo = un;
        queue.pid = tgid_pid(current);
        queue.alter = alter;
        queue.dupsop = dupsop;
        queue.blocking = nullptr;
        queue.sleeper = current;
        error = perform_atomic_semop(sma, &queue);
        if (error == 0) {
            wake_q_head wake_q;
            wake_q_init(&wake_q);
            // Waits for zero change no value, so they can wake nobody and just record the time.
            if (alter)
                do_smart_update(sma, sops, int(nsops), true, &wake_q);
            else
                set_semotime(sma, sops);
            sem_unlock(sma, locknum);
            rcu_read_unlock();
            wake_up_q(&wake_q);
            return 0;
        }
        if (error < 0)
            goto out_unlock;
        return semop_sleep(ns, sma, &queue, locknum, timeout ? &deadline : nullptr);
    }
out_unlock:
    sem_unlock(sma, locknum);
    rcu_read_unlock();
    return error;
}

// ---- semctl ----------------------------------------------------------------

time64_t get_semotime(const sem_set* sma)
{
    time64_t res = sma->sems[0].sem_otime;
    for (int i = 0; i < sma->sem_nsems; i++)
        if (sma->sems[i].sem_otime > res)
            res = sma->sems[i].sem_otime;
    return res;
}

long semctl_stat(ipc_namespace* ns, int semid, int cmd, semid64_ds* p)
{
    // The record is copied to user space whole, so fields not set below must not carry old stack
    // contents.
    memset(p, 0, sizeof(*p));
    rcu_read_guard rcu;
    // The two SEM_STAT commands take an index into the registry in place of an id, so a program
    // can walk all sets. They return the id of the set they find, and IPC_STAT returns 0.
    ipc_object* ipcp = (cmd == SEM_STAT || cmd == SEM_STAT_ANY) ? ipc_obtain_object_idr(sem_ids(ns), semid)
                                                                  : ipc_obtain_object_check(sem_ids(ns), semid);
    long err;
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
    } else if (cmd != SEM_STAT_ANY && ipcperms(ns, ipcp, 0444)) {
        err = -EACCES;
    } else if (ipcp->deleted) {
        err = -EIDRM;
    } else {
        sem_set* sma = to_sma(ipcp);
        kernel_to_ipc64_perm(ipcp, &p->sem_perm);
        time64_t otime = get_semotime(sma);
        // Times are split into two 32-bit halves: 0x100000005 is stored as low 5 and high 1.
        p->sem_otime = u32(otime);
        p->sem_otime_high = u32(u64(otime) >> 32);
        p->sem_ctime = u32(sma->sem_ctime);
        p->sem_ctime_high = u32(u64(sma->sem_ctime) >> 32);
        p->sem_nsems = u32(sma->sem_nsems);
        err = cmd == IPC_STAT ? 0 : ipcp->id;
    }
    return err;
}

long copy_semid_to_user(void __user* buf, const semid64_ds* in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    // The older record takes the low half of each time and 16 bits of the semaphore count.
    semid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
    out.sem_otime = in->sem_otime;
    out.sem_ctime = in->sem_ctime;
    out.sem_nsems = u16(in->sem_nsems);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long semctl_info(ipc_namespace* ns, int cmd, void __user* buf)
{
    seminfo si;
    memset(&si, 0, sizeof(si));
    si.semmni = sc_semmni(ns);
    si.semmns = sc_semmns(ns);
    si.semmsl = sc_semmsl(ns);
    si.semopm = sc_semopm(ns);
    si.semvmx = SEMVMX;
    si.semmnu = SEMMNU;
    si.semmap = SEMMAP;
    si.semume = SEMUME;
    ipc_registry* ids = sem_ids(ns);
    down_read(&ids->sem);
    // SEM_INFO reuses two fields: semusz carries the number of sets in use and semaem the number
    // of semaphores, where IPC_INFO reports fixed limits.
    if (cmd == SEM_INFO) {
        si.semusz = ids->in_use;
        si.semaem = ns->used_sems;
    } else {
        si.semusz = SEMUSZ;
        si.semaem = SEMAEM;
    }
    int max_idx = ipc_get_maxidx(ids);
    up_read(&ids->sem);
    if (copy_to_user(buf, &si, sizeof(si)))
        return -EFAULT;
    // The highest index in use is the result, so a registry without entries gives 0 instead of a
    // negative value that would read as an error.
    return max_idx < 0 ? 0 : max_idx;
}

void clear_adjustments(sem_set* sma, int semnum)
{
    // Forgets what processes would give back at exit, for one semaphore or, with a negative
    // number, for all. If a process took 1 with SEM_UNDO and the value is then set to 5, its exit
    // would otherwise make it 6.
    for (list_head* pos = sma->list_id.next; pos != &sma->list_id; pos = pos->next) {
        sem_undo_entry* un = container_of(pos, sem_undo_entry, list_id);
        if (semnum < 0)
            memset(un->semadj, 0, sizeof(short) * size_t(sma->sem_nsems));
        else
            un->semadj[semnum] = 0;
    }
}

long semctl_setval(ipc_namespace* ns, int semid, int semnum, int val)
{
    if (val > SEMVMX || val < 0)
        return -ERANGE;
    rcu_read_lock();
    sem_set* sma = sem_obtain_object_check(ns, semid);
    long err = 0;
    if (IS_ERR(sma)) {
        err = PTR_ERR(sma);
    } else if (semnum < 0 || semnum >= sma->sem_nsems) {
        err = -EINVAL;
    } else if (ipcperms(ns, &sma->sem_perm, 0222)) {
        err = -EACCES;
    } else if (sma->sem_perm.deleted) {
        err = -EIDRM;
    } else {
        int locknum = sem_lock(sma, nullptr, -1);
        clear_adjustments(sma, semnum);
        sma->sems[semnum].semval = val;
        ipc_update_pid(&sma->sems[semnum].sempid, tgid_pid(current));
        sma->sem_ctime = ktime_get_real_seconds();
        wake_q_head wake_q;
        wake_q_init(&wake_q);
        // Null sops makes every semaphore be examined. otime starts false, as setting a value is
        // no semop; the time changes only if a sleeper's array completes.
        do_smart_update(sma, nullptr, 0, false, &wake_q);
        sem_unlock(sma, locknum);
        rcu_read_unlock();
        wake_up_q(&wake_q);
        return 0;
    }
    rcu_read_unlock();
    return err;
}

int check_qop(const sem_pending_op* q, int semnum, bool count_zero)
{
    const sembuf* sop = q->blocking;
    // Array-wide sleepers count only on the semaphore they block on.
    ORVEK_DATA_ONCE static bool noticed;
    // The notice is printed for the first array-wide sleeper examined and not again.
    if (!noticed) {
        noticed = true;
        pr_info("semctl(GETNCNT/GETZCNT) is Single Unix Specification compliant.\n"
                "The task %s (%d) triggered the difference, watch for misbehavior.\n",
                current->comm, current->tgid);
    }
    // An array blocked on semaphore 2 counts for 2 alone, even if it also names semaphore 1. It
    // counts for GETZCNT or GETNCNT according to the operation it is stuck on.
    if (sop->sem_num != semnum)
        return 0;
    if (count_zero && sop->sem_op == 0)
        return 1;
    if (!count_zero && sop->sem_op < 0)
        return 1;
    return 0;
}

int count_semcnt(sem_set* sma, int semnum, bool count_zero)
{
    int semcnt = 0;
    // Records on the per-semaphore lists are single operations on that semaphore, so they are
    // counted without a look at what blocks them.
    list_head* l = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
    for (list_head* pos = l->next; pos != l; pos = pos->next)
        semcnt++;
    // Altering arrays are checked for both counts, since one of them may be stuck on a wait for
    // zero. The array-wide constant list holds nothing but waits for zero and matters to that
    // count alone.
    for (list_head* pos = sma->pending_alter.next; pos != &sma->pending_alter; pos = pos->next)
        semcnt += check_qop(container_of(pos, sem_pending_op, list), semnum, count_zero);
    if (count_zero)
        for (list_head* pos = sma->pending_const.next; pos != &sma->pending_const; pos = pos->next)
            semcnt += check_qop(container_of(pos, sem_pending_op, list), semnum, count_zero);
    return semcnt;
}

// GETALL and SETALL run without the RCU read lock, holding a reference on
// the set, since the user copy may sleep; deleted is checked afterwards.
long semctl_getall(sem_set* sma, void __user* p)
{
    int nsems = sma->sem_nsems;
    u16 fast[SEMMSL_FAST];
    u16* vals = fast;
    if (nsems > SEMMSL_FAST) {
        vals = static_cast<u16*>(kvmalloc_node(sizeof(u16) * size_t(nsems), GFP_KERNEL, NUMA_NO_NODE));
        if (!vals)
            return -ENOMEM;
    }
    long err = 0;
    if (sma->sem_perm.deleted) {
        err = -EIDRM;
    } else {
        // All values are gathered before the user copy, which may sleep, so the caller gets the
        // set as it was at one moment.
        for (int i = 0; i < nsems; i++)
            vals[i] = u16(sma->sems[i].semval);
        if (copy_to_user(p, vals, sizeof(u16) * size_t(nsems)))
            err = -EFAULT;
    }
    if (vals != fast)
        kvfree(vals);
    return err;
}

long semctl_setall(sem_set* sma, const void __user* p)
{
    int nsems = sma->sem_nsems;
    u16 fast[SEMMSL_FAST];
    u16* vals = fast;
    if (nsems > SEMMSL_FAST) {
        vals = static_cast<u16*>(kvmalloc_node(sizeof(u16) * size_t(nsems), GFP_KERNEL, NUMA_NO_NODE));
        if (!vals)
            return -ENOMEM;
    }
    long err = 0;
    // Values are copied in and checked in full before the set is touched, so a bad address or one
    // value out of range leaves every semaphore as it was.
    if (copy_from_user(vals, p, sizeof(u16) * size_t(nsems)))
        err = -EFAULT;
    for (int i = 0; !err && i < nsems; i++)
        if (vals[i] > SEMVMX)
            err = -ERANGE;
    // Tested after the copy, since the set may have been removed while the copy slept.
    if (!err && sma->sem_perm.deleted)
        err = -EIDRM;
    if (!err) {
        int locknum = sem_lock(sma, nullptr, -1);
        for (int i = 0; i < nsems; i++) {
            sma->sems[i].semval = vals[i];
            ipc_update_pid(&sma->sems[i].sempid, tgid_pid(current));
        }
        clear_adjustments(sma, -1);
        sma->sem_ctime = ktime_get_real_seconds();
        wake_q_head wake_q;
        wake_q_init(&wake_q);
        do_smart_update(sma, nullptr, 0, false, &wake_q);
        sem_unlock(sma, locknum);
        wake_up_q(&wake_q);
    }
    if (vals != fast)
        kvfree(vals);
    return err;
}

long semctl_main(ipc_namespace* ns, int semid, int semnum, int cmd, void __user* p)
{
    rcu_read_lock();
    sem_set* sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    long err;
    if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? 0222 : 0444)) {
        err = -EACCES;
    } else if (cmd == GETALL || cmd == SETALL) {
        // Fails if the last reference is already gone. Otherwise the memory stays valid without
        // the read lock until the matching put below.
        if (!ipc_rcu_getref(&sma->sem_perm)) {
            rcu_read_unlock();
            return -EIDRM;
        }
        rcu_read_unlock();
        err = cmd == GETALL ? semctl_getall(sma, p) : semctl_setall(sma, p);
        ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
        return err;
    } else if (semnum < 0 || semnum >= sma->sem_nsems) {
        err = -EINVAL;
    } else if (sma->sem_perm.deleted) {
        err = -EIDRM;
    } else {
        sem_slot* curr = &sma->sems[semnum];
        switch (cmd) {
        case GETVAL:
            err = curr->semval;
            break;
        case GETPID:
            err = pid_vnr(curr->sempid);
            break;
        case GETNCNT:
            err = count_semcnt(sma, semnum, false);
            break;
        // This is GETZCNT, the one command ksys_semctl sends here that has no case above.
        default:
            err = count_semcnt(sma, semnum, true);
            break;
        }
    }
    rcu_read_unlock();
    return err;
}

long semctl_down(ipc_namespace* ns, int semid, int cmd, const semid64_ds* in)
{
    ipc_registry* ids = sem_ids(ns);
    // Both removal and a change of owner or mode need the registry for writing. in is null for
    // IPC_RMID and is read for IPC_SET alone.
    rwsem_write_guard guard(&ids->sem);
    long err = 0;
    ipc_object* ipcp = ipcctl_obtain_check(ns, ids, semid, cmd, nullptr);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
    } else if (cmd == IPC_RMID) {
        freeary(ns, ipcp);
    } else {
        err = ipc_update_perm(&in->sem_perm, ipcp);
        if (!err)
            to_sma(ipcp)->sem_ctime = ktime_get_real_seconds();
    }
    return err;
}

long copy_semid_from_user(semid64_ds* out, const void __user* buf, int version)
{
    memset(out, 0, sizeof(*out));
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    semid_ds old;
    if (copy_from_user(&old, buf, sizeof(old)))
        return -EFAULT;
    // Owner, group and mode are taken from the older record; the other fields stay zero.
    out->sem_perm.uid = old.sem_perm.uid;
    out->sem_perm.gid = old.sem_perm.gid;
    out->sem_perm.mode = old.sem_perm.mode;
    return 0;
}

int sem_more_checks(ipc_object* ipcp, ipc_get_params* params)
{
    // Asking for more semaphores than the set has is refused, while fewer or 0 is accepted.
    return params->u.nsems > to_sma(ipcp)->sem_nsems ? -EINVAL : 0;
}

void freeary_obj(ipc_namespace* ns, ipc_object* ipcp) { freeary(ns, ipcp); }

}  // namespace

void sem_init_ns(ipc_namespace* ns)
{
    sc_semmsl(ns) = SEMMSL;
    sc_semmns(ns) = SEMMNS;
    sc_semopm(ns) = SEMOPM;
    sc_semmni(ns) = SEMMNI;
    ns->used_sems = 0;
    ipc_init_ids(sem_ids(ns));
}

void sem_exit_ns(ipc_namespace* ns)
{
    // The remaining sets are removed while the registry that lists them still exists.
    free_ipcs(ns, sem_ids(ns), freeary_obj);
    ipc_destroy_ids(sem_ids(ns));
}

namespace {

// The check of a get that finds an existing set: with no security module
// every caller the permission bits let through may have it.
int security_sem_associate(ipc_object*, int) { return 0; }

}  // namespace

long ksys_semget(int key, int nsems, int semflg)
{
    static constexpr ipc_kind_ops sem_ops = {
        .getnew = newary,
        .associate = security_sem_associate,
        .more_checks = sem_more_checks,
    };
    ipc_namespace* ns = current_ipc_ns();
    if (nsems < 0 || nsems > sc_semmsl(ns))
        return -EINVAL;
    ipc_get_params params = {.key = key, .flg = semflg, .u = {.nsems = nsems}};
    return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}

long __do_semtimedop(int semid, const void __user* tsops, unsigned nsops, const timespec64* timeout)
{
    ipc_namespace* ns = current_ipc_ns();
    // The count is bounded before it is used to size an allocation. A count of 0 is refused, as
    // the code further on reads the first operation.
    if (nsops > unsigned(sc_semopm(ns)))
        return -E2BIG;
    if (nsops < 1)
        return -EINVAL;
    sembuf fast[SEMOPM_FAST];
    sembuf* sops = fast;
    if (nsops > SEMOPM_FAST) {
        sops = static_cast<sembuf*>(kvmalloc_node(sizeof(sembuf) * nsops, GFP_KERNEL, NUMA_NO_NODE));
        if (!sops)
            return -ENOMEM;
    }
    // The whole array is copied before the set is looked up, so no user access can sleep between
    // testing and changing a value.
    long err = copy_from_user(sops, tsops, sizeof(sembuf) * nsops) ? -EFAULT
                                                                   : do_semtimedop(semid, sops, nsops, timeout, ns);
    if (sops != fast)
        kvfree(sops);
    return err;
}

long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int version)
{
    if (semid < 0)
        return -EINVAL;
    ipc_namespace* ns = current_ipc_ns();
    auto* p = reinterpret_cast<void __user*>(arg);
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
        return semctl_info(ns, cmd, p);
    case IPC_STAT:
    case SEM_STAT:
    case SEM_STAT_ANY: {
        semid64_ds ds;
        long err = semctl_stat(ns, semid, cmd, &ds);
        // SEM_STAT returns a positive id on success, so only negative results stop here and the id
        // is returned after the copy.
        if (err < 0)
            return err;
        if (copy_semid_to_user(p, &ds, version))
            return -EFAULT;
        return err;
    }
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
        return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL:
        // For SETVAL the argument is the value itself, not a pointer.
        return semctl_setval(ns, semid, semnum, int(arg));
    case IPC_SET: {
        semid64_ds ds;
        if (copy_semid_from_user(&ds, p, version))
            return -EFAULT;
        return semctl_down(ns, semid, cmd, &ds);
    }
    case IPC_RMID:
        return semctl_down(ns, semid, cmd, nullptr);
    default:
        return -EINVAL;
    }
}

int copy_semundo(unsigned long clone_flags, task_struct* tsk)
{
    if (clone_flags & CLONE_SYSVSEM) {
        int err = 0;
        // A parent without an undo list gets one now, because a list created after the clone would
        // not be shared. Without CLONE_SYSVSEM the child starts with none and the parent's
        // adjustments stay with the parent.
        sem_undo_list* ulp = get_undo_list(&err);
        if (!ulp)
            return err;
        refcount_inc(&ulp->refcnt);
        tsk->sysvsem_undo_list = ulp;
    } else {
        tsk->sysvsem_undo_list = nullptr;
    }
    return 0;
}

void exit_sem(task_struct* tsk)
{
    sem_undo_list* ulp = tsk->sysvsem_undo_list;
    if (!ulp)
        return;
    tsk->sysvsem_undo_list = nullptr;
    // While other tasks share the list nothing is undone; the last one to leave applies the
    // adjustments for all.
    if (!refcount_dec_and_test(&ulp->refcnt))
        return;
    ipc_namespace* ns = tsk->nsproxy ? tsk->nsproxy->ipc_ns : nullptr;
    while (!list_empty(&ulp->list_proc)) {
        sem_undo_entry* un = container_of(ulp->list_proc.next, sem_undo_entry, list_proc);
        rcu_read_lock();
        sem_set* sma = ns ? sem_obtain_object_check(ns, un->semid) : ERR_PTR<sem_set>(-EINVAL);
        if (IS_ERR(sma) || sma->sem_perm.deleted) {
            // The set went without this entry: it is no one else's.
            list_del(&un->list_proc);
            rcu_read_unlock();
            call_rcu(&un->rcu, undo_rcu_free);
            continue;
        }
        int locknum = sem_lock(sma, nullptr, -1);
        list_del(&un->list_id);
        list_del(&un->list_proc);
        pid* me = tgid_pid(tsk);
        for (int i = 0; i < sma->sem_nsems; i++) {
            sem_slot* s = &sma->sems[i];
            // Semaphores without an adjustment keep their value and their last pid.
            if (!un->semadj[i])
                continue;
            // An exiting task cannot wait or fail, so the result is clamped: a value of 1 with an
            // adjustment of -3 becomes 0, not -2.
            s->semval += un->semadj[i];
            if (s->semval < 0)
                s->semval = 0;
            if (s->semval > SEMVMX)
                s->semval = SEMVMX;
            ipc_update_pid(&s->sempid, me);
        }
        wake_q_head wake_q;
        wake_q_init(&wake_q);
        // Any semaphore of the set may have changed, so all are examined, and the undo itself
        // counts as an operation for the time.
        do_smart_update(sma, nullptr, 0, true, &wake_q);
        sem_unlock(sma, locknum);
        rcu_read_unlock();
        wake_up_q(&wake_q);
        call_rcu(&un->rcu, undo_rcu_free);
        cond_resched();
    }
    // Reached with no other user of the list and no entry left on it.
    kfree(ulp);
}

long sys_semget(pt_regs* regs)
{
    return ksys_semget(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)));
}

long sys_semctl(pt_regs* regs)
{
    return ksys_semctl(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)),
                       syscall_arg(regs, 3), IPC_64);
}

long sys_semtimedop(pt_regs* regs)
{
    auto* uts = reinterpret_cast<const user_timespec64 __user*>(syscall_arg(regs, 3));
    timespec64 ts;
    // A null timeout pointer is passed on as null and means a wait without limit, unlike a timeout
    // of zero, whose deadline is the current time.
    if (uts && get_timespec64(&ts, uts))
        return -EFAULT;
    return __do_semtimedop(int(syscall_arg(regs, 0)), reinterpret_cast<const void __user*>(syscall_arg(regs, 1)),
                           unsigned(syscall_arg(regs, 2)), uts ? &ts : nullptr);
}

}  // namespace orvek
