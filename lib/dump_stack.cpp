// The identity line of every stack dump.
#include <orvek/irqflags.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/stacktrace.h>
#include <orvek/string_helpers.h>
#include <orvek/traps.h>
#include <orvek/utsname.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// Prints the lines that identify the CPU, task, kernel and hardware, and for dump_stack_lvl the
// stack after them. show_regs_print_info gives the same lines without a stack. first_word_len
// limits the version to its text before the first space, or all of it if there is none.
int first_word_len(const char* s)
{
    int n = 0;
    while (s[n] && s[n] != ' ')
        ++n;
    return n;
}

}  // namespace

void dump_stack_print_info(const char* log_lvl)
{
    task_struct* task = current;
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, 0, task->pid, task->comm, "",
           print_tainted(), init_uts_ns.name.release, first_word_len(init_uts_ns.name.version), init_uts_ns.name.version, "");
    if (dump_stack_arch_desc_str[0])
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    print_worker_info(log_lvl, task);
}

void show_regs_print_info(const char* log_lvl) { dump_stack_print_info(log_lvl); }

void dump_stack_lvl(const char* log_lvl)
{
    // Interrupts stay off across both parts, so no interrupt handler on this CPU can print between
    // the identity lines and the stack.
    unsigned long flags = local_irq_save();
    dump_stack_print_info(log_lvl);
    show_stack(nullptr, nullptr, log_lvl);
    local_irq_restore(flags);
}

void dump_stack() { dump_stack_lvl(KERN_DEFAULT); }

}  // namespace orvek
