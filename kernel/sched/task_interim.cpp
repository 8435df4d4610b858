// TODO(interim): kernel-stack references and the off-CPU wait of a task.
// Without a scheduler, only the current task is ever on the processor, and
// a stack is never freed.
#include <orvek/atomic.h>
#include <orvek/sched.h>

namespace orvek {

bool try_get_task_stack(task_struct* task)
{
    int c = atomic_read(&task->stack_refcount);
    while (c != 0) {
        int old = atomic_cmpxchg(&task->stack_refcount, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

void put_task_stack(task_struct* task) { atomic_dec(&task->stack_refcount); }

unsigned long wait_task_inactive(task_struct* task, long match_state)
{
    if (task == get_current() || READ_ONCE(task->state) != match_state)
        return 0;
    return 1;
}

}  // namespace orvek
