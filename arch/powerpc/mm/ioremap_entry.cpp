// The I/O mapping calls drivers use, each with its protection, over
// __ioremap_caller.
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable_e500.h>
#include <orvek/io.h>
#include <orvek/vmalloc.h>

namespace orvek {

void __iomem* ioremap(phys_addr_t addr, size_t size)
{
    // The return address is taken here, so the warnings in __ioremap_caller name the driver's call
    // site.
    return __ioremap_caller(addr, size, PAGE_KERNEL_NCG, __builtin_return_address(0));
}

void __iomem* ioremap_wc(phys_addr_t addr, size_t size)
{
    return __ioremap_caller(addr, size, PAGE_KERNEL_NC, __builtin_return_address(0));
}

void __iomem* ioremap_wt(phys_addr_t addr, size_t size)
{
    return __ioremap_caller(addr, size, PAGE_KERNEL_WT, __builtin_return_address(0));
}

void __iomem* ioremap_prot(phys_addr_t addr, size_t size, unsigned long flags)
{
    // Raw flags go through the filter first, so user or execute rights never reach the mapping.
    return __ioremap_caller(addr, size, ioremap_prot_flags(flags), __builtin_return_address(0));
}

void iounmap(volatile void __iomem* addr)
{
    // __ioremap_caller returns linear addresses for CAM-covered memory; those have no vmalloc area
    // to release.
    if (v_block_mapped(reinterpret_cast<unsigned long>(addr)))
        return;
    generic_iounmap(addr);
}

}  // namespace orvek
