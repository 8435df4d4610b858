// The fault services of the architecture on the simulated board, which
// emulates no instructions and names the board as a test sets it, and the
// reachability test behind copies that must not fault.
#include <sys/mman.h>

#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/processor.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/mm_types.h>
#include <orvek/string.h>
#include <orvek/traps.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

constexpr unsigned long KERNEL_WINDOW_START = 0xc0000000;
constexpr unsigned long KERNEL_WINDOW_END = 0xf0000000;

// The kernel's own table: the host has no start-up that points init_mm at
// it, and vmalloc maps its areas there.
bool kernel_page_mapped(unsigned long addr)
{
    pgd_t pde = swapper_pg_dir[pgd_index(addr)];
    if (!pde || pgd_bad(pde))
        return false;
    return pte_present(reinterpret_cast<const pte_t*>(uintptr_t(pde))[pte_index(addr)]);
}

// Whether the test program has memory of its own at addr (its stack, heap
// and libraries lie outside the kernel window).
bool host_page_mapped(unsigned long addr)
{
    unsigned char resident;
    return ::mincore(reinterpret_cast<void*>(addr & PAGE_MASK), PAGE_SIZE, &resident) == 0;
}

bool reachable(unsigned long addr, unsigned size)
{
    for (unsigned long a = addr; a - addr < size; a = (a | (PAGE_SIZE - 1)) + 1) {
        if (a < KERNEL_WINDOW_START || a >= KERNEL_WINDOW_END) {
            if (!host_page_mapped(a))
                return false;
        } else if (a - KERNEL_WINDOW_START >= host_ram_size && !kernel_page_mapped(a)) {
            return false;
        }
    }
    return true;
}

// The pages of [addr, addr + size) that page-attribute changes left
// without write permission refuse a write.
bool writable(unsigned long addr, unsigned size)
{
    for (unsigned long a = addr; a - addr < size; a = (a | (PAGE_SIZE - 1)) + 1)
        if (!host_kernel_page_writable(a))
            return false;
    return true;
}

}  // namespace

const char* host_machine_name = "";

const char* arch_machine_name() { return host_machine_name; }

[[gnu::weak]] bool copy_from_kernel_nofault_allowed(const void* unsafe_src, size_t)
{
    return reinterpret_cast<unsigned long>(unsafe_src) >= KERNEL_WINDOW_START;
}

bool copy_kernel_unit_nofault(void* dst, const void* src, unsigned size)
{
    unsigned long to = reinterpret_cast<unsigned long>(dst);
    if (!reachable(reinterpret_cast<unsigned long>(src), size) || !reachable(to, size) || !writable(to, size))
        return false;
    memcpy(dst, src, size);
    return true;
}

// Nothing is emulated and no SPE state is flushed; a test of the dispatch or
// of the board's fix-ups may define its own (these are weak for that alone).
[[gnu::weak]] int fix_alignment(pt_regs*) { return 0; }
[[gnu::weak]] int emulate_instruction(pt_regs*) { return -EINVAL; }
[[gnu::weak]] void flush_spe_to_thread(task_struct*) {}
[[gnu::weak]] void giveup_spe(task_struct*) {}

}  // namespace orvek
