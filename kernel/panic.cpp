// Taint flags, WARN reports, the oops bracket and panic, which stops the
// system, runs the panic notifier chain, flushes the consoles and restarts
// after a timeout.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/arch/halt.h>
#include <orvek/bug.h>
#include <orvek/console.h>
#include <orvek/debugfs.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kmsg_dump.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timer_list.h>
#include <orvek/traps.h>
#include <orvek/vmstat.h>

#include "printk/internal.h"


namespace orvek {

// Keeps the taint mask and the warning count, and carries a fatal error from its report to a
// restart or an endless wait. A warning goes through __warn, which prints it, counts it against
// warn_limit and then sets a taint bit; either of the last two steps can end in panic. panic
// claims panic_cpu before it prints, formats its message into one static buffer shared with the
// notifiers and the closing line, and hands its blink state to panic_wait_step for the time after
// the last message. An oops is bracketed by oops_enter and oops_exit, which share one pause flag.
const taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {'P', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
    {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false}, {'W', ' ', false},
    {'C', ' ', true},  {'I', ' ', false}, {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false},
    {'K', ' ', true},  {'X', ' ', true},  {'T', ' ', true},  {'N', ' ', true},
};

// Seconds until the restart: above zero waits that long, zero never restarts, below zero restarts
// without waiting.
int panic_timeout = 1;
int panic_on_oops = 1;
int panic_on_warn;
unsigned long panic_print;
int pause_on_oops;
bool crash_kexec_post_notifiers;
// Zero means no limit; with 3, the third counted warning panics.
unsigned warn_limit;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
int panic_reboot_mode = -1;
long (*panic_blink)(int state);
// -1 while no panic runs. The code here moves it from -1 to 0 by compare-and-exchange and does not
// set it back.
int panic_cpu = -1;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

namespace {

unsigned long tainted_mask;
unsigned warn_count;
// The sizeof counts the terminator: 10 bytes for the prefix plus, with 19 flags, 19 letters make
// 29, which print_tainted fills exactly.
char taint_buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
char panic_buf[1024];
int pause_on_oops_flag;

// Put in place of a null panic_blink, so that the wait loops can call the pointer untested. It
// reports no time spent.
long no_blink(int) { return 0; }

// The final wait of a panic, in 100 ms steps, blinking as before it.
long blink_wait_time;
long blink_wait_next;
int blink_wait_state;

// Needs panic_blink set, which panic sees to before it passes this function on. With a blink that
// returns 0 the state flips at 0, 200 and 400 ms; time the blink reports is counted before the
// next flip is set.
void panic_wait_step()
{
    if (blink_wait_time >= blink_wait_next) {
        blink_wait_state ^= 1;
        blink_wait_time += panic_blink(blink_wait_state);
        blink_wait_next = blink_wait_time + 200;
    }
    mdelay(100);
    blink_wait_time += 100;
}

// Called once on entry and once on exit of an oops: the first call only sets the flag, the second
// waits pause_on_oops seconds with interrupts off and clears it for the next oops. An unpaired
// call would swap the two roles.
void do_oops_enter_exit()
{
    if (!pause_on_oops)
        return;
    unsigned long flags = local_irq_save();
    if (!pause_on_oops_flag) {
        pause_on_oops_flag = 1;
    } else {
        mdelay(unsigned(pause_on_oops) * 1000);
        pause_on_oops_flag = 0;
    }
    local_irq_restore(flags);
}

// The reports panic_print asks for: every task's state, the memory report
// and the timers; or, at the console flush, the replay of the whole log.
void panic_print_sys_info(bool console_flush)
{
    if (console_flush) {
        if (panic_print & 0x20)
            console_flush_on_panic(CONSOLE_REPLAY_ALL);
        return;
    }
    if (panic_print & 0x1)
        show_state_filter(0);
    if (panic_print & 0x2)
        show_mem();
    if (panic_print & 0x4)
        sysrq_timer_list_show();
}

}  // namespace

bool panic_in_progress() { return smp_load_acquire(&panic_cpu) != -1; }
// This is the only CPU: a running panic is always this CPU's.
bool other_cpu_in_panic() { return panic_in_progress() && smp_load_acquire(&panic_cpu) != 0; }

void add_taint(unsigned flag, int lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    fetch_or(&tainted_mask, 1ul << flag);
    if (tainted_mask & panic_on_taint) {
        // Cleared before the call, so that a taint added while panic runs cannot start another
        // panic from here.
        panic_on_taint = 0;
        panic("panic_on_taint set ...");
    }
}

bool test_taint(unsigned flag) { return smp_load_acquire(&tainted_mask) & (1ul << flag); }
unsigned long get_taint() { return smp_load_acquire(&tainted_mask); }

// The text lives in one static buffer, so the next call overwrites what an earlier caller still
// holds.
const char* print_tainted()
{
    if (!get_taint())
        return "Not tainted";
    char* p = taint_buf;
    p += scnprintf(p, sizeof taint_buf, "Tainted: ");
    // One character per flag, in bit order: bit 9 of the mask takes entry 9 of taint_flags and
    // shows 'W' when set, a blank when not.
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; ++i)
        *p++ = test_taint(i) ? taint_flags[i].c_true : taint_flags[i].c_false;
    *p = '\0';
    return taint_buf;
}

unsigned warn_count_read() { return smp_load_acquire(&warn_count); }

void check_panic_on_warn(const char* origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
    unsigned limit = READ_ONCE(warn_limit);
    // fetch_add gives the old count, hence the + 1. The count comes first in the condition so that
    // warnings are counted even when the limit is zero.
    if (fetch_add(&warn_count, 1u) + 1 >= limit && limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, int(limit));
}

void __warn_printk(const char* fmt, ...)
{
    pr_warn("------------[ cut here ]------------\n");
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

// With regs the registers are shown, without them the stack. The taint is added last, so a panic
// from the warning checks starts before this warning's own bit is in the mask.
void __warn(const char* file, int line, void* caller, unsigned taint, pt_regs* regs, const char* fmt,
            va_list* args)
{
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, current->pid, file, line, caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", 0, current->pid, caller);
    if (fmt && args)
        vprintk(fmt, *args);
    print_modules();
    if (regs)
        show_regs(regs);
    check_panic_on_warn("kernel");
    // Comes after the panic check because panic dumps the stack itself; a warning that panics
    // would otherwise print it twice.
    if (!regs)
        dump_stack();
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
    add_taint(taint, LOCKDEP_STILL_OK);
}

void oops_enter()
{
    debug_locks_off();
    do_oops_enter_exit();
}

void oops_exit()
{
    do_oops_enter_exit();
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
    // Dumped after the end marker, so that the saved log holds the whole report.
    kmsg_dump(KMSG_DUMP_OOPS);
}

void panic(const char* fmt, ...)
{
    // A WARN hit further down would otherwise call panic again from check_panic_on_warn.
    if (panic_on_warn)
        panic_on_warn = 0;
    local_irq_disable();
    int old_cpu = -1;
    // On failure old_cpu receives the present owner. A value of 0 means this CPU already holds the
    // claim, from an outer panic or from nmi_panic, and it must go on; any other owner halts this
    // one.
    if (!try_cmpxchg(&panic_cpu, &old_cpu, 0) && old_cpu != 0)
        arch_halt();

    console_verbose();
    bust_spinlocks(1);
    va_list ap;
    va_start(ap, fmt);
    size_t len = size_t(vscnprintf(panic_buf, sizeof panic_buf, fmt, ap));
    va_end(ap);
    // The message is embedded in longer lines, so one trailing newline is cut; check_panic_on_warn
    // passes such a text. vscnprintf returns the length stored, which keeps the index inside the
    // buffer.
    if (len && panic_buf[len - 1] == '\n')
        panic_buf[len - 1] = '\0';
    pr_emerg("Kernel panic - not syncing: %s\n", panic_buf);

    // An oops that led here has already shown its stack. A count of 1 is the mark set by
    // bust_spinlocks above.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    atomic_notifier_call_chain(&panic_notifier_list, 0, panic_buf);
    // Runs before kmsg_dump, so that these reports and the notifiers' output are in the dumped
    // log.
    panic_print_sys_info(false);
    kmsg_dump(KMSG_DUMP_PANIC);
    // Still marked as an oops (step 3): the unblank only tries the console
    // lock, whoever may hold it.
    console_unblank();
    debug_locks_off();
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    panic_print_sys_info(true);

    if (!panic_blink)
        panic_blink = no_blink;

    // In milliseconds, 64-bit: "panic=" takes any int, and its value times
    // 1000 passes what a 32-bit long holds.
    long long i_next = 0;
    int state = 0;
    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        // A timeout of 1 gives 1000 ms, ten steps of 100 when the blink takes no time. Time
        // reported by panic_blink is added to the counter and shortens the rest of the wait.
        for (long long i = 0; i < (long long)panic_timeout * 1000; i += 100) {
            if (i >= i_next) {
                state ^= 1;
                i += panic_blink(state);
                i_next = i + 200;
            }
            mdelay(100);
        }
    }
    if (panic_timeout != 0) {
        if (panic_reboot_mode != REBOOT_UNDEFINED)
            reboot_mode = panic_reboot_mode;
        emergency_restart();
    }

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", panic_buf);
    // Set after the closing line, so that later messages do not scroll the panic off the console.
    suppress_printk = 1;
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    blink_wait_state = state;
    blink_wait_next = i_next;
    arch_panic_wait(panic_wait_step);
}

// Claims the CPU before calling panic, which then finds 0 as the owner and continues. If this CPU
// was already in a panic, it returns so that the interrupted one can finish.
void nmi_panic(pt_regs*, const char* msg)
{
    int old_cpu = -1;
    if (try_cmpxchg(&panic_cpu, &old_cpu, 0))
        panic("%s", msg);
    if (old_cpu == 0)
        return;
    arch_halt();
}

namespace {

constinit ctl_table kern_panic_table[] = {
    {.procname = "warn_limit", .data = &warn_limit, .maxlen = sizeof(warn_limit), .mode = 0644,
     .proc_handler = proc_douintvec},
};

}  // namespace

namespace {

ssize_t warn_count_show(kobject*, kobj_attribute*, char* page)
{
    return sysfs_emit(page, "%d\n", int(warn_count_read()));
}

constinit kobj_attribute warn_count_attr = {.attr = {.name = "warn_count", .mode = 0444}, .show = warn_count_show};

// Any number written re-arms every once-only WARN site: the records' flags
// and the static flags of the image.
int clear_warn_once_set(void*, u64)
{
    generic_bug_clear_once();
    bool* start = __start_data_once;
    bool* stop = __stop_data_once;
    // An image without such flags may give null or equal bounds, and then nothing is cleared.
    if (start && stop > start)
        memset(start, 0, size_t(stop - start));
    return 0;
}

DEFINE_DEBUGFS_ATTRIBUTE(clear_warn_once_fops, nullptr, clear_warn_once_set, "%lld\n");

}  // namespace

int kernel_panic_sysfs_init()
{
    sysfs_add_file_to_group(kernel_kobj, &warn_count_attr.attr, nullptr);
    return 0;
}
late_initcall(kernel_panic_sysfs_init);

int register_warn_debugfs()
{
    debugfs_create_file_unsafe("clear_warn_once", 0200, nullptr, nullptr, &clear_warn_once_fops);
    return 0;
}
device_initcall(register_warn_debugfs);

int kernel_panic_sysctls_init()
{
    register_sysctl_init("kernel", kern_panic_table, "kern_panic_table");
    return 0;
}
late_initcall(kernel_panic_sysctls_init);

// Only "oops=panic" has an effect; other words are accepted and change nothing.
int oops_setup(char* s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

// Takes a hexadecimal mask and an optional word, cutting the string at the comma in place.
// "200,nousertaint" gives mask 0x200, bit 9, and turns the second setting on; an unknown second
// word is ignored.
int panic_on_taint_setup(char* s)
{
    if (!s)
        return -EINVAL;
    char* taint_str = s;
    s = strchr(s, ',');
    if (s)
        *s++ = '\0';
    unsigned long mask;
    if (kstrtoul(taint_str, 16, &mask))
        return -EINVAL;
    // Bits outside the known flags are dropped, and a mask left empty by that is refused.
    panic_on_taint = mask & TAINT_FLAGS_MAX;
    if (!panic_on_taint)
        return -EINVAL;
    if (s && !strcmp(s, "nousertaint"))
        panic_on_taint_nousertaint = true;
    pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
            panic_on_taint_nousertaint ? "enabled" : "disabled");
    return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

// Exported so that a module can install its own blink; panic fills the pointer only if it is still
// null.
EXPORT_SYMBOL(panic_blink);
EXPORT_SYMBOL(panic_notifier_list);

}  // namespace orvek
