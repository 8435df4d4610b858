// The fault services of the architecture on the simulated board, which
// emulates no instructions and has no machine name of its own.
#include <orvek/errno.h>
#include <orvek/string.h>
#include <orvek/traps.h>

extern "C" char __executable_start[], _end[];

namespace orvek {

const char* arch_machine_name() { return ""; }

// Reads that cannot fault, from the test program's image only.
long copy_from_kernel_nofault(void* dst, const void* src, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(src);
    unsigned long start = reinterpret_cast<unsigned long>(__executable_start);
    unsigned long end = reinterpret_cast<unsigned long>(_end);
    if (a < start || a > end || end - a < size)
        return -EFAULT;
    memcpy(dst, src, size);
    return 0;
}

// Nothing is emulated; a test of the dispatch may define its own (these are
// weak for that alone).
[[gnu::weak]] int fix_alignment(pt_regs*) { return 0; }
[[gnu::weak]] int emulate_instruction(pt_regs*) { return -EINVAL; }

}  // namespace orvek
