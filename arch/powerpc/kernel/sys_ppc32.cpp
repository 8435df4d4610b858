// System calls whose register arguments this board lays out its own way:
// a 64-bit value takes an aligned register pair (r3/r4, r5/r6, r7/r8), high
// word first, so a 32-bit argument before it leaves a register unused.
#include <orvek/errno.h>
#include <orvek/page_layout.h>
#include <orvek/syscalls.h>

namespace orvek {

namespace {

constexpr unsigned long PROT_ALL = 0xf;  // read, write, execute and 8

s64 pair(const pt_regs* regs, unsigned high)
{
    return static_cast<s64>((static_cast<u64>(regs->gpr[high]) << 32) | regs->gpr[high + 1]);
}

long do_mmap2(pt_regs* regs, unsigned long pgoff)
{
    return ksys_mmap_pgoff(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7], pgoff);
}

}  // namespace

ORVEK_C_BEGIN

long sys_mmap(pt_regs* regs)
{
    if (regs->gpr[5] & ~PROT_ALL)
        return -EINVAL;
    if (regs->gpr[8] % PAGE_SIZE)
        return -EINVAL;
    return do_mmap2(regs, regs->gpr[8] / PAGE_SIZE);
}

long sys_mmap2(pt_regs* regs)
{
    if (regs->gpr[5] & ~PROT_ALL)
        return -EINVAL;
    return do_mmap2(regs, regs->gpr[8]);
}

long sys_ppc_pread64(pt_regs* regs)
{
    return ksys_pread64(unsigned(regs->gpr[3]), reinterpret_cast<char*>(regs->gpr[4]), regs->gpr[5], pair(regs, 7));
}

long sys_ppc_pwrite64(pt_regs* regs)
{
    return ksys_pwrite64(unsigned(regs->gpr[3]), reinterpret_cast<const char*>(regs->gpr[4]), regs->gpr[5],
                         pair(regs, 7));
}

long sys_ppc_readahead(pt_regs* regs) { return ksys_readahead(int(regs->gpr[3]), pair(regs, 5), regs->gpr[7]); }

long sys_ppc_truncate64(pt_regs* regs)
{
    return do_sys_truncate(reinterpret_cast<const char*>(regs->gpr[3]), pair(regs, 5));
}

long sys_ppc_ftruncate64(pt_regs* regs) { return do_sys_ftruncate(unsigned(regs->gpr[3]), pair(regs, 5), 0); }

long sys_ppc32_fadvise64(pt_regs* regs)
{
    return ksys_fadvise64_64(int(regs->gpr[3]), pair(regs, 5), static_cast<s64>(regs->gpr[7]), int(regs->gpr[8]));
}

long sys_ppc_fadvise64_64(pt_regs* regs)
{
    return ksys_fadvise64_64(int(regs->gpr[3]), pair(regs, 5), pair(regs, 7), int(regs->gpr[4]));
}

long sys_ppc_sync_file_range2(pt_regs* regs)
{
    return ksys_sync_file_range(int(regs->gpr[3]), pair(regs, 5), pair(regs, 7), unsigned(regs->gpr[4]));
}

long sys_ppc_fallocate(pt_regs* regs)
{
    return ksys_fallocate(int(regs->gpr[3]), int(regs->gpr[4]), pair(regs, 5), pair(regs, 7));
}

ORVEK_C_END

}  // namespace orvek
