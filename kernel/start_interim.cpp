// TODO(interim): the task and kernel-service entry points of start-up, as the
// least they do before those subsystems exist: nothing, or a refusal where a
// task would have to be created. Weak, so that the real ones replace them.
#include <orvek/errno.h>
#include <orvek/notifier.h>
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void set_task_stack_end_magic(task_struct*) {}
[[gnu::weak]] void boot_cpu_init() {}
[[gnu::weak]] void boot_cpu_hotplug_init() {}
[[gnu::weak]] void setup_log_buf(int) {}
[[gnu::weak]] void workqueue_init_early() {}
[[gnu::weak]] void workqueue_init() {}
[[gnu::weak]] void workqueue_init_topology() {}
[[gnu::weak]] void console_init() {}
[[gnu::weak]] void pid_idr_init() {}
[[gnu::weak]] void thread_stack_cache_init() {}
[[gnu::weak]] void cred_init() {}
[[gnu::weak]] void fork_init() {}
[[gnu::weak]] void proc_caches_init() {}
[[gnu::weak]] void uts_ns_init() {}
[[gnu::weak]] void signals_init() {}
[[gnu::weak]] void async_synchronize_full() {}
[[gnu::weak]] void flush_module_init_free_work() {}
// No task can be created without the task code.
[[gnu::weak]] int user_mode_thread(int (*)(void*), void*, unsigned long) { return -ENOSYS; }
[[gnu::weak]] int kernel_thread(int (*)(void*), void*, const char*, unsigned long) { return -ENOSYS; }
[[gnu::weak]] int kthreadd(void*) { return 0; }
[[gnu::weak]] task_struct* find_task_by_pid_ns(int, pid_namespace*) { return nullptr; }
[[gnu::weak]] int cad_pid;
[[gnu::weak]] bool cpu_mitigations_off() { return false; }
// The chain is kept in priority order; nothing calls it until panic does.
[[gnu::weak]] atomic_notifier_head panic_notifier_list;
[[gnu::weak]] int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* n)
{
    notifier_block** nl = &nh->head;
    while (*nl && (*nl)->priority >= n->priority)
        nl = &(*nl)->next;
    n->next = *nl;
    *nl = n;
    return 0;
}

}  // namespace orvek
