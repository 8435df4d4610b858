// The user-mode helper: runs a user-space program from a workqueue worker
// as a child process with fresh kernel credentials, and waits for its start
// or its end when asked. Helpers stay disabled until the initramfs is being
// unpacked and are disabled again while the system goes down.
#include <orvek/arch/atomic.h>
#include <orvek/atomic.h>
#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/init.h>
#include <orvek/rwsem.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/start.h>
#include <orvek/sysctl.h>
#include <orvek/timer.h>
#include <orvek/umh.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

constexpr u64 CAP_ALL = 0x1ffffffffffull;  // capabilities 0 to 40

int usermodehelper_disabled = UMH_DISABLED;
u64 usermodehelper_bset = CAP_ALL;
u64 usermodehelper_inheritable = CAP_ALL;

namespace {

spinlock_t umh_sysctl_lock;
DECLARE_RWSEM(umhelper_sem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);
atomic_t running_helpers;

// How long a disable waits for running helpers: 5 s at 100 Hz.
constexpr long RUNNING_HELPERS_TIMEOUT = 500;

void call_usermodehelper_freeinfo(usermodehelper_info* info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

void umh_complete(usermodehelper_info* info)
{
    completion* comp = xchg(&info->complete, nullptr);
    // The waiter frees the request once it is woken; without one (it was
    // killed, or never waited) the request ends here.
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(info);
}

// The first code of the helper process.
int call_usermodehelper_exec_async(void* data)
{
    auto* info = static_cast<usermodehelper_info*>(data);
    {
        unsigned long flags = local_irq_save();
        flush_signal_handlers(current, 1);
        local_irq_restore(flags);
    }
    // A task without a file-system context (before the VFS gives every
    // task one) has no mask to set.
    if (current->fs)
        current->fs->umask = 022;
    set_user_nice(current, 0);

    int retval = -ENOMEM;
    cred* new_cred = prepare_kernel_cred(current);
    if (new_cred) {
        {
            spin_irqsave_guard guard(&umh_sysctl_lock);
            new_cred->cap_bounding &= usermodehelper_bset;
            new_cred->cap_inheritable &= usermodehelper_inheritable;
        }
        retval = 0;
        if (info->init) {
            retval = info->init(info, new_cred);
            if (retval)
                abort_creds(new_cred);
        }
        if (!retval) {
            commit_creds(new_cred);
            wait_for_initramfs();
            retval = kernel_execve(info->path, info->argv, info->envp);
        }
    }
    info->retval = retval;
    // With UMH_WAIT_PROC the worker completes once it has reaped us.
    if (!(info->wait & UMH_WAIT_PROC))
        umh_complete(info);
    if (!retval)
        return 0;
    do_exit(0);
}

// UMH_WAIT_PROC: the worker is the parent and waits for the program.
void call_usermodehelper_exec_sync(usermodehelper_info* info)
{
    kernel_sigaction(SIGCHLD, SIG_DFL);
    int pid = user_mode_thread(call_usermodehelper_exec_async, info, SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
    } else {
        int status = 0;
        kernel_wait(pid, &status);
        // A zero status leaves what the child stored itself (0, or the
        // error of a failed exec after which it exited with 0).
        if (status)
            info->retval = status;
    }
    kernel_sigaction(SIGCHLD, SIG_IGN);
    umh_complete(info);
}

void call_usermodehelper_exec_work(work_struct* work)
{
    usermodehelper_info* info = container_of(work, usermodehelper_info, work);
    if (info->wait & UMH_WAIT_PROC) {
        call_usermodehelper_exec_sync(info);
        return;
    }
    // The child's parent is the worker's, kthreadd, which reaps it.
    int pid = user_mode_thread(call_usermodehelper_exec_async, info, CLONE_PARENT | SIGCHLD);
    if (pid < 0) {
        info->retval = pid;
        umh_complete(info);
    }
}

void helper_lock() { atomic_inc(&running_helpers); }

void helper_unlock()
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

}  // namespace

usermodehelper_info* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp_mask,
                                               int (*init)(usermodehelper_info* info, cred* new_cred),
                                               void (*cleanup)(usermodehelper_info* info), void* data)
{
    auto* info = static_cast<usermodehelper_info*>(kzalloc(sizeof(usermodehelper_info), gfp_mask));
    if (!info)
        return nullptr;
    INIT_WORK(&info->work, call_usermodehelper_exec_work);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

int call_usermodehelper_exec(usermodehelper_info* info, int wait)
{
    completion done;
    int retval = 0;
    if (!info->path) {
        call_usermodehelper_freeinfo(info);
        return -EINVAL;
    }
    helper_lock();
    if (usermodehelper_disabled) {
        retval = -EBUSY;
        goto out;
    }
    // An empty path runs nothing: the caller only wanted it to be possible.
    if (!info->path[0])
        goto out;

    init_completion(&done);
    info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
    info->wait = wait;
    queue_work(system_unbound_wq, &info->work);
    if (wait == UMH_NO_WAIT)
        goto unlock;

    {
        long state = (wait & UMH_FREEZABLE) ? TASK_FREEZABLE : 0;
        bool done_waiting = false;
        if (wait & UMH_KILLABLE) {
            retval = wait_for_completion_state(&done, unsigned(state | TASK_KILLABLE));
            done_waiting = !retval;
            // Killed: whoever clears `complete` first owns the request. If
            // the helper side got there first it is completing right now,
            // so wait for it.
            if (retval && xchg(&info->complete, nullptr))
                goto unlock;
        }
        if (!done_waiting)
            wait_for_completion_state(&done, unsigned(state | TASK_UNINTERRUPTIBLE));
        retval = info->retval;
    }
out:
    call_usermodehelper_freeinfo(info);
unlock:
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char* path, char** argv, char** envp, int wait)
{
    gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    usermodehelper_info* info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock()
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        if (usermodehelper_disabled == UMH_DISABLED)
            ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    if (timeout < 0)
        return -EINVAL;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock() { up_read(&umhelper_sem); }

void __usermodehelper_set_disable_depth(int depth)
{
    rwsem_write_guard guard(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up_all(&usermodehelper_disabled_waitq);
}

int __usermodehelper_disable(int depth)
{
    if (!depth)
        return -EINVAL;
    {
        rwsem_write_guard guard(&umhelper_sem);
        usermodehelper_disabled = depth;
    }
    // From here no new helper starts; wait for the running ones.
    long retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
                                     RUNNING_HELPERS_TIMEOUT);
    if (retval)
        return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

int proc_cap_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;
    u64* set = static_cast<u64*>(table->data);
    unsigned long cap_array[2];
    {
        spin_irqsave_guard guard(&umh_sysctl_lock);
        cap_array[0] = u32(*set);
        cap_array[1] = u32(*set >> 32);
    }
    ctl_table t = *table;
    t.data = cap_array;
    t.maxlen = sizeof(cap_array);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write) {
        // Bits can only be removed.
        u64 written = u64(cap_array[0]) | (u64(cap_array[1]) << 32);
        spin_irqsave_guard guard(&umh_sysctl_lock);
        *set &= written;
    }
    return 0;
}

namespace {

ctl_table usermodehelper_table[] = {
    {.procname = "bset", .data = &usermodehelper_bset, .maxlen = 2 * sizeof(unsigned long), .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable", .data = &usermodehelper_inheritable, .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600, .proc_handler = proc_cap_handler},
};

int init_umh_sysctls_call()
{
    init_umh_sysctls();
    return 0;
}
early_initcall(init_umh_sysctls_call);

}  // namespace

void init_umh_sysctls() { register_sysctl_init("kernel/usermodehelper", usermodehelper_table, "usermodehelper"); }

}  // namespace orvek
