// I/O remapping and memremap. generic_ioremap_prot reserves an I/O area in
// the vmalloc window, aligned to its size, and fills it with entries for the
// physical range; the platform's ioremap family chooses the protection.
// memremap maps a range as memory: RAM already in the linear map is
// returned as it is, anything else goes through the platform's ioremap
// variants, and RAM never gets a second mapping with other attributes.
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

namespace orvek {

void __iomem* generic_ioremap_prot(phys_addr_t phys_addr, size_t size, pte_t prot)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    phys_addr_t last_addr = phys_addr + size - 1;
    if (!size || last_addr < phys_addr)
        return nullptr;
    unsigned long offset = phys_addr & ~PAGE_MASK;
    phys_addr -= offset;
    size = PAGE_ALIGN(size + offset);
    vm_struct* area = __get_vm_area_caller(size, AREA_IOREMAP, vmalloc_window_start(), ioremap_bot,
                                           __builtin_return_address(0));
    if (!area)
        return nullptr;
    unsigned long vaddr = reinterpret_cast<unsigned long>(area->addr);
    area->phys_addr = phys_addr;
    if (ioremap_page_range(vaddr, vaddr + size, phys_addr, prot)) {
        free_vm_area(area);
        return nullptr;
    }
    return reinterpret_cast<void __iomem*>(vaddr + offset);
}

void generic_iounmap(volatile void __iomem* addr)
{
    void* vaddr = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK);
    if (is_vmalloc_addr(vaddr))
        vunmap(vaddr);
}

// ---- memremap ------------------------------------------------------------------

void* memremap(phys_addr_t offset, size_t size, unsigned long flags)
{
    int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
    void* addr = nullptr;
    if (!flags)
        return nullptr;
    if (is_ram == REGION_MIXED) {
        WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
        return nullptr;
    }
    if (flags & MEMREMAP_WB) {
        if (is_ram == REGION_INTERSECTS && pfn_valid(offset >> PAGE_SHIFT))
            addr = __va(offset);
        else
            addr = (void*)ioremap_prot(offset, size, PAGE_KERNEL);
    }
    if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
        WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
        return nullptr;
    }
    if (!addr && (flags & MEMREMAP_WT))
        addr = (void*)ioremap_wt(offset, size);
    if (!addr && (flags & MEMREMAP_WC))
        addr = (void*)ioremap_wc(offset, size);
    return addr;
}

void memunmap(void* addr)
{
    if (is_vmalloc_addr(addr))
        iounmap(addr);
}

namespace {

void devm_memremap_release(device*, void* res) { memunmap(*static_cast<void**>(res)); }

int devm_memremap_match(device*, void* res, void* match_data) { return *static_cast<void**>(res) == match_data; }

}  // namespace

void* devm_memremap(device* dev, phys_addr_t offset, size_t size, unsigned long flags)
{
    auto* ptr = static_cast<void**>(__devres_alloc_node(devm_memremap_release, sizeof(void*), GFP_KERNEL, -1,
                                                         "devm_memremap_release"));
    if (!ptr)
        return ERR_PTR<void>(-ENOMEM);
    void* addr = memremap(offset, size, flags);
    if (!addr) {
        devres_free(ptr);
        return ERR_PTR<void>(-ENXIO);
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_memunmap(device* dev, void* addr)
{
    WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

}  // namespace orvek
