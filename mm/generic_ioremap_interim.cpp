// TODO(interim): I/O remapping in the vmalloc area, until the vmalloc layer
// manages it. Mappings are handed out bottom-up from the area's start and
// are permanent; unmapping does nothing.
#include <orvek/mm.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {
unsigned long ioremap_next;
}

void __iomem* generic_ioremap_prot(phys_addr_t phys, size_t size, u32 prot)
{
    if (!ioremap_next)
        ioremap_next = vmalloc_window_start();
    unsigned long addr = ioremap_next;
    size = PAGE_ALIGN(size);
    if (ioremap_page_range(addr, addr + size, phys, prot))
        return nullptr;
    // One unmapped guard page after each mapping.
    ioremap_next += size + PAGE_SIZE;
    return reinterpret_cast<void __iomem*>(addr);
}

void generic_iounmap(volatile void __iomem*) {}

}  // namespace orvek
