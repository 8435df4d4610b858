// Kernel threads for test and benchmark programs that run no start-up
// sequence: the task caches the task layer needs are made on first use.
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/gfp.h>
#include <orvek/host/platform.h>
#include <orvek/pid.h>
#include <orvek/radix-tree.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/utsname.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

constinit bool task_caches_ready = false;

struct test_thread_start {
    int (*fn)(void*);
    void* arg;
};

int test_thread_body(void* data)
{
    test_thread_start s = *static_cast<test_thread_start*>(data);
    kfree(data);
    s.fn(s.arg);
    do_exit(0);
}

// What start-up would have made before the first thread.
void make_task_caches()
{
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
}

}  // namespace

task_struct* host_test_thread_create(int (*fn)(void*), void* arg, const char* name)
{
    if (!task_caches_ready) {
        make_task_caches();
        task_caches_ready = true;
    }
    auto* s = static_cast<test_thread_start*>(kmalloc(sizeof(test_thread_start), GFP_KERNEL));
    if (!s)
        return nullptr;
    *s = {fn, arg};
    kernel_clone_args args = {};
    args.flags = CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = SIGCHLD;
    args.fn = test_thread_body;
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
