// Per-CPU hotplug threads: creation parked, the thread loop, and stopping.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/kthread.h>
#include <orvek/mutex.h>
#include <orvek/percpu.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/smpboot.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Registering a client creates its threads parked, stores each in the client's per-CPU slot and
// unparks it unless the client parks itself. A thread then loops, looking first for a stop, then
// for a park request, then for a due setup or unpark, and last for work; the status in its
// smpboot_thread_data tells which callback is due. One mutex covers registering and unregistering,
// and with them the client list.
enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

// Zeroed on allocation, so status starts as HP_THREAD_NONE. Once the thread exists it owns this
// record and frees it when it stops.
struct smpboot_thread_data {
    unsigned cpu;
    unsigned status;
    smp_hotplug_thread* ht;
};

// One CPU exists and never goes down.
constexpr unsigned NR_ONLINE_CPUS = 1;

constinit list_head hotplug_threads = {&hotplug_threads, &hotplug_threads};
DEFINE_MUTEX(smpboot_threads_lock);

int smpboot_thread_fn(void* data)
{
    auto* td = static_cast<smpboot_thread_data*>(data);
    smp_hotplug_thread* ht = td->ht;
    for (;;) {
        // Set before the conditions are tested, so that a wake-up between a test and schedule() is
        // not lost. The branches go back to TASK_RUNNING before they call the client.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            // A thread stopped before its setup has nothing to clean up.
            if (ht->cleanup && td->status != HP_THREAD_NONE)
                ht->cleanup(td->cpu, true);
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            BUG_ON(td->cpu != 0);
            // A thread parked before its setup keeps HP_THREAD_NONE, so it later gets setup and
            // not unpark.
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != 0);
        if (td->status == HP_THREAD_NONE) {
            __set_current_state(TASK_RUNNING);
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            // Going round again checks for stop and park before the first work.
            continue;
        }
        if (td->status == HP_THREAD_PARKED) {
            __set_current_state(TASK_RUNNING);
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }
        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

int __smpboot_create_thread(smp_hotplug_thread* ht, unsigned cpu)
{
    task_struct** slot = per_cpu_ptr(ht->store, cpu);
    if (*slot)
        return 0;
    auto* td = static_cast<smpboot_thread_data*>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;
    task_struct* tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        // No thread was created to take over td, so it is freed here.
        kfree(td);
        return int(PTR_ERR(tsk));
    }
    kthread_set_per_cpu(tsk, int(cpu));
    kthread_park(tsk);
    // This reference belongs to the slot; kthread_stop_put drops it.
    get_task_struct(tsk);
    *slot = tsk;
    if (ht->create) {
        // The client's create callback runs only once the thread is seen to be off the CPU and
        // parked.
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

void smpboot_destroy_threads(smp_hotplug_thread* ht)
{
    for (unsigned cpu = 0; cpu < NR_ONLINE_CPUS; cpu++) {
        task_struct** slot = per_cpu_ptr(ht->store, cpu);
        if (*slot) {
            kthread_stop_put(*slot);
            *slot = nullptr;
        }
    }
}

}  // namespace

int smpboot_register_percpu_thread(smp_hotplug_thread* ht)
{
    mutex_guard guard(&smpboot_threads_lock);
    for (unsigned cpu = 0; cpu < NR_ONLINE_CPUS; cpu++) {
        int ret = __smpboot_create_thread(ht, cpu);
        if (ret) {
            // The client is not on the list yet, so only its threads need undoing.
            smpboot_destroy_threads(ht);
            return ret;
        }
        if (!ht->selfparking)
            kthread_unpark(*per_cpu_ptr(ht->store, cpu));
    }
    list_add(&ht->list, &hotplug_threads);
    return 0;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread* ht)
{
    mutex_guard guard(&smpboot_threads_lock);
    list_del(&ht->list);
    smpboot_destroy_threads(ht);
}

}  // namespace orvek
