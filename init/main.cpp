// start_kernel: brings the subsystems up in their fixed order on the boot
// task; rest_init and kernel_init then finish start-up and start the first
// user program.
#include <orvek/async.h>
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/extable.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/rmap.h>
#include <orvek/moduleparam.h>
#include <orvek/page_alloc.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/radix-tree.h>
#include <orvek/random.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/jump_label.h>
#include <orvek/kthread.h>
#include <orvek/completion.h>
#include <orvek/start.h>
#include <orvek/async.h>
#include <orvek/console.h>
#include <orvek/cpu.h>
#include <orvek/cpuhotplug.h>
#include <orvek/cred.h>
#include <orvek/device.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/hrtimer.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irq_entry.h>
#include <orvek/irqdesc.h>
#include <orvek/key.h>
#include <orvek/maple_tree.h>
#include <orvek/memblock.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/percpu_alloc.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/seq_file.h>
#include <orvek/srcu.h>
#include <orvek/sysctl.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>
#include <orvek/traps.h>
#include <orvek/utsname.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

#include "internal.h"

namespace orvek {

// Boots on one task and then splits the work. start_kernel() copies the command lines, parses
// options and initialises core services with interrupts off, turns interrupts on, then finishes
// the services that follow. rest_init() creates PID 1 and kthreadd, and the boot task drops into
// the idle loop. PID 1 runs kernel_init(): it waits for kthreadd, runs the initcalls, waits for
// the root file system, frees init memory and executes a user program. The phases share
// system_state, the argument and environment vectors filled during option parsing, and the initrd
// bounds, which are trimmed or cleared here before the unpacker reads them.
ORVEK_C_BEGIN
ORVEK_C_END

int system_state = SYSTEM_BOOTING;
// True from the first local_irq_disable() in start_kernel() until just before its
// local_irq_enable().
bool early_boot_irqs_disabled;
char* kept_command_line;
size_t kept_command_line_len;
// Separate from kept_command_line, so whatever parsing does to this copy leaves the kept text as
// the boot loader gave it.
char* work_command_line;

namespace {

// Completed by rest_init() once kthreadd_task is set; kernel_init() waits on it before doing
// anything else.
DECLARE_COMPLETION(kthreadd_done);

// Allocates from memblock because this runs before mm_core_init(). Without either copy the boot
// cannot go on, hence the panics.
__init void setup_command_line(const char* command_line)
{
    // Counts the terminator, which kept_command_line_len leaves out: "quiet" gives len 6 and a
    // kept length of 5.
    size_t len = strlen(boot_command_line) + 1;
    kept_command_line = static_cast<char*>(memblock_alloc(len, 32));
    if (!kept_command_line)
        panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
    size_t work_len = strlen(command_line) + 1;
    work_command_line = static_cast<char*>(memblock_alloc(work_len, 32));
    if (!work_command_line)
        panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", work_len);
    memcpy(kept_command_line, boot_command_line, len);
    memcpy(work_command_line, command_line, work_len);
    kept_command_line_len = len - 1;
}

__init void print_unknown_bootoptions()
{
    // Argument slot 0 is the program's own name, set later by run_init_process(), and the first
    // two environment slots are not reported either. Anything beyond them came from unrecognised
    // options.
    if (!init_arg_vector[1] && !init_env_vector[2])
        return;
    // One byte for the terminator, then a leading space per word. For "foo" and "a=1" that is 1 +
    // 4 + 4 = 9, exactly " foo a=1" and its null.
    size_t len = 1;
    for (const char* const* p = &init_arg_vector[1]; *p; p++)
        len += strlen(*p) + 1;
    for (const char* const* p = &init_env_vector[2]; *p; p++)
        len += strlen(*p) + 1;
    auto* unknown_options = static_cast<char*>(memblock_alloc(len, 1));
    // Failing here costs only the notice; the words still reach init through the vectors.
    if (!unknown_options) {
        pr_err("%s: Failed to allocate %zu bytes\n", "print_unknown_bootoptions", len);
        return;
    }
    char* end = unknown_options;
    for (const char* const* p = &init_arg_vector[1]; *p; p++)
        end += snprintf(end, size_t(unknown_options + len - end), " %s", *p);
    for (const char* const* p = &init_env_vector[2]; *p; p++)
        end += snprintf(end, size_t(unknown_options + len - end), " %s", *p);
    // Index 1 skips the space written before the first word.
    pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
              &unknown_options[1]);
    memblock_free(unknown_options, len);
}

}  // namespace

// A configuration trailer at the initrd's end: the data, its size and
// checksum (little-endian words) and "#BOOTCONFIG\n", possibly followed by
// up to three bytes of padding. The data is cut off when its checksum holds.
__init void strip_bootconfig_trailer()
{
    static constexpr char magic[] = "#BOOTCONFIG\n";
    constexpr size_t magic_len = sizeof magic - 1;
    if (!initrd_end || initrd_end <= initrd_start)
        return;
    auto* start = reinterpret_cast<u8*>(initrd_start);
    auto* end = reinterpret_cast<u8*>(initrd_end);
    size_t length = size_t(end - start);
    // Tries the magic at each possible padding. In a 1000-byte initrd with 2 bytes of padding, m
    // is at offset 986, the checksum at 982 and the size at 978; a size of 100 puts the data at
    // 878, which becomes the new end.
    for (size_t pad = 0; pad < 4; pad++) {
        // The magic, two words and the padding must fit, or the reads below would start before the
        // initrd. A larger pad needs still more room, so this ends the search.
        if (length < magic_len + 8 + pad)
            return;
        u8* m = end - pad - magic_len;
        if (memcmp(m, magic, magic_len))
            continue;
        auto le32 = [](const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; };
        u32 csum = le32(m - 4);
        u32 size = le32(m - 8);
        u8* data_end = m - 8;
        // Checked before size is subtracted, so data cannot fall below start. A size that fills
        // the space exactly is accepted and leaves an empty initrd.
        if (size > size_t(data_end - start)) {
            pr_err("bootconfig size %d is greater than initrd size %ld\n", int(size), long(length));
            return;
        }
        u8* data = data_end - size;
        // The checksum is the plain sum of the data bytes, modulo 2^32.
        u32 sum = 0;
        for (u32 i = 0; i < size; i++)
            sum += data[i];
        if (sum != csum) {
            pr_err("bootconfig checksum failed\n");
            return;
        }
        // Only the bound moves; the bytes stay in place. The unpacker takes its length from
        // initrd_end, so it does not meet the trailer as junk after the archive.
        initrd_end = reinterpret_cast<unsigned long>(data);
        return;
    }
}

__init void start_kernel()
{
    set_task_stack_end_magic(&init_task);
    // smp_setup_processor_id: one CPU.

    local_irq_disable();
    early_boot_irqs_disabled = true;

    boot_cpu_init();
    printk(KERN_NOTICE "%s", orvek_banner);
    char* command_line = nullptr;
    setup_arch(&command_line);
    strip_bootconfig_trailer();
    setup_command_line(command_line);
    setup_per_cpu_areas();
    boot_cpu_hotplug_init();

    pr_notice("Kernel command line: %s\n", kept_command_line);
    arch_boot_stage_reached(BOOT_STAGE_ARCH);

    // Set ahead of both parsing passes, so a parameter handler that flips a static key finds the
    // flag already true.
    static_key_initialized = true;
    parse_early_param();
    char* after_dashes = parse_args("Booting kernel", work_command_line, __start___param,
                                    kernel_param_count(), -1, -1, nullptr, unknown_bootoption);
    if (!deferred_panic_kind)
        print_unknown_bootoptions();
    // Words after "--" belong to init. With an empty parameter table none can match a kernel
    // parameter, so each goes to set_init_arg().
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
    arch_boot_stage_reached(BOOT_STAGE_OPTIONS);

    random_init_early(command_line);
    setup_log_buf(0);
    vfs_caches_init_early();
    sort_main_extable();
    trap_init();
    mm_core_init();
    poking_init();
    sched_init();

    // WARN() yields its condition, so one test both reports the early enabling and undoes it.
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();
    radix_tree_init();
    maple_tree_init();
    workqueue_init_early();
    rcu_init();

    early_irq_init();
    init_IRQ();
    tick_init();
    init_timers();
    srcu_init();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    random_init();

    // Needs random_init() first. Changing the canary in mid-function is harmless here because
    // start_kernel() never returns and so never checks its own frame against the old value.
    current->stack_canary = get_random_u32();
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    arch_boot_stage_reached(BOOT_STAGE_EARLY_CORE);

    early_boot_irqs_disabled = false;
    local_irq_enable();

    kmem_cache_init_late();
    console_init();
    // The overflow was noted during option parsing but is raised only now, when console_init() has
    // given the message somewhere to appear.
    if (deferred_panic_kind)
        panic("Too many boot %s vars at `%s'", deferred_panic_kind, deferred_panic_param);

    // Compares page frame numbers: an initrd at 0x1000000 is frame 0x1000, so a min_low_pfn of
    // 0x1200 disables it. Clearing initrd_start is enough, since the unpack task tests that
    // variable alone.
    if (initrd_start && !initrd_below_start_ok &&
        (phys_initrd_start >> 12) < min_low_pfn) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
                static_cast<unsigned long>(phys_initrd_start >> 12), min_low_pfn);
        initrd_start = 0;
    }
    setup_per_cpu_pageset();
    sched_clock_init();
    calibrate_delay();

    pid_idr_init();
    anon_vma_init();
    thread_stack_cache_init();
    cred_init();
    fork_init();
    proc_caches_init();
    uts_ns_init();
    key_init();
    net_ns_init();
    vfs_caches_init();
    pagecache_init();
    signals_init();
    seq_file_init();
    proc_root_init();
    nsfs_init();
    arch_post_acpi_subsys_init();
    arch_boot_stage_reached(BOOT_STAGE_LATE_CORE);

    arch_call_rest_init();
    for (;;)
        ;  // rest_init does not return
}

// Weak, so an architecture can supply its own version.
[[gnu::weak]] void arch_call_rest_init() { rest_init(); }

void rest_init()
{
    rcu_scheduler_starting();

    // PID 1 first, so that it gets that number; it waits for kthreadd
    // before anything that could create a kernel thread.
    int pid = user_mode_thread(kernel_init, nullptr, CLONE_FS);
    if (pid < 0)
        panic("rest_init: cannot start PID 1 (error %d)", pid);
    if (task_struct* tsk = find_task_by_pid_ns(pid, &init_pid_ns))
        tsk->flags |= PF_NO_SETAFFINITY;

    pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_FS | CLONE_FILES);
    // Must be set before complete(), because PID 1 may ask for kernel threads as soon as it wakes.
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);

    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_done);

    // Lets the new tasks run; the boot task then becomes this CPU's idle task.
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE);
}

int run_init_process(const char* init_filename)
{
    // Rewritten on each attempt, so every candidate sees its own path as argument 0 while the
    // remaining arguments stay.
    init_arg_vector[0] = init_filename;
    pr_info("Run %s as init process\n", init_filename);
    pr_debug("  with arguments:\n");
    for (const char* const* p = init_arg_vector; *p; p++)
        pr_debug("    %s\n", *p);
    pr_debug("  with environment:\n");
    for (const char* const* p = init_env_vector; *p; p++)
        pr_debug("    %s\n", *p);
    // Returns 0 on success. The caller then returns from kernel_init(), and PID 1 enters the new
    // program in user mode.
    return kernel_execve(init_filename, init_arg_vector, init_env_vector);
}

int try_to_run_init_process(const char* init_filename)
{
    int ret = run_init_process(init_filename);
    // A missing file is expected while probing the fallback paths, so only other errors are
    // reported.
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

void console_on_rootfs()
{
    constexpr int O_RDWR = 2;
    file* f = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(f)) {
        pr_err("Warning: unable to open an initial console.\n");
        return;
    }
    // The three duplicates become descriptors 0, 1 and 2, PID 1 having none open yet. They hold
    // their own references, so the one from filp_open() is dropped afterwards.
    init_dup(f);
    init_dup(f);
    init_dup(f);
    fput(f);
}

__init void kernel_init_freeable()
{
    // The scheduler is running, so allocations may now sleep and use every GFP flag.
    gfp_allowed_mask = __GFP_BITS_MASK;
    cad_pid = get_pid(task_pid(current));

    // Worker threads are made through kthreadd, which is why this could not happen in
    // start_kernel().
    workqueue_init();
    arch_boot_stage_reached(BOOT_STAGE_WORKQUEUE);
    init_mm_internals();
    rcu_init_tasks_generic();
    do_pre_smp_initcalls();

    sched_init_smp();
    workqueue_init_topology();
    page_alloc_init_late();

    driver_init();
    init_irq_proc();
    do_initcalls();

    // populate_rootfs() may only have scheduled the unpacking. Both /dev/console and the init path
    // checked below come from it.
    wait_for_initramfs();
    console_on_rootfs();
    // Before the root is looked for: a boot without a root device ends in
    // the root mount's panic, and the board's boot-time checks run first.
    arch_boot_stage_reached(BOOT_STAGE_INITCALLS);

    // If the initramfs has no usable init, clearing the path makes kernel_init() skip it, and
    // prepare_namespace() sets up the real root instead.
    if (initramfs_init_path && init_eaccess(initramfs_init_path) != 0) {
        initramfs_init_path = nullptr;
        prepare_namespace();
    }
}

int kernel_init(void*)
{
    wait_for_completion(&kthreadd_done);

    kernel_init_freeable();
    // Asynchronous work may still be executing init code, which free_initmem() is about to
    // release.
    async_synchronize_full();

    system_state = SYSTEM_FREEING_INITMEM;
    free_initmem();
    if (ro_protection_enabled) {
        // Pending frees of module init memory must finish before the read-only protection is
        // applied.
        flush_module_init_free_work();
        mark_rodata_ro();
    } else {
        pr_info("Kernel memory protection disabled.\n");
    }
    system_state = SYSTEM_RUNNING;

    do_sysctl_args();

    if (initramfs_init_path) {
        int ret = run_init_process(initramfs_init_path);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", initramfs_init_path, ret);
    }
    // An explicitly requested init has no fallback: failure panics instead of quietly starting a
    // different program.
    if (requested_init_path) {
        int ret = run_init_process(requested_init_path);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", requested_init_path, ret);
    }
    // Tried in order, stopping at the first that starts; the shell is the last resort.
    if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
        !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
        return 0;

    arch_boot_stage_reached(BOOT_STAGE_COMPLETE);
    panic("No working init found.  Try passing init= option to kernel. "
          "See the administrator's guide on init for guidance.");
}

EXPORT_SYMBOL(system_state);

}  // namespace orvek
