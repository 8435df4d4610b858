// Task work: a lock-free stack of callbacks per task, newest first.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/irq_work.h>
#include <orvek/irqflags.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/task_work.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Stored in task_works once the task has finished with task work for good.
constinit callback_head work_exited = {};

// Raising an interrupt-work item from any context, NMI included, is what
// makes the CPU pass an interrupt exit and see the resume flag soon.
void task_work_set_notify_irq(irq_work*) {}
constinit irq_work task_work_irq = IRQ_WORK_INIT_HARD(task_work_set_notify_irq);

bool cas_works(callback_head** field, callback_head** expected, callback_head* desired)
{
    return try_cmpxchg(field, expected, desired);
}

void set_notify_flag(task_struct* task, unsigned long bit, bool* was_set)
{
    unsigned long old = fetch_or(&task->ti.flags, bit);
    if (was_set)
        *was_set = old & bit;
}

}  // namespace

int task_work_add(task_struct* task, callback_head* work, int mode)
{
    mode &= ~0xff00;
    if (mode == TWA_NMI_CURRENT && WARN_ON_ONCE(task != current))
        return -EINVAL;
    callback_head* head = READ_ONCE(task->task_works);
    do {
        if (head == &work_exited)
            return -ESRCH;
        work->next = head;
    } while (!cas_works(&task->task_works, &head, work));

    switch (mode) {
    case TWA_NONE:
        break;
    case TWA_RESUME:
        set_notify_flag(task, TIF_NOTIFY_RESUME, nullptr);
        break;
    case TWA_NMI_CURRENT:
        set_notify_flag(task, TIF_NOTIFY_RESUME, nullptr);
        irq_work_queue(&task_work_irq);
        break;
    case TWA_SIGNAL:
    case TWA_SIGNAL_NO_IPI: {
        bool was_set;
        set_notify_flag(task, TIF_NOTIFY_SIGNAL, &was_set);
        if (!was_set)
            wake_up_state(task, unsigned(TASK_INTERRUPTIBLE));
        break;
    }
    default:
        WARN_ON_ONCE(1);
        break;
    }
    return 0;
}

callback_head* task_work_cancel_func(task_struct* task, rcu_callback_t func)
{
    if (!READ_ONCE(task->task_works))
        return nullptr;
    unsigned long irq = local_irq_save();
    callback_head** pprev = &task->task_works;
    callback_head* work = READ_ONCE(*pprev);
    while (work) {
        if (work->func != func) {
            pprev = &work->next;
            work = READ_ONCE(*pprev);
        } else if (cas_works(pprev, &work, work->next)) {
            break;
        }
        // A failed swap left the current value of the field in work.
    }
    local_irq_restore(irq);
    return work;
}

void task_work_run()
{
    task_struct* task = current;
    for (;;) {
        callback_head* work = READ_ONCE(task->task_works);
        if (work == &work_exited)
            return;
        do {
            callback_head* head = nullptr;
            if (!work) {
                if (!(task->flags & PF_EXITING))
                    return;
                head = &work_exited;
            }
            if (cas_works(&task->task_works, &work, head))
                break;
        } while (true);
        if (!work)
            return;
        // A cancel still walking the taken stack holds interrupts off.
        local_irq_restore(local_irq_save());
        while (work) {
            callback_head* next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        }
    }
}

}  // namespace orvek
