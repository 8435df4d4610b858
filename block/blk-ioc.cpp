// I/O contexts: made lazily for a task, shared by CLONE_IO siblings, and the
// per-queue scheduler records (io_cq) hung from them.
//
// Ordering: a lookup takes the queue side first (the caller holds the queue
// lock with interrupts disabled) and then the context, so the last release
// of a context that still has io_cqs cannot take them in the other order
// where it drops its reference; it hands the work to a work item instead.
// Destruction clears the lookup hint and frees the record only after an RCU
// grace period, so a lookup that raced with it reads freed memory never, and
// trusts a record only when its q is the asking queue.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/iocontext.h>
#include <orvek/ioprio.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/task.h>
#include <orvek/security.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "blk.h"
#include "elevator.h"

namespace orvek {

namespace {

kmem_cache* iocontext_cachep;

elevator_type* queue_sched_type(request_queue* q)
{
    auto* eq = static_cast<elevator_queue*>(q->elevator);
    return eq ? eq->type : nullptr;
}

void get_io_context(io_context* ioc)
{
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
    atomic_inc(&ioc->refcount);
}

void icq_free_icq_rcu(rcu_callback* head)
{
    io_cq* icq = container_of(head, io_cq, __rcu_head);
    kmem_cache_free(icq->__rcu_icq_cache, icq);
}

// Runs the scheduler's exit hook once per io_cq.
void ioc_exit_icq(io_cq* icq)
{
    if (icq->flags & ICQ_EXITED)
        return;
    elevator_type* et = queue_sched_type(icq->q);
    if (et && et->ops.exit_icq)
        et->ops.exit_icq(icq);
    icq->flags |= ICQ_EXITED;
}

void ioc_exit_icqs(io_context* ioc)
{
    spin_irq_guard g(&ioc->lock);
    for (hlist_node* n = ioc->icq_list.first; n; n = n->next)
        ioc_exit_icq(container_of(n, io_cq, ioc_node));
}

// Unlinks the io_cq from its context and queue and frees it after a grace
// period. Interrupts disabled.
void ioc_destroy_icq(io_cq* icq)
{
    io_context* ioc = icq->ioc;
    request_queue* q = icq->q;
    if (icq->flags & ICQ_DESTROYED)
        return;
    elevator_type* et = queue_sched_type(q);
    radix_tree_delete(&ioc->icq_tree, unsigned(q->id));
    hlist_del_init(&icq->ioc_node);
    list_del_init(&icq->q_node);
    // The hint is read under RCU; no one finds this record through it from
    // here on.
    if (READ_ONCE(ioc->icq_hint) == icq)
        RCU_INIT_POINTER(ioc->icq_hint, static_cast<io_cq*>(nullptr));
    ioc_exit_icq(icq);
    icq->__rcu_icq_cache = et ? et->icq_cache : nullptr;
    icq->flags |= ICQ_DESTROYED;
    call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

void ioc_release_fn(work_struct* work)
{
    io_context* ioc = container_of(work, io_context, release_work);
    {
        spin_irq_guard g(&ioc->lock);
        while (!hlist_empty(&ioc->icq_list))
            ioc_destroy_icq(container_of(ioc->icq_list.first, io_cq, ioc_node));
    }
    kmem_cache_free(iocontext_cachep, ioc);
}

io_context* alloc_io_context(gfp_t gfp_flags, int node)
{
    auto* ioc = static_cast<io_context*>(kmem_cache_alloc_node(iocontext_cachep, gfp_flags | __GFP_ZERO, node));
    if (!ioc)
        return nullptr;
    atomic_set(&ioc->refcount, 1);
    atomic_set(&ioc->active_ref, 1);
    spin_lock_init(&ioc->lock);
    INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC);
    INIT_HLIST_HEAD(&ioc->icq_list);
    INIT_WORK(&ioc->release_work, ioc_release_fn);
    return ioc;
}

// The current task's context, made and attached when it has none; null
// when memory runs out. No reference is taken.
io_context* current_io_context(int node)
{
    task_struct* tsk = current;
    if (tsk->io_context)
        return tsk->io_context;
    io_context* ioc = alloc_io_context(GFP_ATOMIC, node);
    if (!ioc)
        return nullptr;
    if (tsk->io_context)
        kmem_cache_free(iocontext_cachep, ioc);
    else
        tsk->io_context = ioc;
    return tsk->io_context;
}

io_cq* ioc_create_icq(io_context* ioc, request_queue* q)
{
    elevator_type* et = queue_sched_type(q);
    if (!et || !et->icq_cache)
        return nullptr;
    auto* icq = static_cast<io_cq*>(kmem_cache_alloc_node(et->icq_cache, GFP_ATOMIC | __GFP_ZERO, q->node));
    if (!icq)
        return nullptr;
    if (radix_tree_maybe_preload(GFP_ATOMIC) < 0) {
        kmem_cache_free(et->icq_cache, icq);
        return nullptr;
    }
    icq->ioc = ioc;
    icq->q = q;
    INIT_LIST_HEAD(&icq->q_node);
    INIT_HLIST_NODE(&icq->ioc_node);

    io_cq* found = nullptr;
    {
        spin_irq_guard g(&ioc->lock);
        if (radix_tree_insert(&ioc->icq_tree, unsigned(q->id), icq) == 0) {
            hlist_add_head(&icq->ioc_node, &ioc->icq_list);
            list_add(&icq->q_node, &q->icq_list);
            if (et->ops.init_icq)
                et->ops.init_icq(icq);
            found = icq;
        } else {
            kmem_cache_free(et->icq_cache, icq);
            found = ioc_lookup_icq(q);
            if (!found)
                printk(KERN_ERR "cfq: icq link failed!\n");
        }
    }
    radix_tree_preload_end();
    return found;
}

}  // namespace

void put_io_context(io_context* ioc)
{
    BUG_ON(atomic_read(&ioc->refcount) <= 0);
    if (!atomic_dec_and_test(&ioc->refcount))
        return;
    bool free_now = false;
    {
        spin_irqsave_guard g(&ioc->lock);
        if (!hlist_empty(&ioc->icq_list))
            queue_work(system_power_efficient_wq, &ioc->release_work);
        else
            free_now = true;
    }
    if (free_now)
        kmem_cache_free(iocontext_cachep, ioc);
}

void exit_io_context(task_struct* task)
{
    io_context* ioc = task->io_context;
    task->io_context = nullptr;
    // The tasks sharing the context hold one reference together: the last
    // of them to leave drops it.
    if (atomic_dec_and_test(&ioc->active_ref)) {
        ioc_exit_icqs(ioc);
        put_io_context(ioc);
    }
}

int __copy_io(unsigned long clone_flags, task_struct* tsk)
{
    io_context* ioc = current->io_context;
    if (clone_flags & CLONE_IO) {
        atomic_inc(&ioc->active_ref);
        tsk->io_context = ioc;
    } else if (ioprio_valid(ioc->ioprio)) {
        tsk->io_context = alloc_io_context(GFP_KERNEL, NUMA_NO_NODE);
        if (!tsk->io_context)
            return -ENOMEM;
        tsk->io_context->ioprio = ioc->ioprio;
    }
    return 0;
}

int set_task_ioprio(task_struct* task, int ioprio)
{
    const cred* c = current_cred();
    const cred* tcred = rcu_dereference(task->objective_cred);
    if (tcred->uid != c->euid && tcred->uid != c->uid && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (int err = cap_task_setioprio(task, ioprio))
        return err;
    if (!task->io_context) {
        io_context* ioc = alloc_io_context(GFP_ATOMIC, NUMA_NO_NODE);
        if (!ioc)
            return -ENOMEM;
        // An exiting task has dropped its context or is about to: a new one
        // would never be released.
        if (task->flags & PF_EXITING) {
            kmem_cache_free(iocontext_cachep, ioc);
            return 0;
        }
        if (task->io_context)
            kmem_cache_free(iocontext_cachep, ioc);
        else
            task->io_context = ioc;
    }
    task->io_context->ioprio = u16(ioprio);
    return 0;
}

io_cq* ioc_lookup_icq(request_queue* q)
{
    io_context* ioc = current->io_context;
    rcu_read_guard g;
    io_cq* icq = rcu_dereference(ioc->icq_hint);
    if (icq && icq->q == q)
        return icq;
    icq = static_cast<io_cq*>(radix_tree_lookup(&ioc->icq_tree, unsigned(q->id)));
    if (icq && icq->q == q)
        rcu_assign_pointer(ioc->icq_hint, icq);
    else
        icq = nullptr;
    return icq;
}

io_cq* ioc_find_get_icq(request_queue* q)
{
    io_context* ioc;
    io_cq* icq = nullptr;
    if (!current->io_context) {
        ioc = current_io_context(q->node);
        if (!ioc)
            return nullptr;
        get_io_context(ioc);
    } else {
        ioc = current->io_context;
        get_io_context(ioc);
        irq_save_guard g;
        icq = ioc_lookup_icq(q);
    }
    if (!icq) {
        icq = ioc_create_icq(ioc, q);
        if (!icq) {
            put_io_context(ioc);
            return nullptr;
        }
    }
    return icq;
}

void ioc_clear_queue(request_queue* q)
{
    irq_save_guard g;
    while (!list_empty(&q->icq_list)) {
        io_cq* icq = list_first_entry(&q->icq_list, io_cq, q_node);
        spin_guard l(&icq->ioc->lock);
        ioc_destroy_icq(icq);
    }
}

namespace {

int blk_ioc_init()
{
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

subsys_initcall(blk_ioc_init);

}  // namespace orvek
