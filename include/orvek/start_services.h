// The entry points of other subsystems that start-up calls, in the order of
// the start-up sequence, for the subsystems that do not declare them yet.
//
// TODO(interim): each subsystem declares its own entry points in its own
// header; every declaration here goes once its owner provides it. The
// interim definitions are weak, in the owners' directories.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/memblock.h>
#include <orvek/notifier.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct file;
struct pid_namespace;
struct pid;
struct notifier_block;
struct device_node;
struct dentry;
struct proc_dir_entry;
struct of_device_id;


ORVEK_C_BEGIN
// Tasks, kernel services (kernel/).
void set_task_stack_end_magic(task_struct* tsk);
void boot_cpu_init();
void boot_cpu_hotplug_init();
void setup_log_buf(int early);
void workqueue_init_early();
void workqueue_init();
void workqueue_init_topology();
void console_init();
void pid_idr_init();
void thread_stack_cache_init();
void cred_init();
void fork_init();
void proc_caches_init();
void uts_ns_init();
void async_synchronize_full();
void flush_module_init_free_work();
// A new task running fn(arg): PID or a negative error number.
int user_mode_thread(int (*fn)(void*), void* arg, unsigned long flags);
int kernel_thread(int (*fn)(void*), void* arg, const char* name, unsigned long flags);
int kthreadd(void* unused);
extern pid_namespace init_pid_ns;
task_struct* find_task_by_pid_ns(int nr, pid_namespace* ns);
// The PID that receives the Ctrl-Alt-Del signal.
extern struct pid* cad_pid;
extern atomic_notifier_head panic_notifier_list;
int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
// True when the "mitigations" option was "off".
bool cpu_mitigations_off();
// The initial memory map's bounds of text, data and image.
void setup_initial_init_mm(void* start_code, void* end_code, void* end_data, void* brk);

// Scheduler, RCU (kernel/sched, kernel/rcu).
void sched_init();
void sched_init_smp();
void sched_clock_init();
void schedule_preempt_disabled();
[[noreturn]] void cpu_startup_entry(int state);
void rcu_init();
void srcu_init();
void rcu_scheduler_starting();
void rcu_init_tasks_generic();

// Interrupts and time (kernel/irq, kernel/time).
void early_irq_init();
void tick_init();
void init_timers();
void hrtimers_init();
void softirq_init();
void timekeeping_init();
void init_irq_proc();
// Monotonic time in nanoseconds.
s64 ktime_get();

// Memory (mm/).
void setup_per_cpu_areas();
void kmem_cache_init_late();
void init_mm_internals();
void anon_vma_init();
void pagecache_init();
// The first page frame the allocators may use.
extern unsigned long min_low_pfn;

// File systems (fs/).
void vfs_caches_init_early();
void vfs_caches_init();
void nsfs_init();
void seq_file_init();
void proc_root_init();
void do_sysctl_args();
int kernel_execve(const char* filename, const char* const* argv, const char* const* envp);
int init_eaccess(const char* filename);
// An open file or an error pointer.
file* filp_open(const char* filename, int flags, umode_t mode);
int init_dup(file* f);
void fput(file* f);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data, const void* fops);

// Keys, network namespaces, devices, the random pool.
void key_init();
void net_ns_init();
void driver_init();
// Platform devices for the children of root that match the table, and for
// their matching descendants.
int of_platform_bus_probe(device_node* root, const of_device_id* matches, void* parent);
void random_init_early(const char* command_line);
void random_init();
void add_device_randomness(const void* buf, size_t len);

// The architecture: interrupt controller, time, delay loop, text patching,
// init memory.
void trap_init();
void init_IRQ();
void time_init();
void calibrate_delay();
void poking_init();
void free_initmem();
void mark_rodata_ro();
void arch_post_acpi_subsys_init();

// The root file system and the initramfs (init/).
void wait_for_initramfs();
void prepare_namespace();
// The initrd's kernel addresses (0 without one), whether start-up may let it
// overlap used memory, and its physical start.
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;

void maple_tree_init();
ORVEK_C_END

}  // namespace orvek
