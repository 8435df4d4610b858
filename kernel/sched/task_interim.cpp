// TODO(interim): kernel-stack references, kernel threads made from a function
// and lookup by ID, until the task subsystem exists.
#include <orvek/sched/arch.h>
#include <orvek/atomic.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/rq.h>
#include <orvek/sched/task_interim.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

struct interim_thread {
    task_struct task;  // first: the task pointer is the record's
    list_head node;
    int (*fn)(void*);
    void* arg;
};

constinit list_head interim_threads = {&interim_threads, &interim_threads};
constinit int interim_last_pid = 0;

int interim_thread_start(void* data)
{
    auto* t = static_cast<interim_thread*>(data);
    t->fn(t->arg);
    do_task_dead();
}

}  // namespace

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

unsigned long* end_of_stack(task_struct* t) { return static_cast<unsigned long*>(t->stack); }

void set_task_stack_end_magic(task_struct* t) { *end_of_stack(t) = STACK_END_MAGIC; }

task_struct* sched_interim_create_thread(int (*fn)(void*), void* arg, const char* name)
{
    auto* t = static_cast<interim_thread*>(kzalloc(sizeof(interim_thread), GFP_KERNEL));
    if (!t)
        return nullptr;
    void* stack = kzalloc(THREAD_SIZE, GFP_KERNEL);
    if (!stack) {
        kfree(t);
        return nullptr;
    }
    task_struct* p = &t->task;
    p->stack = stack;
    atomic_set(&p->stack_refcount, 1);
    p->pid = ++interim_last_pid;
    p->flags = PF_KTHREAD;
    strscpy(p->comm, name, sizeof(p->comm));
    task_struct* parent = get_current();
    p->policy = parent->policy;
    p->static_prio = parent->static_prio;
    p->normal_prio = parent->normal_prio;
    p->prio = parent->prio;
    p->rt_priority = parent->rt_priority;
    p->se.load = parent->se.load;
    p->sched_class = parent->sched_class;
    p->sched_reset_on_fork = parent->sched_reset_on_fork;
    p->default_timer_slack_ns = parent->default_timer_slack_ns;
    p->timer_slack_ns = parent->timer_slack_ns;
    // The idle task's own class is not inherited.
    if (parent->flags & PF_IDLE || parent->sched_class == idle_sched_class())
        p->sched_class = fair_sched_class();
    t->fn = fn;
    t->arg = arg;
    set_task_stack_end_magic(p);
    if (sched_fork(0, p)) {
        kfree(stack);
        kfree(t);
        return nullptr;
    }
    sched_cgroup_fork(p, nullptr);
    arch_copy_kernel_thread(p, interim_thread_start, t);
    list_add_tail(&t->node, &interim_threads);
    return p;
}

task_struct* find_task_by_vpid(int nr)
{
    if (nr == init_task.pid)
        return &init_task;
    list_head* pos;
    list_for_each(pos, &interim_threads) {
        auto* t = container_of(pos, interim_thread, node);
        if (t->task.pid == nr)
            return &t->task;
    }
    return nullptr;
}

void sched_interim_for_each_task(void (*fn)(task_struct*, void*), void* arg)
{
    fn(&init_task, arg);
    list_head* pos;
    list_for_each(pos, &interim_threads) fn(&container_of(pos, interim_thread, node)->task, arg);
}

void put_task_struct_rcu_user(task_struct* task)
{
    list_head* pos;
    list_for_each(pos, &interim_threads) {
        auto* t = container_of(pos, interim_thread, node);
        if (&t->task == task) {
            list_del(&t->node);
            kfree(task->stack);
            kfree(t);
            return;
        }
    }
}

void calculate_sigpending() {}

unsigned long task_rlimit_nice(const task_struct*) { return 0; }
unsigned long task_rlimit_rtprio(const task_struct*) { return 0; }

}  // namespace orvek
