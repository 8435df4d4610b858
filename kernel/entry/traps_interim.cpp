// TODO(interim): the services of neighbouring layers that the fault paths
// call, in the least form they need until their owners define them: no
// modules, and reads that cannot fault only from the
// kernel's low-memory mapping. The architecture's own fault services (the
// bad-access fix-up, instruction emulation, the machine name) are the
// board's; these forms serve a target without them.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/extable.h>
#include <orvek/string.h>
#include <orvek/traps.h>

namespace orvek {

namespace {

#if defined(ORVEK_PPC)
// The 64 MB that the entry code maps.
unsigned long readable_start() { return 0xc0000000; }
unsigned long readable_end() { return 0xc4000000; }
#else
}  // namespace
extern "C" char __executable_start[], _end[];
namespace {
// The program image.
unsigned long readable_start() { return reinterpret_cast<unsigned long>(__executable_start); }
unsigned long readable_end() { return reinterpret_cast<unsigned long>(_end); }
#endif

}  // namespace

[[gnu::weak]] void print_modules() {}
[[gnu::weak]] const char* arch_machine_name() { return ""; }

[[gnu::weak]] long copy_from_kernel_nofault(void* dst, const void* src, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(src);
    if (a < readable_start() || a > readable_end() || readable_end() - a < size)
        return -EFAULT;
    memcpy(dst, src, size);
    return 0;
}

[[gnu::weak]] void bad_page_fault(pt_regs* regs, int sig)
{
    if (!user_mode(regs)) {
        if (const ex_table_entry* e = search_exception_tables(regs->nip)) {
            regs->nip = ex_to_fixup(e);
            return;
        }
    }
    die("Kernel access of bad area", regs, sig);
}

// The board emulates instructions; elsewhere nothing is.
[[gnu::weak]] int fix_alignment(pt_regs*) { return 0; }
[[gnu::weak]] int emulate_instruction(pt_regs*) { return -EINVAL; }

[[gnu::weak]] long copy_from_user_nofault(void*, const void*, unsigned long) { return -EFAULT; }

}  // namespace orvek
