// TODO(interim): plain kernel threads for the scheduler's own users, a walk
// over every task, and the limit queries, until resource limits exist.
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/gfp.h>
#include <orvek/radix-tree.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/sched/task_interim.h>
#include <orvek/signal.h>
#include <orvek/utsname.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

constinit bool interim_caches_ready = false;

struct interim_thread_start {
    int (*fn)(void*);
    void* arg;
};

int interim_thread_body(void* data)
{
    interim_thread_start s = *static_cast<interim_thread_start*>(data);
    kfree(data);
    s.fn(s.arg);
    do_exit(0);
}

}  // namespace

task_struct* sched_interim_create_thread(int (*fn)(void*), void* arg, const char* name)
{
    // The scheduler's tests make threads without a start-up sequence.
    if (!interim_caches_ready) {
        radix_tree_init();
        cred_init();
        uid_cache_init();
        user_namespaces_init();
        user_namespace_sysctl_init();
        pid_idr_init();
        fork_init();
        proc_caches_init();
        uts_ns_init();
        pid_namespaces_init();
        signals_init();
        // Number 1 is the init process's, which these threads are not: it
        // stays taken.
        if (idr_get_cursor(&init_pid_ns.idr) == 0)
            (void)alloc_pid(&init_pid_ns, nullptr, 0);
        interim_caches_ready = true;
    }
    auto* s = static_cast<interim_thread_start*>(kmalloc(sizeof(interim_thread_start), GFP_KERNEL));
    if (!s)
        return nullptr;
    *s = {fn, arg};
    kernel_clone_args args = {};
    args.flags = CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = SIGCHLD;
    args.fn = interim_thread_body;
    args.fn_arg = s;
    args.name = name;
    args.kthread = 1;
    task_struct* p = copy_process(nullptr, 0, -1, &args);
    if (IS_ERR(p)) {
        kfree(s);
        return nullptr;
    }
    return p;
}

void sched_interim_for_each_task(void (*fn)(task_struct*, void*), void* arg)
{
    fn(&init_task, arg);
    list_head* pos;
    list_for_each(pos, &init_task.tasks) {
        task_struct* leader = container_of(pos, task_struct, tasks);
        task_struct* t;
        for_each_thread(leader, t) fn(t, arg);
    }
}


namespace {

constexpr int RLIMIT_NICE_INDEX = 13;
constexpr int RLIMIT_RTPRIO_INDEX = 14;

}  // namespace

// The soft limits of the task's process.
unsigned long task_rlimit_nice(const task_struct* p) { return p->signal->rlimits[RLIMIT_NICE_INDEX][0]; }
unsigned long task_rlimit_rtprio(const task_struct* p) { return p->signal->rlimits[RLIMIT_RTPRIO_INDEX][0]; }

}  // namespace orvek
