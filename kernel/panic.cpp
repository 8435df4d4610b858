// Warning reports, the oops of a BUG site, the taint word and panic.
//
// TODO(interim): the parts of the kernel-services subsystem that reports
// need today: no module list, register dump, panic-on-warn or reboot on
// panic yet.
#include <orvek/arch/halt.h>
#include <orvek/bug.h>
#include <orvek/irqflags.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>

namespace orvek {

namespace {

unsigned long tainted_mask;
char taint_buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];

}  // namespace

void add_taint(unsigned flag, bool) { tainted_mask |= 1ul << flag; }
bool test_taint(unsigned flag) { return tainted_mask & (1ul << flag); }

const char* print_tainted()
{
    static const char letters[TAINT_FLAGS_COUNT + 1] = "PFSRMBUDAWCIOELKXTN";
    if (!tainted_mask)
        return "Not tainted";
    char* p = taint_buf;
    for (const char* s = "Tainted: "; *s; ++s)
        *p++ = *s;
    for (unsigned i = 0; i < TAINT_FLAGS_COUNT; ++i)
        *p++ = test_taint(i) ? letters[i] : ' ';
    *p = '\0';
    return taint_buf;
}

void __warn_printk(const char* fmt, ...)
{
    pr_warn("------------[ cut here ]------------\n");
    va_list ap;
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

void __warn(const char* file, int line, void* caller, unsigned taint, pt_regs* regs, const char* fmt,
            va_list* args)
{
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", 0, current->pid, file, line, caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", 0, current->pid, caller);
    if (fmt && args)
        vprintk(fmt, *args);
    // TODO(interim): the register dump for a frame comes with the trap code.
    (void)regs;
    dump_stack();
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
    add_taint(taint, LOCKDEP_STILL_OK);
}

void bug_trap(unsigned long addr)
{
    report_bug(addr, nullptr);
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
