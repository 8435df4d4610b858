// The kernel error path of the page-fault handler (fault.cpp) and of the
// alignment handler: a faulting instruction that has an exception-table
// entry (the user-copy routines) resumes at its fix-up; any other bad kernel
// access is reported and oopses. It calls only the portable kernel, so the
// simulated board runs it as the board does.
#include <orvek/arch/ptrace.h>
#include <orvek/extable.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/traps.h>

namespace orvek {

ORVEK_C_BEGIN
void __bad_page_fault(pt_regs* regs, int sig);
ORVEK_C_END

namespace {

// Addresses below this are taken for a dereference of a null pointer.
constexpr unsigned long NULL_POINTER_PAGE = 4096;

}  // namespace

void bad_page_fault(pt_regs* regs, int sig)
{
    if (const ex_table_entry* e = search_exception_tables(regs->nip)) {
        regs->nip = ex_to_fixup(e);
        return;
    }
    __bad_page_fault(regs, sig);
}

void __bad_page_fault(pt_regs* regs, int sig)
{
    const char* msg = regs->dar < NULL_POINTER_PAGE ? "Kernel NULL pointer dereference"
                                                    : "Unable to handle kernel data access";
    switch (trap_number(regs)) {
    case TRAP_DATA_STORAGE:
    case TRAP_HV_DATA_STORAGE:
        pr_alert("BUG: %s on %s at 0x%08lx\n", msg, regs->dsisr & ESR_ST ? "write" : "read", regs->dar);
        break;
    case TRAP_DATA_SEGMENT:
        pr_alert("BUG: %s at 0x%08lx\n", msg, regs->dar);
        break;
    case TRAP_INSTRUCTION_STORAGE:
    case TRAP_INSTRUCTION_SEGMENT:
        pr_alert("BUG: Unable to handle kernel instruction fetch%s",
                 regs->nip < NULL_POINTER_PAGE ? " (NULL pointer?)\n" : "\n");
        break;
    case TRAP_ALIGNMENT:
        pr_alert("BUG: Unable to handle kernel unaligned access at 0x%08lx\n", regs->dar);
        break;
    default:
        pr_alert("BUG: Unable to handle unknown paging fault at 0x%08lx\n", regs->dar);
        break;
    }
    pr_alert("Faulting instruction address: 0x%08lx\n", regs->nip);
    task_struct* tsk = current;
    if (tsk->stack && *end_of_stack(tsk) != STACK_END_MAGIC)
        pr_alert("Thread overran stack, or stack corrupted\n");
    die("Kernel access of bad area", regs, sig);
}

}  // namespace orvek
