// WARN and BUG sites on the simulated board: the kernel text is the test
// program's, and a BUG site, which cannot trap here, reports and oopses.
#include <orvek/arch/sections.h>
#include <orvek/bug.h>
#include <orvek/panic.h>

namespace orvek {

int is_valid_bugaddr(unsigned long addr) { return addr >= reinterpret_cast<unsigned long>(__executable_start); }

void bug_trap(unsigned long addr)
{
    report_bug(addr, nullptr);
    // On the board the site traps and the trap path oopses and ends the
    // task; the host cannot trap, so here the oops ends as with panic_on_oops.
    oops_enter();
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    oops_exit();
    panic("Oops: Exception in kernel mode");
}

}  // namespace orvek
