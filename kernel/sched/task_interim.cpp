// TODO(interim): plain kernel threads for the scheduler's tests and
// benchmarks, which run no start-up sequence.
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

}  // namespace orvek
