// vhost tasks: a device back-end's worker running inside the owning
// process, stopped by its owner or killed with the process.
#include <orvek/bitops.h>
#include <orvek/completion.h>
#include <orvek/err.h>
#include <orvek/mutex.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/sched/vhost_task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

constexpr unsigned long VHOST_TASK_FLAGS_STOP = 0;
constexpr unsigned long VHOST_TASK_FLAGS_KILLED = 1;

}  // namespace

struct vhost_task {
    bool (*fn)(void* data);
    void (*handle_sigkill)(void* data);
    void* data;
    completion exited;
    unsigned long flags;  // VHOST_TASK_FLAGS_* bits, atomic bit operations
    task_struct* task;    // one usage reference held
    mutex exit_mutex;     // orders a stop against the kill path
    bool started;         // made runnable once, by start or by stop
};

namespace {

int vhost_task_fn(void* data)
{
    auto* vtsk = static_cast<vhost_task*>(data);
    for (;;) {
        if (READ_ONCE(current->ti.flags) & (TIF_NOTIFY_SIGNAL | TIF_SIGPENDING)) {
            signal_delivery ksig;
            if (get_signal(&ksig))
                break;
        }
        // The state is set before the stop bit and fn are looked at, so a
        // wake-up in between is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
            __set_current_state(TASK_RUNNING);
            break;
        }
        if (!vtsk->fn(vtsk->data))
            schedule();
        else
            __set_current_state(TASK_RUNNING);
    }

    {
        mutex_guard guard(&vtsk->exit_mutex);
        // Not asked to stop: the process is dying from a signal.
        if (!test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
            set_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags);
            vtsk->handle_sigkill(vtsk->data);
        }
    }
    complete(&vtsk->exited);
    do_exit(0);
}

}  // namespace

vhost_task* vhost_task_create(bool (*fn)(void* data), void (*handle_sigkill)(void* data), void* arg,
                              const char* name)
{
    auto* vtsk = static_cast<vhost_task*>(kzalloc(sizeof(vhost_task), GFP_KERNEL));
    if (!vtsk)
        return nullptr;
    init_completion(&vtsk->exited);
    mutex_init(&vtsk->exit_mutex);
    vtsk->fn = fn;
    vtsk->handle_sigkill = handle_sigkill;
    vtsk->data = arg;

    kernel_clone_args args = {};
    args.flags = CLONE_FS | CLONE_UNTRACED | CLONE_VM | CLONE_THREAD | CLONE_SIGHAND;
    args.exit_signal = 0;
    args.fn = vhost_task_fn;
    args.fn_arg = vtsk;
    args.name = name;
    args.user_worker = 1;
    args.no_files = 1;
    task_struct* tsk = copy_process(nullptr, 0, -1, &args);
    if (IS_ERR(tsk)) {
        kfree(vtsk);
        return nullptr;
    }
    get_task_struct(tsk);
    vtsk->task = tsk;
    return vtsk;
}

void vhost_task_start(vhost_task* vtsk)
{
    vtsk->started = true;
    wake_up_new_task(vtsk->task);
}

void vhost_task_wake(vhost_task* vtsk) { wake_up_process(vtsk->task); }

void vhost_task_stop(vhost_task* vtsk)
{
    {
        mutex_guard guard(&vtsk->exit_mutex);
        if (!test_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags)) {
            set_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags);
            // A thread that never ran starts with the stop bit already set and
            // leaves its loop at once; waiting for it otherwise never ends.
            if (!vtsk->started) {
                vtsk->started = true;
                wake_up_new_task(vtsk->task);
            } else {
                vhost_task_wake(vtsk);
            }
        }
    }
    wait_for_completion(&vtsk->exited);
    put_task_struct(vtsk->task);
    kfree(vtsk);
}

}  // namespace orvek
