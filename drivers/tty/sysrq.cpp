// Magic SysRq: the key table, the dispatch with its log-level handling and
// messages, the enable mask, /proc/sysrq-trigger and the registration
// calls. The commands themselves are other subsystems' calls.
#define pr_fmt(fmt) "sysrq: " fmt

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/oom.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/ptrace.h>
#include <orvek/rcupdate.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/sysrq.h>
#include <orvek/timer_list.h>
#include <orvek/traps.h>
#include <orvek/uaccess.h>
#include <orvek/vmstat.h>
#include <orvek/workqueue.h>

#include <orvek/signum_undef.h>

namespace orvek {

namespace {

// The console level the dispatch's own lines are printed at.
constexpr int SYSRQ_HEADER_LOGLEVEL = 7;

constinit int sysrq_enable_mask = 1;
constinit bool sysrq_always_enabled = false;

// ---- Commands ------------------------------------------------------------------

void sysrq_handle_loglevel(u8 key)
{
    int level = key - '0';
    console_loglevel = SYSRQ_HEADER_LOGLEVEL;
    pr_info("Loglevel set to %u\n", unsigned(level));
    console_loglevel = level;
}

void sysrq_handle_reboot(u8)
{
    local_irq_enable();
    emergency_restart();
}

void sysrq_handle_crash(u8) { panic("sysrq triggered crash\n"); }

// Every thread group but the kernel threads' and init's, as a privileged
// sender.
void send_sig_all(int sig)
{
    rcu_read_guard rcu;
    for (list_head* pos = init_task.tasks.next; pos != &init_task.tasks; pos = pos->next) {
        task_struct* p = container_of(pos, task_struct, tasks);
        if ((p->flags & PF_KTHREAD) || __task_pid_nr_ns(p, PIDTYPE_PID, &init_pid_ns) == 1)
            continue;
        do_send_sig_info(sig, SIGINFO_KERNEL, p, PIDTYPE_MAX);
    }
}

void sysrq_handle_term(u8)
{
    send_sig_all(SIGTERM);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}

void sysrq_handle_kill(u8)
{
    send_sig_all(SIGKILL);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}

// A forced kill by the OOM killer, from process context.
void moom_callback(work_struct*)
{
    oom_control oc = {.zonelist_ = contig_page_data.node_zonelists, .nodemask = nullptr, .memcg = nullptr,
                      .gfp_mask = GFP_KERNEL, .order = -1, .totalpages = 0, .chosen = nullptr,
                      .chosen_points = 0, .constraint = CONSTRAINT_NONE};
    mutex_guard guard(&oom_lock);
    if (!out_of_memory(&oc))
        pr_info("OOM request ignored. No task eligible\n");
}

DECLARE_WORK(moom_work, moom_callback);

void sysrq_handle_moom(u8) { queue_work(system_percpu_wq, &moom_work); }
void sysrq_handle_thaw(u8) { emergency_thaw_all(); }
void sysrq_handle_showmem(u8) { __show_mem(0, nullptr, 1); }
void sysrq_handle_unrt(u8) { normalize_rt_tasks(); }

// Only an interrupt has registers to show; a write to /proc has none.
void sysrq_handle_showregs(u8)
{
    pt_regs* regs = in_hardirq() ? __irq_regs : nullptr;
    if (regs)
        show_regs(regs);
}

void sysrq_handle_show_timers(u8) { sysrq_timer_list_show(); }
void sysrq_handle_sync(u8) { emergency_sync(); }

void sysrq_handle_showstate(u8)
{
    show_state_filter(0);
    show_all_workqueues();
}

void sysrq_handle_mountro(u8) { emergency_remount(); }
void sysrq_handle_showstate_blocked(u8) { show_state_filter(TASK_UNINTERRUPTIBLE); }

constexpr sysrq_key_record sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
                                                SYSRQ_ENABLE_LOG};
constexpr sysrq_key_record sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};
constexpr sysrq_key_record sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};
constexpr sysrq_key_record sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
                                            SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_key_record sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                            SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_key_record sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks",
                                            SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_key_record sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
                                            "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};
constexpr sysrq_key_record sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
                                               SYSRQ_ENABLE_DUMP};
constexpr sysrq_key_record sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
                                            SYSRQ_ENABLE_RTNICE};
constexpr sysrq_key_record sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs",
                                                SYSRQ_ENABLE_DUMP};
constexpr sysrq_key_record sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                                   "Show clockevent devices & pending hrtimers (no others)", 0};
constexpr sysrq_key_record sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};
constexpr sysrq_key_record sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
                                                 SYSRQ_ENABLE_DUMP};
constexpr sysrq_key_record sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
                                               SYSRQ_ENABLE_REMOUNT};
constexpr sysrq_key_record sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
                                                         "Show Blocked State", SYSRQ_ENABLE_DUMP};

constexpr int SYSRQ_KEYS = 62;

// Slots '0'-'9', 'a'-'z', 'A'-'Z'; read under RCU, written by registration
// (the 'o' slot is the power-off code's).
constinit const sysrq_key_record* sysrq_key_table[SYSRQ_KEYS] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op,
    nullptr,                      // a
    &sysrq_reboot_op,             // b
    &sysrq_crash_op,              // c
    nullptr,                      // d
    &sysrq_term_op,               // e
    &sysrq_moom_op,               // f
    nullptr,                      // g
    nullptr,                      // h
    &sysrq_kill_op,               // i
    &sysrq_thaw_op,               // j
    nullptr,                      // k
    nullptr,                      // l
    &sysrq_showmem_op,            // m
    &sysrq_unrt_op,               // n
    nullptr,                      // o
    &sysrq_showregs_op,           // p
    &sysrq_show_timers_op,        // q
    nullptr,                      // r
    &sysrq_sync_op,               // s
    &sysrq_showstate_op,          // t
    &sysrq_mountro_op,            // u
    nullptr,                      // v
    &sysrq_showstate_blocked_op,  // w
    nullptr,                      // x
    nullptr,                      // y
    nullptr,                      // z
};

// The slot of key, or -1.
int sysrq_key_table_key2index(u8 key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key - 'a' + 10;
    if (key >= 'A' && key <= 'Z')
        return key - 'A' + 36;
    return -1;
}

const sysrq_key_record* __sysrq_get_key_op(u8 key)
{
    int i = sysrq_key_table_key2index(key);
    return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

// Makes a slot's test and store one step for concurrent registrations.
DEFINE_MUTEX(sysrq_key_table_mutex);

// Replaces the slot's record when it holds `expected`; 0 or -1.
int __sysrq_swap_key_ops(u8 key, const sysrq_key_record* op, const sysrq_key_record* expected)
{
    int i = sysrq_key_table_key2index(key);
    int ret = 0;
    if (i >= 0) {
        mutex_guard g(&sysrq_key_table_mutex);
        if (sysrq_key_table[i] == expected)
            rcu_assign_pointer(sysrq_key_table[i], op);
        else
            ret = -1;
    } else if (expected) {
        ret = -1;
    }
    // A command still running from the old record has finished once every
    // reader that may have looked it up has left.
    synchronize_rcu();
    return ret;
}

bool sysrq_on_mask(int mask)
{
    return sysrq_always_enabled || sysrq_enable_mask == 1 || (sysrq_enable_mask & mask);
}

// ---- /proc/sysrq-trigger ---------------------------------------------------------

ssize_t write_sysrq_trigger(file*, const char __user* buf, size_t count, loff_t*)
{
    if (count) {
        char c;
        if (get_user(c, buf))
            return -EFAULT;
        __handle_sysrq(u8(c), false);
    }
    return ssize_t(count);
}

constexpr proc_ops sysrq_trigger_proc_ops = {
    .proc_flags = 0,
    .proc_write = write_sysrq_trigger,
    .proc_lseek = noop_llseek,
};

__init int sysrq_init()
{
    if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
        pr_err("Failed to register proc interface\n");
    return 0;
}
device_initcall(sysrq_init);

int sysrq_always_enabled_setup(char*)
{
    sysrq_always_enabled = true;
    pr_info("sysrq always enabled.\n");
    return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

}  // namespace

int sysrq_mask() { return sysrq_always_enabled ? 1 : sysrq_enable_mask; }

int sysrq_toggle_support(int enable_mask)
{
    sysrq_enable_mask = enable_mask;
    return 0;
}

void __handle_sysrq(u8 key, bool check_mask)
{
    int saved_suppress = suppress_printk;
    suppress_printk = 0;
    // The header lines reach the console whatever its level.
    int orig_log_level = console_loglevel;
    console_loglevel = SYSRQ_HEADER_LOGLEVEL;

    {
        rcu_read_guard rcu;
        const sysrq_key_record* op = __sysrq_get_key_op(key);
        if (op) {
            if (!check_mask || sysrq_on_mask(op->enable_bit)) {
                pr_info("%s\n", op->action_text);
                console_loglevel = orig_log_level;
                op->handler(key);
            } else {
                pr_info("This sysrq operation is disabled.\n");
                console_loglevel = orig_log_level;
            }
        } else {
            pr_info("HELP : ");
            // Each record once, at its first slot.
            for (int i = 0; i < SYSRQ_KEYS; i++) {
                const sysrq_key_record* r = rcu_dereference(sysrq_key_table[i]);
                if (!r)
                    continue;
                bool seen = false;
                for (int j = 0; j < i && !seen; j++)
                    seen = rcu_dereference(sysrq_key_table[j]) == r;
                if (!seen)
                    pr_cont("%s ", r->help_text);
            }
            pr_cont("\n");
            console_loglevel = orig_log_level;
        }
    }
    suppress_printk = saved_suppress;
}

void handle_sysrq(u8 key)
{
    if (sysrq_on_mask(~0) || sysrq_enable_mask)
        __handle_sysrq(key, true);
}

int register_sysrq_key(u8 key, const sysrq_key_record* op) { return __sysrq_swap_key_ops(key, op, nullptr); }

int unregister_sysrq_key(u8 key, const sysrq_key_record* op) { return __sysrq_swap_key_ops(key, nullptr, op); }

EXPORT_SYMBOL(handle_sysrq);
EXPORT_SYMBOL(register_sysrq_key);
EXPORT_SYMBOL(sysrq_mask);
EXPORT_SYMBOL(sysrq_toggle_support);
EXPORT_SYMBOL(unregister_sysrq_key);

}  // namespace orvek
