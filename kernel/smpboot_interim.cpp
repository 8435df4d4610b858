// TODO(interim): per-CPU threads on the only CPU until CPU hot-plug and the
// kernel-thread layer exist.
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/rq.h>
#include <orvek/sched/task_interim.h>
#include <orvek/smpboot.h>
#include <orvek/sprintf.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Registering a client starts one thread, which sleeps until thread_should_run reports work for
// CPU 0 and then calls thread_fn, without end.
int smpboot_thread_fn(void* data)
{
    auto* ht = static_cast<smp_hotplug_thread*>(data);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!ht->thread_should_run(0)) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        ht->thread_fn(0);
    }
    return 0;
}

}  // namespace

int smpboot_register_percpu_thread(smp_hotplug_thread* ht)
{
    char name[TASK_COMM_LEN];
    // The client's name is a format that takes the CPU number: "ksoftirqd/%u" gives "ksoftirqd/0".
    snprintf(name, sizeof name, ht->thread_comm, 0u);
    task_struct* t = sched_interim_create_thread(smpboot_thread_fn, ht, name);
    if (!t)
        return -ENOMEM;
    t->flags |= PF_NO_SETAFFINITY;
    *ht->store = t;
    // Woken last, so that the thread runs only after its flag and the client's slot are set.
    wake_up_new_task(t);
    return 0;
}

}  // namespace orvek
