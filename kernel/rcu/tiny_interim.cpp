// TODO(interim): RCU callbacks wait in one queue until a writer asks for a
// grace period. See <orvek/rcupdate.h>.
#include <orvek/irqflags.h>
#include <orvek/rcupdate.h>

namespace orvek {

namespace {
rcu_head* queue_head;
rcu_head** queue_tail = &queue_head;
}  // namespace

void call_rcu(rcu_head* head, rcu_callback_t func)
{
    head->func = func;
    head->next = nullptr;
    unsigned long flags = local_irq_save();
    *queue_tail = head;
    queue_tail = &head->next;
    local_irq_restore(flags);
}

void rcu_barrier()
{
    // Callbacks may queue further callbacks; run until the queue stays empty.
    for (;;) {
        unsigned long flags = local_irq_save();
        rcu_head* list = queue_head;
        queue_head = nullptr;
        queue_tail = &queue_head;
        local_irq_restore(flags);
        if (!list)
            return;
        while (list) {
            rcu_head* next = list->next;
            list->func(list);
            list = next;
        }
    }
}

void synchronize_rcu() { rcu_barrier(); }

}  // namespace orvek
