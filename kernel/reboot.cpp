// Restart, halt and power-off: the reboot system call, the in-kernel
// sequences, the notifier and sys-off handler chains, orderly shutdowns, the
// hardware-protection shutdown, "reboot=" and /sys/kernel/reboot/mode.
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cmdline.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kmsg_dump.h>
#include <orvek/kstrtox.h>
#include <orvek/kobject.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/sysfs.h>
#include <orvek/uaccess.h>
#include <orvek/umh.h>
#include <orvek/workqueue.h>

namespace orvek {

int reboot_mode = REBOOT_COLD;
int reboot_cpu;
void (*pm_power_off)();
pid* cad_pid;
int C_A_D = 1;
char poweroff_cmd[256] = "/sbin/poweroff";

struct sys_off_handler {
    notifier_block nb;
    int (*sys_off_cb)(sys_off_data* data);
    void* cb_data;
    int mode;
    bool blocking;
    void* list;
};

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
ATOMIC_NOTIFIER_HEAD(restart_handler_list);

namespace {

BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

DEFINE_MUTEX(system_transition_mutex);

// The one record of priority SYS_OFF_PRIO_PLATFORM; a set cb_data marks it
// taken.
sys_off_handler platform_sys_off_handler;

const char reboot_cmd[] = "/sbin/reboot";

void migrate_to_reboot_cpu()
{
    // One CPU: the task already runs on reboot_cpu and must stay there.
    current->flags |= PF_NO_SETAFFINITY;
}

void kernel_shutdown_prepare(unsigned long event, int state, char* cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
    system_state = state;
    usermodehelper_disable();
    device_shutdown();
}

// ---- Sys-off handlers -------------------------------------------------------

int sys_off_notify(notifier_block* nb, unsigned long mode, void* cmd)
{
    sys_off_handler* handler = container_of(nb, sys_off_handler, nb);
    sys_off_data data = {.mode = handler->mode, .cb_data = handler->cb_data,
                         .cmd = static_cast<const char*>(cmd), .dev = nullptr};
    return handler->sys_off_cb(&data);
}

sys_off_handler* alloc_sys_off_handler(int priority)
{
    if (priority == SYS_OFF_PRIO_PLATFORM) {
        if (platform_sys_off_handler.cb_data)
            return ERR_PTR<sys_off_handler>(-EBUSY);
        return &platform_sys_off_handler;
    }
    gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
    auto* handler = static_cast<sys_off_handler*>(kzalloc(sizeof(sys_off_handler), flags));
    return handler ? handler : ERR_PTR<sys_off_handler>(-ENOMEM);
}

void free_sys_off_handler(sys_off_handler* handler)
{
    if (handler == &platform_sys_off_handler)
        memset(handler, 0, sizeof(*handler));
    else
        kfree(handler);
}

int legacy_pm_power_off(sys_off_data*)
{
    if (pm_power_off)
        pm_power_off();
    return NOTIFY_DONE;
}

int platform_power_off_notify(sys_off_data* data)
{
    reinterpret_cast<void (*)()>(data->cb_data)();
    return NOTIFY_DONE;
}

void devm_unregister_sys_off_handler(void* data)
{
    unregister_sys_off_handler(static_cast<sys_off_handler*>(data));
}

void devm_unregister_reboot_notifier(void* data)
{
    WARN_ON(unregister_reboot_notifier(static_cast<notifier_block*>(data)));
}

// ---- Orderly shutdowns and hardware protection -------------------------------

bool poweroff_force;

int run_cmd(const char* cmd)
{
    static char home[] = "HOME=/";
    static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    static char* envp[] = {home, path, nullptr};
    char** argv = argv_split(GFP_KERNEL, cmd, nullptr);
    if (!argv)
        return -ENOMEM;
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

void poweroff_work_func(work_struct*)
{
    int ret = run_cmd(poweroff_cmd);
    if (ret && poweroff_force) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        ksys_sync();
        kernel_power_off();
    }
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

void reboot_work_func(work_struct*)
{
    int ret = run_cmd(reboot_cmd);
    if (ret) {
        pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
        ksys_sync();
        kernel_restart(nullptr);
    }
}
DECLARE_WORK(reboot_work, reboot_work_func);

void hw_failure_emergency_poweroff_func(work_struct*)
{
    pr_emerg("reboot: Hardware protection timed-out. Trying forced poweroff\n");
    kernel_power_off();
}

delayed_work hw_failure_emergency_poweroff_work;
atomic_t allow_proceed = {1};

}  // namespace

// ---- The transitions --------------------------------------------------------

void emergency_restart()
{
    kmsg_dump(KMSG_DUMP_EMERG);
    system_state = SYSTEM_RESTART;
    machine_restart(nullptr);
}

void kernel_restart(char* cmd)
{
    kernel_shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd);
    blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (!cmd)
        pr_emerg("reboot: Restarting system\n");
    else
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_restart(cmd);
}

void kernel_halt()
{
    kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_halt();
}

void kernel_power_off()
{
    kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
    blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: Power down\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_power_off();
}

void do_kernel_restart(char* cmd) { atomic_notifier_call_chain(&restart_handler_list, unsigned(reboot_mode), cmd); }

void do_kernel_power_off()
{
    sys_off_handler* legacy = nullptr;
    if (pm_power_off)
        legacy = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, legacy_pm_power_off, nullptr);
    atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
    unregister_sys_off_handler(legacy);
}

bool kernel_can_power_off() { return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off; }

int register_reboot_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }
int unregister_reboot_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

int devm_register_reboot_notifier(device* dev, notifier_block* nb)
{
    int ret = register_reboot_notifier(nb);
    if (ret)
        return ret;
    ret = devm_add_action(dev, devm_unregister_reboot_notifier, nb);
    if (ret) {
        unregister_reboot_notifier(nb);
        return -ENOMEM;
    }
    return 0;
}

int register_restart_handler(notifier_block* nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }
int unregister_restart_handler(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

sys_off_handler* register_sys_off_handler(int mode, int priority, int (*callback)(sys_off_data* data), void* cb_data)
{
    sys_off_handler* handler = alloc_sys_off_handler(priority);
    if (IS_ERR(handler))
        return handler;
    switch (mode) {
    case SYS_OFF_MODE_POWER_OFF_PREPARE:
        handler->list = &power_off_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_POWER_OFF:
        handler->list = &power_off_handler_list;
        break;
    case SYS_OFF_MODE_RESTART_PREPARE:
        handler->list = &restart_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_RESTART:
        handler->list = &restart_handler_list;
        break;
    default:
        free_sys_off_handler(handler);
        return ERR_PTR<sys_off_handler>(-EINVAL);
    }
    handler->nb.notifier_call = sys_off_notify;
    handler->nb.priority = priority;
    handler->sys_off_cb = callback;
    handler->cb_data = cb_data;
    handler->mode = mode;

    int err;
    if (handler->blocking) {
        auto* head = static_cast<blocking_notifier_head*>(handler->list);
        err = priority == SYS_OFF_PRIO_DEFAULT ? blocking_notifier_chain_register(head, &handler->nb)
                                               : blocking_notifier_chain_register_unique_prio(head, &handler->nb);
    } else {
        auto* head = static_cast<atomic_notifier_head*>(handler->list);
        err = priority == SYS_OFF_PRIO_DEFAULT ? atomic_notifier_chain_register(head, &handler->nb)
                                               : atomic_notifier_chain_register_unique_prio(head, &handler->nb);
    }
    if (err) {
        free_sys_off_handler(handler);
        return ERR_PTR<sys_off_handler>(err);
    }
    return handler;
}

void unregister_sys_off_handler(sys_off_handler* handler)
{
    if (IS_ERR_OR_NULL(handler))
        return;
    int err = handler->blocking
                  ? blocking_notifier_chain_unregister(static_cast<blocking_notifier_head*>(handler->list), &handler->nb)
                  : atomic_notifier_chain_unregister(static_cast<atomic_notifier_head*>(handler->list), &handler->nb);
    WARN_ON(err);
    free_sys_off_handler(handler);
}

int devm_register_sys_off_handler(device* dev, int mode, int priority, int (*callback)(sys_off_data* data),
                                  void* cb_data)
{
    sys_off_handler* handler = register_sys_off_handler(mode, priority, callback, cb_data);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    if (devm_add_action(dev, devm_unregister_sys_off_handler, handler)) {
        unregister_sys_off_handler(handler);
        return -ENOMEM;
    }
    return 0;
}

int devm_register_power_off_handler(device* dev, int (*callback)(sys_off_data* data), void* cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int devm_register_restart_handler(device* dev, int (*callback)(sys_off_data* data), void* cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int register_platform_power_off(void (*power_off)())
{
    sys_off_handler* handler = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
                                                        platform_power_off_notify, reinterpret_cast<void*>(power_off));
    return IS_ERR(handler) ? int(PTR_ERR(handler)) : 0;
}

void unregister_platform_power_off(void (*power_off)())
{
    if (platform_sys_off_handler.cb_data == reinterpret_cast<void*>(power_off))
        unregister_sys_off_handler(&platform_sys_off_handler);
}

int orderly_poweroff(bool force)
{
    if (force)
        poweroff_force = true;
    schedule_work(&poweroff_work);
    return 0;
}

void orderly_reboot() { schedule_work(&reboot_work); }

void hw_protection_shutdown(const char* reason, int ms_until_forced)
{
    pr_emerg("reboot: HARDWARE PROTECTION shutdown (%s)\n", reason);
    if (atomic_dec_return(&allow_proceed) != 0)
        return;
    if (ms_until_forced > 0) {
        INIT_DELAYED_WORK(&hw_failure_emergency_poweroff_work, [](work_struct* w) {
            hw_failure_emergency_poweroff_func(w);
            pr_emerg("reboot: Hardware protection shutdown failed. Trying emergency restart\n");
            emergency_restart();
        });
        schedule_delayed_work(&hw_failure_emergency_poweroff_work, msecs_to_jiffies(unsigned(ms_until_forced)));
    }
    orderly_poweroff(true);
}

// ---- The system call ----------------------------------------------------------

long __do_sys_reboot(int magic1, int magic2, unsigned int cmd, void __user* arg)
{
    pid_namespace* pid_ns = task_active_pid_ns(current);
    if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
        return -EPERM;
    if (u32(magic1) != REBOOT_MAGIC1 ||
        (u32(magic2) != REBOOT_MAGIC2 && u32(magic2) != REBOOT_MAGIC2A &&
         u32(magic2) != REBOOT_MAGIC2B && u32(magic2) != REBOOT_MAGIC2C))
        return -EINVAL;
    if (int ret = reboot_pid_ns(pid_ns, int(cmd)))
        return ret;
    // Without a way to power off, halting is the best that can be done.
    if (cmd == REBOOT_CMD_POWER_OFF && !kernel_can_power_off())
        cmd = REBOOT_CMD_HALT;

    mutex_guard guard(&system_transition_mutex);
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        return 0;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        return 0;
    case REBOOT_CMD_HALT:
        kernel_halt();
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
    case REBOOT_CMD_RESTART2: {
        char buffer[256];
        if (strncpy_from_user(buffer, static_cast<const char __user*>(arg), sizeof(buffer) - 1) < 0)
            return -EFAULT;
        buffer[sizeof(buffer) - 1] = 0;
        kernel_restart(buffer);
    }
    default:
        return -EINVAL;
    }
}

long sys_reboot(pt_regs* regs)
{
    return __do_sys_reboot(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)), unsigned(syscall_arg(regs, 2)),
                           reinterpret_cast<void __user*>(syscall_arg(regs, 3)));
}

// ---- "reboot=" ---------------------------------------------------------------

int reboot_setup(char* str)
{
    for (;;) {
        int* mode;
        if (!strncmp(str, "panic_", 6)) {
            mode = &panic_reboot_mode;
            str += 6;
        } else {
            mode = &reboot_mode;
        }
        switch (*str) {
        case 'w':
            *mode = REBOOT_WARM;
            break;
        case 'c':
            *mode = REBOOT_COLD;
            break;
        case 'h':
            *mode = REBOOT_HARD;
            break;
        case 's':
            // "s" or "smp" followed by a CPU number, or soft alone.
            str += str[1] == 'm' && str[2] == 'p' ? 3 : 1;
            if (*str >= '0' && *str <= '9') {
                // Parsed wide, so that no number wraps to CPU 0 or below.
                unsigned long long cpu = simple_strtoull(str, nullptr, 0);
                if (cpu >= 1)
                    pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
                           cpu > INT_MAX ? INT_MAX : int(cpu), 1);
                else
                    reboot_cpu = 0;
            } else {
                *mode = REBOOT_SOFT;
            }
            break;
        case 'g':
            *mode = REBOOT_GPIO;
            break;
        default:
            // "b", "a", "k", "t", "e", "p" and "f" choose restart methods
            // this board does not have; other items are ignored.
            break;
        }
        str = strchr(str, ',');
        if (!str)
            break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

namespace {

// ---- /sys/kernel/reboot and the sysctls ----------------------------------------

constexpr const char* reboot_mode_names[] = {"cold", "warm", "hard", "soft", "gpio"};

ssize_t mode_show(kobject*, kobj_attribute*, char* buf)
{
    const char* val = reboot_mode >= REBOOT_COLD && reboot_mode <= REBOOT_GPIO ? reboot_mode_names[reboot_mode]
                                                                               : "undefined";
    return sprintf(buf, "%s\n", val);
}

ssize_t mode_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    for (int m = REBOOT_COLD; m <= REBOOT_GPIO; ++m) {
        if (!strncmp(buf, reboot_mode_names[m], 4)) {
            reboot_mode = m;
            return ssize_t(count);
        }
    }
    return -EINVAL;
}

kobj_attribute reboot_mode_attr = {.attr = {.name = "mode", .mode = 0644}, .show = mode_show, .store = mode_store};
attribute* reboot_attrs[] = {&reboot_mode_attr.attr, nullptr};
const attribute_group reboot_attr_group = {.attrs = reboot_attrs};

ctl_table kern_reboot_table[] = {
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = sizeof(poweroff_cmd), .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

kobject* reboot_kobj;

int reboot_ksysfs_init()
{
    register_sysctl_init("kernel", kern_reboot_table, "kern_reboot_table");
    reboot_kobj = kobject_create_and_add("reboot", kernel_kobj);
    if (!reboot_kobj)
        return -ENOMEM;
    int ret = sysfs_create_group(reboot_kobj, &reboot_attr_group);
    if (ret) {
        kobject_put(reboot_kobj);
        return ret;
    }
    return 0;
}
late_initcall(reboot_ksysfs_init);

}  // namespace

EXPORT_SYMBOL(pm_power_off);
EXPORT_SYMBOL(reboot_mode);
EXPORT_SYMBOL(reboot_notifier_list);
EXPORT_SYMBOL(register_reboot_notifier);
EXPORT_SYMBOL(register_restart_handler);
EXPORT_SYMBOL(restart_handler_list);
EXPORT_SYMBOL(unregister_reboot_notifier);
EXPORT_SYMBOL(unregister_restart_handler);

}  // namespace orvek
