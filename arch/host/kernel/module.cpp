// Module memory on the simulated board. It comes from the vmalloc window,
// whose pages the host process sees at the same addresses; the page
// attributes the loader asks for become the process's own protections, so
// a write to a module's protected text faults here as on the board, and a
// no-fault copy into it fails. Unmapping a page forgets its attributes, as
// the board's page-table entry goes with the mapping.
#include <sys/mman.h>

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/moduleloader.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include <orvek/arch/module.h>

namespace orvek {

namespace {

// The process protection of each page of the kernel's upper window, where
// module memory lies, as the loader's page-attribute changes leave it
// (read/write by default).
constexpr unsigned long HOST_KERNEL_WINDOW_BASE = 0xc0000000;
constexpr unsigned long WINDOW_PAGES = (0xf0000000 - HOST_KERNEL_WINDOW_BASE) / 4096;
u8 page_prot[WINDOW_PAGES];
constexpr u8 PROT_CHANGED = 0x80;

int current_prot(unsigned long page)
{
    u8 p = page_prot[(page - HOST_KERNEL_WINDOW_BASE) >> PAGE_SHIFT];
    return (p & PROT_CHANGED) ? (p & 7) : (PROT_READ | PROT_WRITE);
}

// Sets and clears protection bits over the whole pages of [base, base+size).
void change_prot(void* base, unsigned long size, int set, int clear)
{
    unsigned long start = reinterpret_cast<unsigned long>(base) & PAGE_MASK;
    unsigned long end = PAGE_ALIGN(reinterpret_cast<unsigned long>(base) + size);
    for (unsigned long page = start; page < end; page += PAGE_SIZE) {
        int prot = (current_prot(page) | set) & ~clear;
        page_prot[(page - HOST_KERNEL_WINDOW_BASE) >> PAGE_SHIFT] = u8(PROT_CHANGED | prot);
        mprotect(reinterpret_cast<void*>(page), PAGE_SIZE, prot);
    }
}

}  // namespace

bool host_kernel_page_writable(unsigned long addr)
{
    if (addr < HOST_KERNEL_WINDOW_BASE || addr - HOST_KERNEL_WINDOW_BASE >= WINDOW_PAGES * PAGE_SIZE)
        return true;
    return current_prot(addr & PAGE_MASK) & PROT_WRITE;
}

// The mapping itself was made anew (read/write or inaccessible) by the
// mirror of the page tables, which calls this.
void host_kernel_page_prot_reset(unsigned long addr)
{
    if (addr >= HOST_KERNEL_WINDOW_BASE && addr - HOST_KERNEL_WINDOW_BASE < WINDOW_PAGES * PAGE_SIZE)
        page_prot[(addr - HOST_KERNEL_WINDOW_BASE) >> PAGE_SHIFT] = 0;
}

int module_finalize(const Elf32_Ehdr*, const Elf32_Shdr*, module*) { return 0; }

void* module_alloc(unsigned long size)
{
    return __vmalloc_node_range(size, 1, vmalloc_window_start(), ioremap_bot, GFP_KERNEL, PAGE_KERNEL,
                                AREA_FLUSH_RESET_PERMS, NUMA_NO_NODE, __builtin_return_address(0));
}

void module_memfree(void* addr)
{
    if (!addr)
        return;
    WARN_ON(in_interrupt());
    // Unmapping the pages gives them their plain protection back.
    vfree(addr);
}

void module_set_memory(void* base, unsigned long size, module_memattr attr)
{
    // As on the board: freeing the area flushes its translations at once.
    if (vm_struct* area = find_vm_area(base))
        area->flags |= AREA_FLUSH_RESET_PERMS;
    switch (attr) {
    case MODMEM_RO:
        change_prot(base, size, 0, PROT_WRITE);
        break;
    case MODMEM_NX:
        change_prot(base, size, 0, PROT_EXEC);
        break;
    case MODMEM_X:
        change_prot(base, size, PROT_EXEC, 0);
        break;
    }
}

void module_flush_icache(unsigned long, unsigned long) {}

}  // namespace orvek
