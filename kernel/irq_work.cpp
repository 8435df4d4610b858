// irq_work: lock-free queuing from any context onto an urgent or a lazy
// list, and the running of those lists in hard-interrupt context (the
// decrementer interrupt the platform raises for urgent work, and the tick).
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irq_work.h>
#include <orvek/irqflags.h>

namespace orvek {

namespace {

constinit llist_head raised_list = {nullptr};
constinit llist_head lazy_list = {nullptr};

int atomic_fetch_or_int(atomic_t* v, int bits)
{
    int old = atomic_read(v);
    for (;;) {
        int seen = atomic_cmpxchg(v, old, old | bits);
        if (seen == old)
            return old;
        old = seen;
    }
}

void irq_work_single(irq_work* work)
{
    // From here the work may be queued again (and will then run again).
    int flags = atomic_read(&work->flags) & ~int(IRQ_WORK_PENDING);
    atomic_set(&work->flags, flags);
    work->func(work);
    // Stays busy when it was claimed again while running.
    atomic_cmpxchg(&work->flags, flags, flags & ~int(IRQ_WORK_BUSY));
}

void irq_work_run_list(llist_head* list)
{
    BUG_ON(!irqs_disabled());
    if (llist_empty(list))
        return;
    llist_node* node = llist_del_all(list);
    while (node) {
        irq_work* work = container_of(node, irq_work, llnode);
        node = node->next;
        irq_work_single(work);
    }
}

}  // namespace

bool irq_work_queue(irq_work* work)
{
    int old = atomic_fetch_or_int(&work->flags, int(IRQ_WORK_CLAIMED | IRQ_WORK_TYPE));
    if (old & int(IRQ_WORK_PENDING))
        return false;
    if (atomic_read(&work->flags) & int(IRQ_WORK_LAZY)) {
        // The tick never stops on this system: it will run the lazy list.
        llist_add(&work->llnode, &lazy_list);
    } else if (llist_add(&work->llnode, &raised_list)) {
        arch_irq_work_raise();
    }
    return true;
}

bool irq_work_needs_cpu() { return !llist_empty(&raised_list) || !llist_empty(&lazy_list); }

void irq_work_run()
{
    irq_work_run_list(&raised_list);
    irq_work_run_list(&lazy_list);
}

void irq_work_tick() { irq_work_run_list(&lazy_list); }

void irq_work_sync(irq_work* work)
{
    while (atomic_read(&work->flags) & int(IRQ_WORK_BUSY))
        barrier();
}

__init int irq_work_init_threads() { return 0; }
early_initcall(irq_work_init_threads);

}  // namespace orvek
