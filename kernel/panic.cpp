// TODO(interim): warnings, BUG reports and panic as plain calls, with the
// system's report texts, until the trap-based reports and the reboot-on-panic
// handling exist.
#include <orvek/arch/halt.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>

namespace orvek {

void warn_slowpath_fmt(const char* file, int line, unsigned, const char* fmt, ...)
{
    pr_warn("------------[ cut here ]------------\n");
    pr_warn("WARNING: CPU: 0 PID: %d at %s:%d\n", current->pid, file, line);
    if (fmt) {
        char text[256];
        va_list ap;
        va_start(ap, fmt);
        vscnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        printk(KERN_WARNING "%s", text);
    }
    pr_warn("---[ end trace 0000000000000000 ]---\n");
}

void bug_report(const char* file, int line)
{
    pr_crit("kernel BUG at %s:%d!\n", file, line);
    panic("Oops: Exception in kernel mode");
}

void panic(const char* fmt, ...)
{
    local_irq_disable();
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    pr_emerg("Kernel panic - not syncing: %s\n", text);
    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", text);
    arch_halt();
}

}  // namespace orvek
