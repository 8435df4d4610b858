// irq_work: callbacks queued from any context (lock-free) that run soon
// afterwards in hard-interrupt context: urgent items at the next decrementer
// interrupt, which queuing triggers at once; lazy items at the next tick.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/llist.h>

namespace orvek {

constexpr unsigned int IRQ_WORK_PENDING = 0x1;
constexpr unsigned int IRQ_WORK_BUSY = 0x2;
constexpr unsigned int IRQ_WORK_LAZY = 0x4;
constexpr unsigned int IRQ_WORK_HARD = 0x8;
constexpr unsigned int IRQ_WORK_TYPE = 0x20;  // set on every queueing
constexpr unsigned int IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;

struct irq_work {
    llist_node llnode;
    atomic_t flags;
    void (*func)(irq_work* work);
    void* irqwait;  // unused on this system
};

inline void init_irq_work(irq_work* work, void (*func)(irq_work* work))
{
    work->llnode.next = nullptr;
    atomic_set(&work->flags, 0);
    work->func = func;
    work->irqwait = nullptr;
}
constexpr irq_work IRQ_WORK_INIT_FLAGS(void (*func)(irq_work*), unsigned int flags)
{
    return irq_work{{nullptr}, {int(flags)}, func, nullptr};
}
constexpr irq_work IRQ_WORK_INIT(void (*func)(irq_work*)) { return IRQ_WORK_INIT_FLAGS(func, 0); }
constexpr irq_work IRQ_WORK_INIT_LAZY(void (*func)(irq_work*)) { return IRQ_WORK_INIT_FLAGS(func, IRQ_WORK_LAZY); }
constexpr irq_work IRQ_WORK_INIT_HARD(void (*func)(irq_work*)) { return IRQ_WORK_INIT_FLAGS(func, IRQ_WORK_HARD); }

inline bool irq_work_is_pending(irq_work* work) { return atomic_read(&work->flags) & IRQ_WORK_PENDING; }
inline bool irq_work_is_busy(irq_work* work) { return atomic_read(&work->flags) & IRQ_WORK_BUSY; }

ORVEK_C_BEGIN
// True if queued, false if it was already pending.
bool irq_work_queue(irq_work* work);
// Runs the urgent list, then the lazy list (interrupts off).
void irq_work_run();
// Runs the lazy list; the tick calls it.
void irq_work_tick();
// Spins until the work is no longer busy; never from the work itself.
void irq_work_sync(irq_work* work);
bool irq_work_needs_cpu();
// The platform's request for an interrupt that runs the urgent list.
void arch_irq_work_raise();
ORVEK_C_END

}  // namespace orvek
