// Whether the current task is alone on its address space (for unshare).
#include <orvek/atomic.h>
#include <orvek/list.h>
#include <orvek/mm_types.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>

namespace orvek {

namespace {

// The next entry of a list whose head may still be zero (an empty list).
list_head* next_link(list_head* head, list_head* pos) { return pos->next ? pos->next : head; }

// Whether a thread of process p uses mm.
// Threads sharing one address space come first in a group, so the first
// thread with another (non-null) map ends the search of the process.
bool process_uses_mm(task_struct* p, const mm_struct* mm)
{
    if (!p->signal)
        return p->mm == mm;
    list_head* head = &p->signal->thread_head;
    for (list_head* pos = next_link(head, head); pos != head; pos = next_link(head, pos)) {
        task_struct* t = container_of(pos, task_struct, thread_node);
        if (t->mm == mm)
            return true;
        if (t->mm)
            break;
    }
    return false;
}

}  // namespace

bool current_is_single_threaded()
{
    task_struct* task = current;
    mm_struct* mm = task->mm;
    if (task->signal && atomic_read(&task->signal->live) > 1)
        return false;
    // A kernel thread has no address space to share.
    if (!mm || atomic_read(&mm->users) == 1)
        return true;

    bool shared = false;
    {
        rcu_read_guard rcu;
        list_head* head = &init_task.tasks;
        for (list_head* pos = next_link(head, head); pos != head && !shared; pos = next_link(head, pos)) {
            task_struct* p = container_of(pos, task_struct, tasks);
            if (p->flags & PF_KTHREAD)
                continue;
            if (p == task->group_leader)
                continue;
            shared = process_uses_mm(p, mm);
        }
    }
    return !shared;
}

}  // namespace orvek
