// Bad accesses on the simulated board. Alone in its file: board tests link
// the board's own fault code in its place.
#include <orvek/extable.h>
#include <orvek/traps.h>

namespace orvek {

// TODO(interim): a kernel access of a bad area takes its exception-table
// fix-up or oopses, without the board's report of the faulting access that
// comes before the oops there (its mm/fault.cpp). User faults on the host go
// to the memory-mapping layer through the user-memory walker, not here.
void bad_page_fault(pt_regs* regs, int sig)
{
    if (!user_mode(regs)) {
        if (const ex_table_entry* e = search_exception_tables(regs->nip)) {
            regs->nip = ex_to_fixup(e);
            return;
        }
    }
    die("Kernel access of bad area", regs, sig);
}

}  // namespace orvek
